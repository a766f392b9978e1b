// The change-event stream on its own: which notifications become events,
// what the events say, and when the stream re-checks access and ends.

#include "td-api/mgmt/events/stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

namespace td::api::mgmt::events {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::Uuid;

// Only guards against a hang; nothing is measured.
constexpr auto kGuard = 30s;

// Builds the expected set independently of parse_topics. A name that is no topic is silently left
// out.
TopicSet topics_of(std::initializer_list<std::string_view> names) {
  TopicSet set;
  for (auto name : names)
    for (std::size_t i = 0; i < EVENT_TOPICS.size(); ++i)
      if (EVENT_TOPICS[i] == name) set.set(i);
  return set;
}

// Covers the three outcomes of the filter: every topic, a chosen set, or a refusal that quotes the
// offending piece.
TEST(EventTopics, ReadTheTopicsParameter) {
  struct Case {
    std::optional<std::string> text;
    std::optional<TopicSet> topics;  // none: refused
    const char* detail;
  };
  const TopicSet all = TopicSet().set();
  // An absent or blank value selects everything, whereas separators alone select nothing. In "
  // agents ,, tests ," the pieces are "agents", an empty one, "tests" and another empty one, which
  // leaves two topics. A refused piece is reported trimmed, with its own quotes escaped.
  const Case cases[] = {
      {std::nullopt, all, nullptr},
      {"", all, nullptr},
      {" \t ", all, nullptr},
      {"agents,tests", topics_of({"agents", "tests"}), nullptr},
      {"tests,tests", topics_of({"tests"}), nullptr},
      {" change-sets ", topics_of({"change-sets"}), nullptr},
      {"agents,", topics_of({"agents"}), nullptr},
      {"agents, rollouts", topics_of({"agents", "rollouts"}), nullptr},
      {" agents ,, tests ,", topics_of({"agents", "tests"}), nullptr},
      {",,", TopicSet(), nullptr},
      {" , ", TopicSet(), nullptr},
      {"Agents", std::nullopt, "unknown topic \"Agents\""},
      {"agents, Tests ", std::nullopt, "unknown topic \"Tests\""},
      {"agents,bad\"one", std::nullopt, "unknown topic \"bad\\\"one\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    auto got = parse_topics(c.text);
    if (c.topics) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.topics);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().status, 400);
      EXPECT_EQ(got.error().code, "invalid_topic");
      // The detail is compared for refusals only, which is why accepted cases may hold a null
      // pointer there.
      EXPECT_EQ(got.error().detail, c.detail);
    }
  }
}

TEST(ChangeNotifications, BecomeEventsOnlyForTheirTenantAndTopics) {
  const Uuid tenant = Uuid::v7();
  const std::string t = tenant.to_string();
  const TopicSet topics = topics_of({"agents", "rollouts"});
  struct Case {
    std::string payload;
    std::optional<std::string> json;  // the event's JSON; none: no event
  };
  // The first payload is complete, and its unknown member "extra" does not reach the event. The
  // next ones lack members or hold the wrong type and show the fallbacks. The last group yields no
  // event: a foreign, missing or malformed tenant, a topic not chosen or not known or absent, and
  // text that is no JSON object.
  const Case cases[] = {
      {R"({"tenant":")" + t +
           R"(","topic":"agents","kind":"agent.health_changed","id":"a1","ts":"2026-01-01T00:00:00Z","data":{"n":1},"extra":2})",
       R"({"topic":"agents","kind":"agent.health_changed","id":"a1","ts":"2026-01-01T00:00:00Z","data":{"n":1}})"},
      {R"({"tenant":")" + t + R"(","topic":"rollouts","ts":"x"})",
       R"({"topic":"rollouts","kind":"rollouts.changed","id":"","ts":"x"})"},
      {R"({"tenant":")" + t + R"(","topic":"agents","kind":7,"id":3,"ts":"t","data":[1]})",
       R"({"topic":"agents","kind":"agents.changed","id":"","ts":"t"})"},
      {R"({"tenant":")" + t + R"(","topic":"agents","ts":"t","data":"text"})",
       R"({"topic":"agents","kind":"agents.changed","id":"","ts":"t"})"},
      // Upper-case UUID text names the same tenant.
      {R"({"tenant":")" +
           [&] {
             std::string u = t;
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values.
             for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return u;
           }() +
           R"(","topic":"agents","ts":"t"})",
       R"({"topic":"agents","kind":"agents.changed","id":"","ts":"t"})"},
      {R"({"tenant":")" + Uuid::v7().to_string() + R"(","topic":"agents"})", std::nullopt},
      {R"({"topic":"agents"})", std::nullopt},
      {R"({"tenant":"not-a-uuid","topic":"agents"})", std::nullopt},
      {R"({"tenant":")" + t + R"(","topic":"secrets"})", std::nullopt},
      {R"({"tenant":")" + t + R"(","topic":"nope"})", std::nullopt},
      {R"({"tenant":")" + t + R"("})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"*", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto event = parse_change_notification(c.payload, tenant, topics);
    if (!c.json) {
      EXPECT_FALSE(event);
      continue;
    }
    ASSERT_TRUE(event);
    // Comparing the finished message checks the order of the members and the framing along with
    // the values.
    EXPECT_EQ(sse_message(*event), "data: " + *c.json + "\n\n");
  }
  // Without a ts of its own, the event carries the time it was read.
  auto stamped = parse_change_notification(R"({"tenant":")" + t + R"(","topic":"agents","ts":12})",
                                           tenant, topics);
  ASSERT_TRUE(stamped);
  EXPECT_TRUE(core::parse_rfc3339(stamped->ts)) << stamped->ts;
}

