#pragma once
// Starting a tap that samples the events of an agent's components, and
// following it: the started session, then its state and its events page by
// page. Ranges and defaults of the settings are the tap handler's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/types/session.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

struct TapRequest {
  // Components whose output to sample, or what flows into these; globs.
  // Absent and null both mean none.
  std::optional<std::vector<std::string>> outputs;
  std::optional<std::vector<std::string>> inputs;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> interval_ms;
  std::optional<std::uint32_t> seconds;
  std::optional<std::uint32_t> max_events;

  static constexpr auto describe() {
    using R = TapRequest;
    return core::record<R>(
        "TapRequest", {}, core::field("outputs", &R::outputs).defaulted(),
        core::field("inputs", &R::inputs).defaulted(), core::field("limit", &R::limit),
        core::field("interval_ms", &R::interval_ms), core::field("seconds", &R::seconds),
        core::field("max_events", &R::max_events));
  }
};

// The answer of a start: the session, and when it expires if nobody takes
// it.
struct TapStarted {
  core::Uuid id;
  core::Timestamp expires_at;
  static constexpr auto describe() {
    return core::record<TapStarted>("TapStarted", {}, core::field("id", &TapStarted::id),
                                    core::field("expires_at", &TapStarted::expires_at));
  }
};

// One stored event of a tap, numbered from 0 in its session.
struct TapEvent {
  std::int32_t seq = 0;
  boost::json::value event;
  static constexpr auto describe() {
    return core::record<TapEvent>("TapEvent", {}, core::field("seq", &TapEvent::seq),
                                  core::field("event", &TapEvent::event));
  }
};

// A tap as its reader sees it: the session's state, a page of its events
// and the number to continue from. Every member is written, an absent one
// as null.
struct Tap {
  core::Uuid id;
  core::SessionState state = core::SessionState::queued;
  std::optional<std::string> error;
  boost::json::value result;  // null until done
  std::vector<TapEvent> events;
  std::int32_t next = 0;
  boost::json::value request;  // the session's body as stored
  core::Timestamp created_at;
  std::optional<core::Timestamp> started_at;  // taps served to the agent only
  std::optional<core::Timestamp> ends_at;
  static constexpr auto describe() {
    return core::record<Tap>(
        "Tap", {}, core::field("id", &Tap::id), core::field("state", &Tap::state),
        core::field("error", &Tap::error), core::field("result", &Tap::result),
        core::field("events", &Tap::events), core::field("next", &Tap::next),
        core::field("request", &Tap::request), core::field("created_at", &Tap::created_at),
        core::field("started_at", &Tap::started_at), core::field("ends_at", &Tap::ends_at));
  }
};

}  // namespace td::api
