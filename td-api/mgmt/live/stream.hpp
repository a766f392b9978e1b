#pragma once
// The event stream of a live view: `view` each time its record changes,
// `frame` for each new picture, `end` when it is over, gone or closed.
// While it is open it keeps the view watched, looks again on the view's
// notices and every 2 s, and checks the caller's right every 60 s.
//
// The stream's clock and its database work are handed in, so that the
// stream's decisions can be driven without waiting and without a database.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td-api/error.hpp"
#include "td-api/http/body_stream.hpp"
#include "td-api/mgmt/live/frame_cache.hpp"
#include "td-core/result.hpp"
#include "td-store/pg/notify.hpp"

namespace td::api::mgmt::live {

// "event: <name>\ndata: <data>\n\n".
std::string sse_event_text(std::string_view name, std::string_view data);
inline constexpr std::string_view LIVE_KEEP_ALIVE = ":\n\n";

class LiveStreamClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~LiveStreamClock() = default;
  virtual TimePoint now() = 0;
  // Returns once a notice waits on the subscription, the deadline has come,
  // or the caller was cancelled.
  virtual boost::asio::awaitable<void> wait(store::Subscription& notices, TimePoint deadline) = 0;
};

// The steady clock, waiting on a timer that a notice cuts short.
std::shared_ptr<LiveStreamClock> steady_live_stream_clock();

// One look at the view.
struct LiveLook {
  bool open = false;  // the row is there and watched
  std::string record;  // the LiveView as JSON, when open
  std::int64_t frame_seq = 0;
  bool frames = false;
  bool over = false;  // live_view_is_over
};

// The database work of a stream.
class LiveViewSource {
 public:
  virtual ~LiveViewSource() = default;
  virtual boost::asio::awaitable<td::Result<LiveLook, ApiError>> look() = 0;
  // The frame text of the picture at seq or newer; none when no picture is
  // stored.
  virtual boost::asio::awaitable<td::Result<std::optional<FrameText>, ApiError>> frame(
      std::int64_t seq) = 0;
  // Moves watched_until on: true when the view was there, false when it is
  // gone, nothing when the work failed.
  virtual boost::asio::awaitable<std::optional<bool>> extend() = 0;
  // Whether the caller may still watch the view.
  virtual boost::asio::awaitable<td::Result<bool, ApiError>> recheck() = 0;
};

struct LiveStreamPeriods {
  std::chrono::steady_clock::duration poll = std::chrono::seconds(2);
  std::chrono::steady_clock::duration extend = std::chrono::seconds(10);
  std::chrono::steady_clock::duration recheck = std::chrono::seconds(60);
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
};

class LiveEventStream final : public http::BodyStream {
 public:
  // view_id: the hyphenated lower-case text that the view's notices carry.
  LiveEventStream(std::string view_id, store::Subscription notices,
                  std::shared_ptr<LiveViewSource> source, std::shared_ptr<LiveStreamClock> clock,
                  LiveStreamPeriods periods = {});

  // The first look, before the answer begins: its failure is the answer.
  boost::asio::awaitable<td::Result<void, ApiError>> start();

  // The next event or keep-alive; nothing once the stream has ended.
  boost::asio::awaitable<std::optional<std::string>> next() override;

  // One look, queueing what it calls for; false when the view will show
  // nothing more. Nothing it queued stays when it fails.
  boost::asio::awaitable<td::Result<bool, ApiError>> refresh();

  std::size_t queued() const { return pending_.size(); }
  bool done() const { return done_; }

 private:
  struct Event {
    std::string_view name;
    FrameText data;
  };
  using TimePoint = LiveStreamClock::TimePoint;
  boost::asio::awaitable<bool> refresh_or_end();

  std::string view_id_;
  store::Subscription notices_;
  std::shared_ptr<LiveViewSource> source_;
  std::shared_ptr<LiveStreamClock> clock_;
  LiveStreamPeriods periods_;
  std::deque<Event> pending_;
  FrameText last_view_;
  std::int64_t last_frame_seq_ = 0;
  bool done_ = false;
  bool ended_ = false;
  TimePoint poll_at_;
  TimePoint extend_at_;
  TimePoint recheck_at_;
  TimePoint last_write_;
};

}  // namespace td::api::mgmt::live