// A hub, a stream on it, and an io_context to pull the stream on.
class StreamTest : public ::testing::Test {
 protected:
  // The streams run on this thread while the test publishes and waits on its own.
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Dropping the work guard lets run() return once nothing is pending. The join must follow
    // before the members go, since destroying a joinable thread ends the program.
    work_.reset();
    thread_.join();
  }

  // The subscription is made here and not at the first pull, so whatever a test publishes after
  // open() is kept for the stream. The access check counts its calls and answers with allowed_,
  // which a test may change at any time.
  std::shared_ptr<ChangeEventStream> open(StreamTimings timings,
                                          TopicSet topics = TopicSet().set()) {
    AccessRecheck recheck = [this]() -> asio::awaitable<bool> {
      ++rechecks_;
      co_return allowed_.load();
    };
    return std::make_shared<ChangeEventStream>(store::subscribe_notifications(hub_, EVENTS_CHANNEL),
                                               tenant_, topics, recheck, timings);
  }

  // Runs next() once on the io thread and waits for its result, so a test sees one message per
  // call, or nothing when the stream has ended.
  std::optional<std::string> pull(const std::shared_ptr<ChangeEventStream>& stream) {
    auto future = asio::co_spawn(io_, stream->next(), asio::use_future);
    EXPECT_EQ(future.wait_for(kGuard), std::future_status::ready);
    return future.get();
  }

  // Hands the payload straight to the hub, with no database involved. It names no kind, so the
  // events carry the fallback that data() expects.
  void publish(std::string_view topic, std::string_view id,
               const std::optional<Uuid>& tenant = {}) {
    store::dispatch_notification(hub_, EVENTS_CHANNEL,
                                 R"({"tenant":")" + tenant.value_or(tenant_).to_string() +
                                     R"(","topic":")" + std::string(topic) + R"(","id":")" +
                                     std::string(id) + R"(","ts":"t"})");
  }

  static std::string data(std::string_view topic, std::string_view id) {
    return R"(data: {"topic":")" + std::string(topic) + R"(","kind":")" + std::string(topic) +
           R"(.changed","id":")" + std::string(id) + "\",\"ts\":\"t\"}\n\n";
  }

  // An hour is far beyond the life of a test, so neither a tick, a keep-alive nor the age limit
  // gets in the way unless a test sets one itself.
  static StreamTimings quiet() {
    return {.recheck_period = 1h, .keep_alive = 1h, .recheck_age = 1h};
  }

  asio::io_context io_;
  // Keeps run() from returning while no coroutine is active, for instance between two pulls.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_;
  store::NotificationHub hub_ = store::new_notification_hub();
  Uuid tenant_ = Uuid::v7();
  // Atomic because the check runs on the io thread while the test thread reads the count and
  // changes the permission.
  std::atomic<int> rechecks_{0};
  std::atomic<bool> allowed_{true};
};

TEST_F(StreamTest, WritesTheEventsOfItsTenantAndTopicsInOrder) {
  auto stream = open(quiet(), topics_of({"agents"}));
  // The unwanted notifications are queued ahead of the wanted ones, so a single pull has to step
  // over both to reach "one".
  publish("agents", "other-tenant", Uuid::v7());
  publish("secrets", "other-topic");
  publish("agents", "one");
  publish("agents", "two");
  EXPECT_EQ(pull(stream), data("agents", "one"));
  EXPECT_EQ(pull(stream), data("agents", "two"));
  // Recent access checks spare the database.
  EXPECT_EQ(rechecks_, 0);
}

