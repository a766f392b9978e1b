// The long polls as a request meets them: a listener on a loopback port
// whose routes wait, the replica's notification listener on its own
// session, the wake loop, and a test database in which another session
// commits the change and publishes its key. Each poll ends by a wake-up,
// at its deadline, or because its client went away.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/server/listener.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/wait/explore.hpp"
#include "td-api/wait/suite_run.hpp"
#include "td-api/wait/wake_loop.hpp"
#include "td-store/explore.hpp"
#include "td-store/explore_poll.hpp"
#include "td-store/pg/notify.hpp"
#include "td-store/runner_answers.hpp"
#include "testing/store_suite_runs.hpp"

namespace td::api::wait {
namespace {

namespace asio = boost::asio;
using core::Uuid;
using namespace std::chrono_literals;
using td::testing::ok;

// The outer limit on one request of a test, so that a lost wake-up fails
// the test instead of waiting for an hour-long deadline.
constexpr auto kGuard = 60s;

struct Reply {
  long status = 0;
  std::string body;
};

// Write callback for libcurl, which may deliver one body in several pieces. Returning anything
// other than the number of bytes received would abort the transfer.
std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Blocks until the transfer ends. A request that gets no response comes back with status 0, which
// the status checks of the tests then reject.
Reply fetch(const std::string& url) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  // Requests run on threads of their own, so curl must not use signals for its time-outs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Longer than kGuard, so await() reports a lost wake-up first. The limit is still needed: the
  // destructor of a future from std::async waits for its thread, and a failed test would otherwise
  // stay there.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 120'000L);
  curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  return r;
}

// Returns the first match as it stands, without percent-decoding, and "" both for a missing and
// for an empty value. In "timeout_ms=0&pickup_ms=0" the first part ends at 12 and the next starts
// at 13. As the key includes the "=", a name that is only the beginning of another does not match.
std::string query_value(const http::Request& request, std::string_view name) {
  const std::string key = std::string(name) + "=";
  for (std::size_t at = 0; at < request.query.size();) {
    auto end = request.query.find('&', at);
    if (end == std::string::npos) end = request.query.size();
    std::string_view part(request.query.data() + at, end - at);
    if (part.starts_with(key)) return std::string(part.substr(key.size()));
    at = end + 1;
  }
  return "";
}

// Joins code and detail, as in "not_found|request not found", so that one comparison of the body
// checks both.
http::Response error_reply(const ApiError& e) {
  return http::text_response(e.status, e.code + "|" + e.detail.value_or(""));
}

// Handed to the coroutines by value, so each request holds its own references to the state and the
// promise for as long as it runs.
struct Route {
  std::shared_ptr<state::AppState> state;
  Uuid tenant;
  // Fulfilled when a wait is cancelled. A promise takes one value, so a test can have one
  // departing client.
  std::shared_ptr<std::promise<void>> gone;
};

asio::awaitable<http::Response> explore_route(Route route, http::Request& request) {
  const Uuid id = *Uuid::parse(*request.path_param("id"));
  // std::stoll throws on an empty text, so every path a test asks for must give timeout_ms.
  const auto timeout = std::chrono::milliseconds(std::stoll(query_value(request, "timeout_ms")));
  auto pickup_text = query_value(request, "pickup_ms");
  const auto pickup = pickup_text.empty() ? std::chrono::nanoseconds(EXPLORE_PICKUP_WINDOW)
                                          : std::chrono::milliseconds(std::stoll(pickup_text));
  td::Result<boost::json::value, ApiError> answer;
  try {
    answer = co_await await_explore_answer(route.state, route.tenant, id, timeout, pickup);
  } catch (const boost::system::system_error&) {
    // A cancelled wait arrives as an exception from co_await and not as an ApiError. It is
    // reported to the test and thrown on, so that the request ends as it would without this
    // handler.
    route.gone->set_value();
    throw;
  }
  if (!answer) co_return error_reply(answer.error());
  co_return http::json_response(200, boost::json::serialize(*answer));
}

asio::awaitable<http::Response> suite_run_route(Route route, http::Request& request) {
  const Uuid id = *Uuid::parse(*request.path_param("id"));
  auto wait = parse_suite_run_wait(query_value(request, "wait"));
  if (!wait) co_return error_reply(wait.error());
  td::Result<void, ApiError> ended;
  try {
    // Success does not mean that the run has finished: at the deadline the wait succeeds too. That
    // is why the run is read once more below and its state at that time becomes the body.
    ended = co_await await_suite_run_finished(route.state, route.tenant, id, *wait);
  } catch (const boost::system::system_error&) {
    route.gone->set_value();
    throw;
  }
  if (!ended) co_return error_reply(ended.error());
  const auto& state = *route.state;
  auto run = co_await state::run_blocking(*state.blocking, [&] {
    return store::transact(state.db, store::TxScope::tenant(route.tenant), [&](store::Tx& tx) {
      return store::select_suite_run(tx, route.tenant, id);
    });
  });
  // A failed read and a missing run give the same reply.
  if (!run || !*run) co_return http::text_response(404, "no run");
  co_return http::text_response(200, std::string(core::enum_text((*run)->state)));
}

// Fixture with a running server on three threads, a notification listener and the wake loop, all
// sharing state_. Tests ask over HTTP, wait until the request sleeps, and then change the database
// from their own session.
class LongPoll : public td::testing::SuiteStoreTest {
 protected:
  void SetUp() override {
    SuiteStoreTest::SetUp();
    state_ = std::make_shared<state::AppState>(*pool_, 4);
    state_->blocking = std::make_shared<state::BlockingPool>(4);
    state_->notifications = store::new_notification_hub();

    // The wake loop subscribes before the replica's listener starts.
    wait::start_waiter_wake_loop(io_.get_executor(), state_->notifications, state_->waiters);
    std::promise<void> listening;
    // `listening` is a local of SetUp and can be set only once. The shared flag keeps any later
    // call of the callback from touching it.
    auto listening_once = std::make_shared<std::once_flag>();
    store::ListenerOptions notify;
    notify.connect_params = pool_->direct_options.params;
    notify.on_listening = [&listening, listening_once] {
      std::call_once(*listening_once, [&] { listening.set_value(); });
    };
    notify_.emplace(state_->notifications, notify);
    // A notification reaches only sessions that already listen, so no test may publish before this
    // point.
    ASSERT_EQ(listening.get_future().wait_for(kGuard), std::future_status::ready);

    // Port 0 lets the system choose a free port; port_ keeps the number for url() and for the raw
    // socket.
    auto listener = server::Listener::bind(io_.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message;
    port_ = listener->port();
    server::ListenerOptions options;
    options.router = std::make_shared<const http::Router>(routes());
    options.shutdown = server::ShutdownHandle::create();
    // The accept loop runs on strand_ because a cancellation signal is not thread-safe: TearDown
    // emits it on the same strand. The completion handler fulfils stopped_, which TearDown waits
    // for.
    asio::co_spawn(strand_, server::run_accept_loop(std::move(*listener), std::move(options)),
                   asio::bind_cancellation_slot(
                       stop_.slot(), [this](std::exception_ptr) { stopped_.set_value(); }));
    // Started last; what was spawned on io_ above does not run until now.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // With no threads, SetUp ended early and nothing ran the accept loop, so waiting for stopped_
    // would block for good.
    if (!threads_.empty()) {
      asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
      stopped_.get_future().wait();
    }
    work_.reset();
    // Abandons what still waits on io_, so that run() returns and the threads can be joined. The
    // notification listener is destroyed only after that.
    io_.stop();
    for (auto& t : threads_) t.join();
    notify_.reset();
  }

  // Test routes that wait as the real handlers do; a request whose client
  // left is reported through `gone_`.
  http::Router routes() {
    http::Router router;
    Route route{state_, tenant_, gone_};
    router.route("GET", "/explore/{id}", {},
                 [route](http::Request& request) { return explore_route(route, request); });
    router.route("GET", "/suite-runs/{id}", {},
                 [route](http::Request& request) { return suite_run_route(route, request); });
    return router;
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Runs the request on its own thread, so the test can act while the request is waiting.
  std::future<Reply> ask(std::string path) {
    return std::async(std::launch::async, [this, path] { return fetch(url(path)); });
  }

  // After the guard time it records a failure and returns an empty reply, so the checks that
  // follow fail instead of hanging.
  Reply await(std::future<Reply>& reply) {
    if (reply.wait_for(kGuard) != std::future_status::ready) {
      ADD_FAILURE() << "no answer: a wake-up was lost";
      return {};
    }
    return reply.get();
  }

  // Returns once a request sleeps on `key`'s waiter.
  void wait_until_asleep(const Uuid& key) {
    const auto limit = std::chrono::steady_clock::now() + kGuard;
    // Asks for the waiter by the key that the request uses, so both get the same one, whoever
    // comes first. Without this step a change could be committed before the request's first read,
    // and the test would pass with no wake-up at all.
    while (state_->waiters->get_or_create(key)->sleepers() == 0) {
      // Leaves only this helper; the calling test goes on after the failure.
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the request never went to sleep";
      std::this_thread::sleep_for(2ms);
    }
  }

  // A session on a runner with one request, claimed by the runner or not.
  Uuid explore_request(bool claimed) {
    // The last 12 digits of a new id keep the names apart when a test adds several runners.
    // runner_ holds the latest one, and answer() uses it, so answer the newest request only.
    runner_ = add_runner("runner-" + Uuid::v7().to_string().substr(24));
    const Uuid session = Uuid::v7();
    return ok(in_tenant([&](store::Tx& tx) -> store::StoreResult<Uuid> {
      store::NewExploreSession s{session,
                                 runner_,
                                 std::string(store::EXPLORE_KIND_SESSION),
                                 user_,
                                 "https://example.test/",
                                 {},
                                 std::nullopt};
      if (auto made = store::create_explore_session(tx, tenant_, s); !made)
        return store::store_fail(std::move(made.error()));
      auto id = store::insert_explore_request(tx, tenant_, session, runner_, store::EXPLORE_OP_OPEN,
                                              boost::json::object());
      // Returns early with either the failed insert or the id of a request that is to stay
      // unclaimed.
      if (!id || !claimed) return id;
      // The runner was just added, so this request is the only one it can claim.
      if (auto c = store::claim_explore_requests(tx, tenant_, runner_, 50); !c)
        return store::store_fail(std::move(c.error()));
      return id;
    }));
  }

  // The runner's answer, committed and published by another session.
  void answer(const Uuid& request, std::string_view json) {
    // Answer and notification share a transaction. PostgreSQL delivers a notification at commit,
    // so a request woken by it finds the answer when it reads the row again.
    ok(in_tenant([&](store::Tx& tx) -> store::StoreResult<void> {
      auto stored = store::store_explore_answer_once(tx, tenant_, runner_, request,
                                                     boost::json::parse(json));
      if (!stored) return store::store_fail(std::move(stored.error()));
      return store::notify_explore_waiter(tx, request);
    }));
  }

  // Empty once the request has been withdrawn.
  std::optional<store::ExploreRequest> request_row(const Uuid& id) {
    return ok(
        in_tenant([&](store::Tx& tx) { return store::select_explore_request(tx, tenant_, id); }));
  }

  // A raw connection that sends a request and then hangs up.
  int send_and_keep(std::string_view path) {
    // The caller owns the descriptor and has to close it; closing it is how the client hangs up.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // With MSG_NOSIGNAL a broken connection shows as a failed check here instead of ending the
    // process by SIGPIPE.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return fd;
  }

  // Hangs up while the request on `key` sleeps; the request must end.
  void hang_up_while_asleep(const std::string& path, const Uuid& key) {
    int fd = send_and_keep(path);
    // Hanging up earlier could end the request before its wait began, and the cancellation of a
    // sleeping request would go untested.
    wait_until_asleep(key);
    // Held weakly, so the test does not keep the waiter alive itself.
    std::weak_ptr<Waiter> waiter = state_->waiters->get_or_create(key);
    ::close(fd);
    // get_future() may be called once per promise, so a test can use this helper once.
    ASSERT_EQ(gone_->get_future().wait_for(kGuard), std::future_status::ready)
        << "the wait went on after its client left";
    const auto limit = std::chrono::steady_clock::now() + kGuard;
    // The promise is fulfilled while the request's coroutine is still unwinding, so the waiter may
    // be released a little later; hence the polling.
    while (!waiter.expired()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the waiter is still held";
      std::this_thread::sleep_for(2ms);
    }
  }

  // Declared before work_ and strand_, which are built from its executor, and therefore destroyed
  // after them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::strand<asio::io_context::executor_type> strand_{asio::make_strand(io_)};
  asio::cancellation_signal stop_;
  std::promise<void> stopped_;
  std::vector<std::thread> threads_;
  std::optional<store::NotificationListener> notify_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<std::promise<void>> gone_ = std::make_shared<std::promise<void>>();
  std::uint16_t port_ = 0;
  Uuid runner_;
};

// ------------------------------------------------------ exploration answers

TEST_F(LongPoll, AnAnswerPublishedByAnotherSessionEndsTheExplorationWait) {
  const Uuid request = explore_request(/*claimed=*/true);
  // The deadline is an hour away, so a reply within the guard time must come from the wake-up.
  auto reply = ask("/explore/" + request.to_string() + "?timeout_ms=3600000");
  wait_until_asleep(request);
  answer(request, R"({"n":[1,2],"title":"Example"})");
  auto r = await(reply);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"n":[1,2],"title":"Example"})");
}

TEST_F(LongPoll, ExplorationOutcomesWithoutAWakeUp) {
  struct Case {
    const char* name;
    std::optional<bool> claimed;  // none: no row at all
    bool answered;
    std::string query;
    long status;
    std::string body;
    bool row_remains;
  };
  // The 300 ms deadline reads "0 s" because the message cuts down to whole seconds. The pickup
  // message names 15 s even for a window of 200 ms, since its text is fixed. With both limits at 0
  // the pickup test comes first, so the row is withdrawn and no time-out is reported.
  const std::vector<Case> cases = {
      {"an answer already there is returned at once", true, true, "timeout_ms=3600000", 200,
       R"({"done":true})", true},
      {"no row", std::nullopt, false, "timeout_ms=3600000", 404, "not_found|request not found",
       false},
      {"claimed and never answered: the deadline", true, false, "timeout_ms=300", 504,
       "explore.timeout|the exploration runner did not answer within 0 s", true},
      {"never claimed: withdrawn when the pickup window closes, without a wake-up", false, false,
       "timeout_ms=3600000&pickup_ms=200", 504,
       "explore.runner_unavailable|the exploration runner did not pick up the request within 15 s",
       false},
      {"never claimed, the deadline passed too: still withdrawn", false, false,
       "timeout_ms=0&pickup_ms=0", 504,
       "explore.runner_unavailable|the exploration runner did not pick up the request within 15 s",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays an id without a row unless explore_request() replaces it.
    Uuid request = Uuid::v7();
    if (c.claimed) request = explore_request(*c.claimed);
    if (c.answered) answer(request, R"({"done":true})");
    auto reply = ask("/explore/" + request.to_string() + "?" + c.query);
    auto r = await(reply);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Where no row was made there is none to look for, and row_remains is not used.
    if (c.claimed) {
      EXPECT_EQ(request_row(request).has_value(), c.row_remains);
    }
  }
}

TEST_F(LongPoll, AnExplorationWaitEndsWhenItsClientLeavesAndChangesNothing) {
  const Uuid request = explore_request(/*claimed=*/true);
  hang_up_while_asleep("/explore/" + request.to_string() + "?timeout_ms=3600000", request);
  // A client that leaves must not withdraw the request: the claim stays and no answer appears, so
  // the runner can still deliver one.
  auto row = request_row(request);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->claimed_at);
  EXPECT_FALSE(row->answer);
}

TEST(ExploreTimeoutError, NamesTheWholeSecondsOfTheTimeout) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::string detail;
  };
  // Fractions are cut off, not rounded: 60.5 s gives 60 and 999 ms gives 0.
  for (const auto& c : {Case{60'500ms, "the exploration runner did not answer within 60 s"},
                        Case{60s, "the exploration runner did not answer within 60 s"},
                        Case{999ms, "the exploration runner did not answer within 0 s"},
                        Case{690s, "the exploration runner did not answer within 690 s"}}) {
    auto e = make_explore_timeout_error(c.timeout);
    EXPECT_EQ(e.status, 504);
    EXPECT_EQ(e.code, "explore.timeout");
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_FALSE(e.retry_after);
  }
}

