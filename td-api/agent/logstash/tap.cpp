/*
 * Works out the settings of a tap from the session's request body, the agent's last statistics and
 * the given time. Request members are read leniently: a missing or mistyped one falls back to a
 * default instead of failing, so a tap is built for any body. The sampling rate is computed last
 * among the settings because it needs the limit, the points and the interval already set.
 */
#include "td-api/agent/logstash/tap.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/json/object.hpp>

namespace td::api::agent::logstash {

namespace {

// Gives null both for a value that is not an object and for a missing name, so the readers below
// take a pointer and treat null as absent.
const boost::json::value* member(const boost::json::value& v, std::string_view name) {
  const auto* object = v.if_object();
  return object ? object->if_contains(name) : nullptr;
}

std::optional<std::uint64_t> non_negative_integer(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* u = v->if_uint64()) return *u;
  // Parsed integers usually arrive as int64, so this branch handles the ordinary case and turns
  // negatives away.
  if (const auto* i = v->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// A non-negative integer's low 32 bits; none for any other value.
std::optional<std::uint32_t> low_32_bits(const boost::json::value* v) {
  auto n = non_negative_integer(v);
  if (!n) return std::nullopt;
  // Larger values wrap instead of saturating: 4294967297 becomes 1.
  return static_cast<std::uint32_t>(*n & std::numeric_limits<std::uint32_t>::max());
}

std::uint32_t u32_or_zero(const boost::json::value* v) { return low_32_bits(v).value_or(0); }

// An array of strings, or empty for anything else.
std::vector<std::string> strings_or_empty(const boost::json::value* v) {
  std::vector<std::string> out;
  const auto* array = v ? v->if_array() : nullptr;
  if (array == nullptr) return out;
  for (const auto& item : *array) {
    const auto* s = item.if_string();
    // One item of another type discards the strings already collected.
    if (s == nullptr) return {};
    out.emplace_back(*s);
  }
  return out;
}

std::optional<double> number(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* d = v->if_double()) return *d;
  if (const auto* i = v->if_int64()) return static_cast<double>(*i);
  if (const auto* u = v->if_uint64()) return static_cast<double>(*u);
  return std::nullopt;
}

}  // namespace

LogstashTap build_logstash_tap(const TapSession& session,
                               const std::optional<boost::json::value>& stats,
                               core::Timestamp now) {
  const auto& body = session.body;
  LogstashTap tap;
  tap.id = session.id.to_string();

  // The wrap to 32 bits happens before the floor, so 4294967296 becomes 0 and is then raised to
  // 100 ms. The floor also keeps the interval above zero for the division below.
  const std::uint64_t interval_ms =
      std::max<std::uint64_t>(low_32_bits(member(body, "interval_ms")).value_or(TAP_MIN_INTERVAL_MS),
                              TAP_MIN_INTERVAL_MS);
  tap.interval = static_cast<double>(interval_ms) / 1000;
  tap.points = strings_or_empty(member(body, "points"));
  tap.redact = strings_or_empty(member(body, "redact"));
  tap.limit = u32_or_zero(member(body, "limit"));
  tap.max_events = u32_or_zero(member(body, "max_events"));

  if (stats) {
    const auto* input = member(*stats, "input_events");
    auto per_second = input ? number(member(*input, "per_second")) : std::nullopt;
    // Without a known positive input rate the share stays at its default of 1, and a division by
    // zero is avoided.
    if (per_second && *per_second > 0) {
      // With a limit of 10, two points, a 1 s interval and 1000 events per second, this is 4 * 10
      // * 2 / 1 / 1000 = 0.08.
      double rate = TAP_OVERSAMPLING * tap.limit * static_cast<double>(tap.points.size()) /
                    tap.interval / *per_second;
      // A slow input would ask for more than every event, so the share stops at 1. A limit of 0 or
      // an empty point list gives 0 and is raised to the minimum.
      tap.rate = std::clamp(rate, TAP_MIN_RATE, 1.0);
    }
  }

  if (session.ends_at) {
    // An end that has already passed gives a negative span, which is reported as 0 seconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*session.ends_at - now);
    tap.seconds_left = static_cast<double>(std::max<std::int64_t>(left.count(), 0)) / 1000;
  }
  return tap;
}

}  // namespace td::api::agent::logstash
