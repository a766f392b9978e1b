#pragma once
// The change-event stream of GET /api/v1/events: server-sent events made
// from the notifications of channel td_events, kept for the caller's
// tenant and the topics it asked for. Nothing is stored or replayed: a
// stream delivers what is published while it is open.
//
// A slow stream never holds up the hub: it loses its own overtaken
// notifications and carries on. The caller's access is checked again on a
// period, and before an event when the last check is older than the age
// limit; a stream no longer allowed simply ends.

#include <bitset>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td-api/error.hpp"
#include "td-api/http/body_stream.hpp"
#include "td-core/api/events.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/notify.hpp"

namespace td::api::mgmt::events {

inline constexpr std::string_view EVENTS_CHANNEL = "td_events";

// Topics by their place in EVENT_TOPICS.
using TopicSet = std::bitset<EVENT_TOPICS.size()>;

// `topics` absent or blank: all of them. Otherwise the trimmed text split
// at every comma, each piece exactly a topic (an empty piece is one too);
// else 400 invalid_topic "unknown topic " and the quoted piece.
td::Result<TopicSet, ApiError> parse_topics(const std::optional<std::string>& topics);

// The event a notification stands for, when it is a JSON object of the
// stream's tenant and of one of its topics; nothing otherwise.
std::optional<Event> parse_change_notification(std::string_view payload, const core::Uuid& tenant,
                                               const TopicSet& topics);

// One server-sent message: "data: " + the event's JSON + an empty line.
std::string sse_message(const Event& event);
inline constexpr std::string_view SSE_KEEP_ALIVE = ":\n\n";

struct StreamTimings {
  std::chrono::steady_clock::duration recheck_period = std::chrono::seconds(60);
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
  std::chrono::steady_clock::duration recheck_age = std::chrono::seconds(5);
};

// Whether the caller may still read its tenant; never throws.
using AccessRecheck = std::function<boost::asio::awaitable<bool>()>;

class ChangeEventStream final : public http::BodyStream {
 public:
  ChangeEventStream(store::Subscription subscription, core::Uuid tenant, TopicSet topics,
                    AccessRecheck recheck, StreamTimings timings = {});

  // The next message (an event or a keep-alive); nothing once ended.
  boost::asio::awaitable<std::optional<std::string>> next() override;

 private:
  using Clock = std::chrono::steady_clock;
  boost::asio::awaitable<bool> recheck();

  store::Subscription subscription_;
  core::Uuid tenant_;
  TopicSet topics_;
  AccessRecheck recheck_;
  StreamTimings timings_;
  Clock::time_point next_tick_;
  Clock::time_point last_check_;
  Clock::time_point last_message_;
  bool ended_ = false;
};

}  // namespace td::api::mgmt::events