TEST_F(StreamTest, WaitsForWhatIsPublishedLater) {
  auto stream = open(quiet());
  auto future = asio::co_spawn(io_, stream->next(), asio::use_future);
  // This may land before the coroutine sleeps or after. In the first case the payload is found at
  // once or the waker refuses to arm; in the second the waker ends the sleep. The result is the
  // same.
  publish("tests", "later");
  ASSERT_EQ(future.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(future.get(), data("tests", "later"));
}

TEST_F(StreamTest, AStreamThatFellBehindLosesOnlyItsOwnBacklog) {
  auto slow = open(quiet());
  // The loop sends the ids 0 to capacity + 9, and "after" makes capacity + 11. The hub keeps the
  // last `capacity` of them, so 0 to 10 are gone and 11 is the oldest left.
  for (std::size_t i = 0; i < store::notify_channel_capacity + 10; ++i)
    publish("agents", std::to_string(i));
  // Subscribed after the burst, so it has no backlog and sees just the notification that follows.
  auto fresh = open(quiet());
  publish("agents", "after");
  // The oldest notification the hub still keeps comes next, without an
  // error: capacity + 11 were sent in all.
  EXPECT_EQ(pull(slow), data("agents", "11"));
  EXPECT_EQ(pull(fresh), data("agents", "after"));
}

TEST_F(StreamTest, KeepsAnIdleClientAlive) {
  // The second pull shows that a keep-alive restarts its own interval and does not end the stream.
  auto stream = open({.recheck_period = 1h, .keep_alive = 1ms, .recheck_age = 1h});
  EXPECT_EQ(pull(stream), ":\n\n");
  EXPECT_EQ(pull(stream), ":\n\n");
}

TEST_F(StreamTest, EndsAtATickWhenAccessIsGone) {
  auto stream = open({.recheck_period = 1ms, .keep_alive = 1h, .recheck_age = 1h});
  // Withdrawn before the first pull, so the first tick, due after a millisecond, ends the stream.
  // The second pull then returns nothing because the stream stays ended.
  allowed_ = false;
  EXPECT_EQ(pull(stream), std::nullopt);
  EXPECT_EQ(pull(stream), std::nullopt);
  EXPECT_GE(rechecks_, 1);
}

TEST_F(StreamTest, ChecksAgainBeforeAnEventAfterTheAgeLimit) {
  // With an age limit of zero, any measurable time since the last check calls for a new one before
  // an event is written.
  auto stream = open({.recheck_period = 1h, .keep_alive = 1h, .recheck_age = 0ms});
  publish("agents", "one");
  publish("agents", "two");
  std::this_thread::sleep_for(2ms);  // the last check is now older than the limit
  EXPECT_EQ(pull(stream), data("agents", "one"));
  EXPECT_EQ(rechecks_, 1);
  allowed_ = false;
  // The check made for "one" renewed the time of the last check, so it has to age again before
  // "two" is pulled.
  std::this_thread::sleep_for(2ms);
  // The event is not written: the stream ends instead.
  EXPECT_EQ(pull(stream), std::nullopt);
  EXPECT_EQ(rechecks_, 2);
}

TEST_F(StreamTest, AClientThatLeavesEndsTheWaitAtOnce) {
  // With quiet timings nothing else would wake the stream within the guard, so an early end can
  // come from the cancellation alone.
  auto stream = open(quiet());
  asio::cancellation_signal leave;
  std::promise<std::optional<std::string>> result;
  asio::co_spawn(io_, stream->next(),
                 asio::bind_cancellation_slot(
                     leave.slot(), [&](std::exception_ptr e, std::optional<std::string> piece) {
                       // A cancelled coroutine may finish with an exception instead of an empty
                       // result, depending on where the cancellation meets it. Both count as the
                       // end of the stream.
                       if (e) piece.reset();
                       result.set_value(std::move(piece));
                     }));
  // Emitted on the io thread, because a cancellation signal must not be used while the coroutine
  // runs on another one. Terminal is the kind that a coroutine started by co_spawn accepts by
  // default.
  asio::post(io_, [&] { leave.emit(asio::cancellation_type::terminal); });
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(future.get(), std::nullopt);
}

}  // namespace
}  // namespace td::api::mgmt::events
