/*
 * Turns notifications from the hub into server-sent messages, one for each call of next().
 * parse_topics builds the bit set that the stream hands to parse_change_notification with every
 * payload, and sse_message frames what passes. Between payloads next() sleeps until the nearer of
 * two deadlines, the access check and the keep-alive, or until the hub's waker cuts the sleep
 * short. The three time points and ended_ are changed without a lock, so calls of next() on one
 * stream must not overlap.
 */
#include "td-api/mgmt/events/stream.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "td-core/record/core.hpp"
#include "td-core/text.hpp"
#include "td-core/time.hpp"
#include "td-core/unicode.hpp"

namespace td::api::mgmt::events {

namespace asio = boost::asio;

namespace {

// The match is exact and case-sensitive. The index returned is also the topic's bit in a TopicSet,
// so it is always in range for set() and test().
std::optional<std::size_t> topic_index(std::string_view text) {
  for (std::size_t i = 0; i < EVENT_TOPICS.size(); ++i)
    if (EVENT_TOPICS[i] == text) return i;
  return std::nullopt;
}

// Suspends until a payload reaches the subscription, the deadline passes,
// or the caller is cancelled (the client left): the wait is a timer that
// the hub's waker cuts short, so cancellation reaches it at once.
asio::awaitable<void> wait_for_payload(store::Subscription& subscription,
                                       std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  std::weak_ptr<asio::steady_timer> weak = timer;
  // The waker holds the timer weakly, so a late call finds nothing to cancel. It posts the cancel
  // instead of calling it, because a timer must not be used from two threads at once.
  const bool armed = subscription.arm_waker([weak] {
    if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  });
  if (!armed) co_return;  // something is there already
  // as_tuple turns expiry and cancellation into a plain return instead of an exception, so the
  // waker is disarmed in each case. The caller finds out by itself what happened.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  subscription.disarm_waker();
}

}  // namespace

td::Result<TopicSet, ApiError> parse_topics(const std::optional<std::string>& topics) {
  TopicSet set;
  std::string_view text = topics ? core::trim_white_space(*topics) : std::string_view();
  if (text.empty()) return set.set();
  // Blanks around names are ignored and empty items skipped, so a value of
  // separators alone leaves the filter empty (the stream then carries only
  // keep-alives).
  while (true) {
    // Without a further comma substr(0, npos) takes the rest, which makes this the last round.
    // "agents, Tests " gives "agents", then the trimmed "Tests", which is refused under that name.
    auto comma = text.find(',');
    auto piece = core::trim_white_space(text.substr(0, comma));
    if (!piece.empty()) {
      auto index = topic_index(piece);
      if (!index)
        return std::unexpected(make_api_error_with_detail(
            400, "invalid_topic", "unknown topic " + core::debug_quote(piece)));
      set.set(*index);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return set;
}

// Tenant and topic must be right or the payload is dropped; the remaining members have fallbacks.
// A kind of 7 on topic "agents" becomes "agents.changed", a wrong id stays empty, and data that is
// no object is left out.
std::optional<Event> parse_change_notification(std::string_view payload, const core::Uuid& tenant,
                                               const TopicSet& topics) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(payload, ec);
  if (ec) return std::nullopt;
  const auto* object = parsed.if_object();
  if (!object) return std::nullopt;

  const auto* tenant_value = object->if_contains("tenant");
  if (!tenant_value || !tenant_value->is_string()) return std::nullopt;
  // Comparing parsed ids rather than text lets upper-case and lower-case spellings name the same
  // tenant.
  auto named = core::Uuid::parse(std::string_view(tenant_value->get_string()));
  if (!named || *named != tenant) return std::nullopt;

  const auto* topic_value = object->if_contains("topic");
  if (!topic_value || !topic_value->is_string()) return std::nullopt;
  std::string_view topic = topic_value->get_string();
  auto index = topic_index(topic);
  if (!index || !topics.test(*index)) return std::nullopt;

  Event event;
  event.topic = std::string(topic);
  const auto* kind = object->if_contains("kind");
  event.kind =
      kind && kind->is_string() ? std::string(kind->get_string()) : event.topic + ".changed";
  const auto* id = object->if_contains("id");
  if (id && id->is_string()) event.id = std::string(id->get_string());
  const auto* ts = object->if_contains("ts");
  event.ts =
      ts && ts->is_string() ? std::string(ts->get_string()) : core::format_rfc3339(core::now());
  const auto* data = object->if_contains("data");
  if (data && data->is_object()) event.data = data->get_object();
  return event;
}

std::string sse_message(const Event& event) {
  std::string out = "data: ";
  core::write_json(out, event);
  out += "\n\n";
  return out;
}

ChangeEventStream::ChangeEventStream(store::Subscription subscription, core::Uuid tenant,
                                     TopicSet topics, AccessRecheck recheck, StreamTimings timings)
    : subscription_(std::move(subscription)),
      tenant_(tenant),
      topics_(topics),
      recheck_(std::move(recheck)),
      timings_(timings) {
  // Opening counts as a check and as a message, so an event within the first recheck_age is sent
  // without asking again.
  const auto now = Clock::now();
  next_tick_ = now + timings_.recheck_period;
  last_check_ = now;
  last_message_ = now;
}

asio::awaitable<bool> ChangeEventStream::recheck() {
  bool allowed = co_await recheck_();
  // Stamped after the answer has come, so the age does not include the time the check itself took.
  last_check_ = Clock::now();
  co_return allowed;
}

asio::awaitable<std::optional<std::string>> ChangeEventStream::next() {
  while (!ended_) {
    auto received = subscription_.try_receive();
    if (received.status == store::RecvStatus::payload) {
      auto event = parse_change_notification(received.payload, tenant_, topics_);
      if (!event) continue;
      // The payload is filtered first, so notifications for other tenants or topics cost no access
      // check. If access is gone, the event is dropped with the stream.
      if (Clock::now() - last_check_ > timings_.recheck_age && !co_await recheck()) break;
      last_message_ = Clock::now();
      co_return sse_message(*event);
    }
    // Overtaken notifications are lost to this stream only.
    if (received.status == store::RecvStatus::lagged) continue;

    const auto now = Clock::now();
    // Ticks missed during a long pause are skipped, so one check covers them all; recheck_period
    // must be positive for the inner loop to end. After the check the loop starts over, so a
    // payload that arrived meanwhile goes before a keep-alive.
    if (now >= next_tick_) {
      while (next_tick_ <= now) next_tick_ += timings_.recheck_period;
      if (!co_await recheck()) break;
      continue;
    }
    if (now >= last_message_ + timings_.keep_alive) {
      last_message_ = now;
      co_return std::string(SSE_KEEP_ALIVE);
    }
    // With the default timings an idle stream wakes every 15 seconds for a keep-alive, and at
    // about 60 seconds for the check as well.
    co_await wait_for_payload(subscription_,
                              std::min(next_tick_, last_message_ + timings_.keep_alive));
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) break;
  }
  // Final: later calls skip the loop and return nothing at once.
  ended_ = true;
  co_return std::nullopt;
}

}  // namespace td::api::mgmt::events