// ------------------------------------------------------------ suite runs

class SuiteRunPoll : public LongPoll {
 protected:
  Uuid running_run() {
    const Uuid runner = add_runner("suite-runner-" + Uuid::v7().to_string().substr(24));
    auto run = start(new_run(), {new_case("login", {runner})});
    // Sets the state directly in the table, so that no runner has to act.
    ok(in_tenant([&](store::Tx& tx) {
      return tx.execute("UPDATE suite_run SET state = 'running' WHERE id = $1", run.id);
    }));
    return run.id;
  }
  // Another session finishes the run and publishes its id, in one
  // transaction.
  void finish(const Uuid& run, bool publish = true) {
    ok(in_tenant([&](store::Tx& tx) -> store::StoreResult<void> {
      auto done = tx.execute(
          "UPDATE suite_run SET state = 'finished', result = 'passed', finished_at = now() WHERE id = $1",
          run);
      if (!done) return store::store_fail(std::move(done.error()));
      // Without the publication a sleeping request learns of the change only when it reads again
      // at its deadline.
      if (publish) return store::notify_suite_waiter(tx, run);
      return {};
    }));
  }
};

TEST_F(SuiteRunPoll, ARunFinishedDuringTheWaitIsAnsweredWhenItsIdIsPublished) {
  const Uuid run = running_run();
  // 60s is the longest wait that the route accepts.
  auto reply = ask("/suite-runs/" + run.to_string() + "?wait=60s");
  wait_until_asleep(run);
  finish(run);
  auto r = await(reply);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
}

