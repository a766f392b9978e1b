/*
 * Turns optional settings into the values that are actually used. Durations are kept as text and
 * parsed at each call, with a default for text that is absent or cannot be parsed; tap limits are
 * numbers held within a range. The retention period for silent agents is the exception, since it
 * has no default and may come back empty.
 */
#include "td-spec/objects/settings.hpp"

#include <algorithm>

namespace td::spec {
namespace {

constexpr core::Duration seconds(std::uint64_t s) { return core::Duration{s, 0}; }
constexpr std::uint64_t kDay = 86400;

// Unreadable text is treated like absent text: the caller gets the fallback and no sign of the
// parse error.
core::Duration duration_or(const std::optional<std::string>& text, core::Duration fallback) {
  if (!text) return fallback;
  auto parsed = core::parse_duration(*text);
  return parsed ? *parsed : fallback;
}

// A template because the agent kinds' settings may hold different heartbeat types; the type only
// needs an optional text `interval`. A missing heartbeat table and a table without an interval
// both give 60 seconds.
template <class H>
core::Duration heartbeat_interval(const std::optional<H>& heartbeat) {
  return heartbeat ? duration_or(heartbeat->interval, seconds(60)) : seconds(60);
}

// The fallback is clamped along with given values, and the lower bound is 1, so a limit of 0
// becomes 1. `max` must be at least 1, since std::clamp requires ordered bounds.
std::uint32_t clamp_limit(const std::optional<std::uint32_t>& value, std::uint32_t fallback,
                          std::uint32_t max) {
  return std::clamp(value.value_or(fallback), std::uint32_t{1}, max);
}

}  // namespace

core::Duration alloy_poll_interval(const AlloySettings& settings) {
  return duration_or(settings.poll_interval, seconds(60));
}
core::Duration vector_poll_interval(const VectorSettings& settings) {
  return duration_or(settings.poll_interval, seconds(60));
}
core::Duration logstash_poll_interval(const LogstashSettings& settings) {
  return duration_or(settings.poll_interval, seconds(60));
}
// The default here is four minutes, against the one minute of the poll intervals above.
core::Duration elastic_poll_timeout(const ElasticSettings& settings) {
  return duration_or(settings.poll_timeout, seconds(240));
}
core::Duration alloy_heartbeat_interval(const AlloySettings& settings) {
  return heartbeat_interval(settings.heartbeat);
}
core::Duration vector_heartbeat_interval(const VectorSettings& settings) {
  return heartbeat_interval(settings.heartbeat);
}
core::Duration telegraf_heartbeat_interval(const TelegrafSettings& settings) {
  return heartbeat_interval(settings.heartbeat);
}
core::Duration logstash_heartbeat_interval(const LogstashSettings& settings) {
  return heartbeat_interval(settings.heartbeat);
}
core::Duration telemetry_interval(const AgentTelemetry& telemetry) {
  return duration_or(telemetry.interval, seconds(15));
}

// The switch is tested first, so a selector has no effect while telemetry is disabled. Enabled
// telemetry without a selector applies to every host, whatever its labels.
bool telemetry_applies_to(const AgentTelemetry& telemetry, const core::Labels& host_labels) {
  if (!telemetry.enabled) return false;
  if (!telemetry.selector) return true;
  return core::selector_matches_labels(*telemetry.selector, host_labels);
}

// Absent gives 60 seconds, 400 is cut to 300, and 0 is raised to 1.
std::uint32_t tap_max_seconds(const Tap& tap) { return clamp_limit(tap.max_seconds, 60, 300); }
// Default and maximum are both 500, so a setting can only lower the number of events.
std::uint32_t tap_max_events(const Tap& tap) { return clamp_limit(tap.max_events, 500, 500); }

// The retention defaults are written in days and multiplied out: 90 * 86400 is 7776000 seconds.
core::Duration retention_status_events_after(const RetentionSettings& settings) {
  return duration_or(settings.status_events, seconds(90 * kDay));
}
core::Duration retention_agent_logs_after(const RetentionSettings& settings) {
  return duration_or(settings.agent_logs, seconds(7 * kDay));
}
core::Duration retention_secret_deliveries_after(const RetentionSettings& settings) {
  return duration_or(settings.secret_deliveries, seconds(365 * kDay));
}
core::Duration retention_artifacts_unreferenced_after(const RetentionSettings& settings) {
  return duration_or(settings.artifacts_unreferenced, seconds(30 * kDay));
}
core::Duration retention_diagnostics_after(const RetentionSettings& settings) {
  return duration_or(settings.diagnostics, seconds(7 * kDay));
}
// Text that is absent and text that does not parse both give no value. A caller therefore has to
// handle the empty result and cannot tell the two cases apart.
std::optional<core::Duration> retention_silent_agents_after(const RetentionSettings& settings) {
  if (!settings.silent_agents) return std::nullopt;
  auto parsed = core::parse_duration(*settings.silent_agents);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace td::spec
