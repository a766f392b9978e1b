/*
 * Turns the changes of one live view into Server-Sent Events text. The caller runs start() once to
 * load the first state, then next() repeatedly, writing out each returned piece until it gets
 * nullopt. refresh() compares the source with what was last sent and queues events; next() drains
 * that queue, then reacts to notices and due timers, or sleeps. done_ lets queued events go out
 * before the end, while ended_ stops the stream at once. The members have no lock, so calls must
 * not overlap.
 */
#include "td-api/mgmt/live/stream.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::api::mgmt::live {

namespace asio = boost::asio;

namespace {

constexpr std::string_view VIEW = "view";
constexpr std::string_view FRAME = "frame";
constexpr std::string_view END = "end";

class SteadyClock final : public LiveStreamClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }

  // A timer that the subscription's waker cancels, so the client going
  // away (which cancels this coroutine) and a notice both end the wait.
  asio::awaitable<void> wait(store::Subscription& notices, TimePoint deadline) override {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    std::weak_ptr<asio::steady_timer> weak = timer;
    // The waker holds a weak pointer, so it may outlive this wait. Asio timers are not safe for
    // concurrent use, so the cancel is posted to the timer's executor.
    const bool armed = notices.arm_waker([weak] {
      if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
    });
    // Sleeping without a waker could miss a notice until the deadline; returning lets next() check
    // the subscription again.
    if (!armed) co_return;
    // as_tuple returns a cancellation as a value instead of throwing, so the waker is disarmed
    // either way.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    notices.disarm_waker();
  }
};

// The next tick after now, ticks missed meanwhile skipped.
void advance(LiveStreamClock::TimePoint& at, LiveStreamClock::TimePoint now,
             std::chrono::steady_clock::duration period) {
  while (at <= now) at += period;
}

}  // namespace

std::string sse_event_text(std::string_view name, std::string_view data) {
  std::string out;
  // The fixed parts add up to 16 characters: 7 + 7 + 2. The data must be a single line, since a
  // line break would end the data field.
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

std::shared_ptr<LiveStreamClock> steady_live_stream_clock() {
  return std::make_shared<SteadyClock>();
}

LiveEventStream::LiveEventStream(std::string view_id, store::Subscription notices,
                                 std::shared_ptr<LiveViewSource> source,
                                 std::shared_ptr<LiveStreamClock> clock, LiveStreamPeriods periods)
    : view_id_(std::move(view_id)),
      notices_(std::move(notices)),
      source_(std::move(source)),
      clock_(std::move(clock)),
      periods_(periods) {
  const auto now = clock_->now();
  poll_at_ = now + periods_.poll;
  extend_at_ = now + periods_.extend;
  recheck_at_ = now + periods_.recheck;
  last_write_ = now;
}

// Gives true while the view goes on, false once it is over, or the source's error. New events are
// queued at the end, so a failed frame load queues nothing.
asio::awaitable<td::Result<bool, ApiError>> LiveEventStream::refresh() {
  auto look = co_await source_->look();
  if (!look) co_return std::unexpected(std::move(look.error()));
  std::deque<Event> events;
  if (!look->open) {
    // Without an earlier view there is no record to send, and the stream ends with no event.
    if (last_view_) pending_.push_back({END, last_view_});
    co_return false;
  }
  if (!last_view_ || *last_view_ != look->record) {
    last_view_ = std::make_shared<const std::string>(std::move(look->record));
    events.push_back({VIEW, last_view_});
  }
  std::int64_t frame_seq = last_frame_seq_;
  // Pictures in between are skipped: after 3, a look that shows 7 loads 7 alone. If it is gone,
  // last_frame_seq_ stays at 3 and a later refresh tries again.
  if (look->frames && look->frame_seq > last_frame_seq_) {
    auto frame = co_await source_->frame(look->frame_seq);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (*frame) {
      events.push_back({FRAME, std::move(**frame)});
      frame_seq = look->frame_seq;
    }
  }
  if (look->over) events.push_back({END, last_view_});
  last_frame_seq_ = frame_seq;
  for (auto& event : events) pending_.push_back(std::move(event));
  co_return !look->over;
}

asio::awaitable<td::Result<void, ApiError>> LiveEventStream::start() {
  auto more = co_await refresh();
  if (!more) co_return std::unexpected(std::move(more.error()));
  if (!*more) done_ = true;
  co_return td::Result<void, ApiError>();
}

asio::awaitable<bool> LiveEventStream::refresh_or_end() {
  auto more = co_await refresh();
  // A failure in mid-stream sends no `end` event, which would tell the client not to reconnect.
  if (!more) {
    pending_.clear();
    ended_ = true;
    co_return false;
  }
  if (!*more) done_ = true;
  co_return true;
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<std::optional<std::string>> LiveEventStream::next() {
  while (!ended_) {
    if (!pending_.empty()) {
      Event event = std::move(pending_.front());
      pending_.pop_front();
      last_write_ = clock_->now();
      co_return sse_event_text(event.name, *event.data);
    }
    // Tested after the queue is empty, so a queued `end` still goes out.
    if (done_) break;

    auto received = notices_.try_receive();
    if (received.status == store::RecvStatus::payload) {
      if (received.payload == store::notify_everything_payload || received.payload == view_id_)
        co_await refresh_or_end();
      continue;
    }
    // Lost notices may have concerned this view, so it is read again.
    if (received.status == store::RecvStatus::lagged) {
      co_await refresh_or_end();
      continue;
    }

    const auto now = clock_->now();
    if (now >= poll_at_) {
      // Missed ticks collapse into one: due at 10 s with a 5 s period, at 22 s it moves to 25 s. A
      // period must be above zero or the loop never finishes.
      advance(poll_at_, now, periods_.poll);
      co_await refresh_or_end();
      continue;
    }
    if (now >= extend_at_) {
      advance(extend_at_, now, periods_.extend);
      auto extended = co_await source_->extend();
      // An error from extend() does not count as gone; it is tried again at the next tick.
      const bool gone = extended && !*extended;
      co_await refresh_or_end();
      if (gone) done_ = true;
      continue;
    }
    if (now >= recheck_at_) {
      advance(recheck_at_, now, periods_.recheck);
      auto allowed = co_await source_->recheck();
      // A check that fails with an error ends the stream just like a refusal.
      if (!allowed || !*allowed) {
        pending_.clear();
        ended_ = true;
        break;
      }
      continue;
    }
    if (now >= last_write_ + periods_.keep_alive) {
      last_write_ = now;
      co_return std::string(LIVE_KEEP_ALIVE);
    }
    TimePoint deadline = std::min(poll_at_, extend_at_);
    deadline = std::min(deadline, recheck_at_);
    deadline = std::min(deadline, last_write_ + periods_.keep_alive);
    co_await clock_->wait(notices_, deadline);
    // The wait absorbs a cancellation, so it has to be looked for here or the loop would carry on.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) break;
  }
  ended_ = true;
  co_return std::nullopt;
}

#pragma GCC diagnostic pop

}  // namespace td::api::mgmt::live