TEST_F(SuiteRunPoll, WithoutAPublicationTheRunIsAnsweredAtTheDeadlineAsItIsThen) {
  struct Case {
    const char* name;
    std::string wait;
    bool finished_before;
    std::string body;
  };
  // Nothing is published in these cases. 200ms ends at the deadline with the state found then, and
  // 0 still reads the run before answering. The last run finished before the request came, so the
  // first read finds it and the missing publication does not matter.
  for (const Case& c : {Case{"a run never published", "200ms", false, "running"},
                        Case{"a wait of zero reads once more", "0", false, "running"},
                        Case{"a finished run answers at once", "60s", true, "finished"}}) {
    SCOPED_TRACE(c.name);
    const Uuid run = running_run();
    if (c.finished_before) finish(run, false);
    auto reply = ask("/suite-runs/" + run.to_string() + "?wait=" + c.wait);
    auto r = await(reply);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(SuiteRunPoll, AWaitEndsWhenItsClientLeaves) {
  const Uuid run = running_run();
  // The helper checks both that the wait was cancelled and that its waiter was released.
  hang_up_while_asleep("/suite-runs/" + run.to_string() + "?wait=60s", run);
}

TEST(SuiteRunWait, AcceptsDurationsUpToSixtySeconds) {
  struct Case {
    std::string text;
    // Empty for a text that must be refused.
    std::optional<std::chrono::nanoseconds> wait;
  };
  // The limit applies to the length and not to the spelling: 1m equals 60s and passes, while
  // 60s1ns is one nanosecond too long. Empty, unreadable and negative texts get the same error as
  // those over the limit, with the text quoted as given.
  const std::vector<Case> cases = {
      {"60s", 60s},  {"1m", 60s},    {"0", 0s}, {"1.5s", 1500ms}, {"61s", {}}, {"2m", {}},
      {"60.5s", {}}, {"60s1ns", {}}, {"", {}},  {"soon", {}},     {"-1s", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("wait \"" + c.text + "\"");
    auto parsed = parse_suite_run_wait(c.text);
    if (c.wait) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, *c.wait);
    } else {
      // Has to stop here on a success, because the lines below read the error.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().status, 400);
      EXPECT_EQ(parsed.error().code, "invalid_query");
      EXPECT_EQ(parsed.error().detail, "wait \"" + c.text + "\" is not a duration up to 60s");
    }
  }
}

}  // namespace
}  // namespace td::api::wait
