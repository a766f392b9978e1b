#pragma once
// The tap a Logstash agent's tap runtime runs, built from the tap session
// (as the management API's tap request created it) and the agent's last
// statistics report. Pure: reads only its inputs and the given clock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api::agent::logstash {

// Sampling interval floor and default, and how much more than the limit
// the input point samples.
inline constexpr std::uint64_t TAP_MIN_INTERVAL_MS = 100;
inline constexpr double TAP_OVERSAMPLING = 4;
inline constexpr double TAP_MIN_RATE = 0.001;

// "The tap the runtime runs".
struct LogstashTap {
  std::string id;
  std::vector<std::string> points;  // plugin ids and "into:<output id>"
  double seconds_left = 0;
  double interval = 0;  // seconds
  std::uint32_t limit = 0;
  double rate = 1;  // share of the events sampled at the input point
  std::uint32_t max_events = 0;
  std::vector<std::string> redact;

  friend bool operator==(const LogstashTap&, const LogstashTap&) = default;

  static constexpr auto describe() {
    using core::field;
    return core::record<LogstashTap>(
        "LogstashTap", {}, field("id", &LogstashTap::id), field("points", &LogstashTap::points),
        field("seconds_left", &LogstashTap::seconds_left),
        field("interval", &LogstashTap::interval), field("limit", &LogstashTap::limit),
        field("rate", &LogstashTap::rate), field("max_events", &LogstashTap::max_events),
        field("redact", &LogstashTap::redact));
  }
};

struct TapSession {
  core::Uuid id;
  boost::json::value body;  // the tap request
  std::optional<core::Timestamp> ends_at;
};

// `stats`: the agent's last statistics document, read for
// input_events.per_second.
LogstashTap build_logstash_tap(const TapSession& session,
                               const std::optional<boost::json::value>& stats, core::Timestamp now);

}  // namespace td::api::agent::logstash
