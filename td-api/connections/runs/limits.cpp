/*
 * Decides whether a run's effect stays within a connection's limits, and who would have to decide
 * it if not. The stored JSON is first turned into Limits, with defaults for what it does not give.
 * The effect's counts are then compared with them, the agent count against a threshold that grows
 * with the fleet. The approver is worked out from the effect alone, whether or not a guard
 * tripped.
 */
#include "td-api/connections/runs/limits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json/object.hpp>

namespace td::api::connections {

namespace {

void read_count(const boost::json::object& limits, std::string_view name, std::uint64_t& out) {
  const auto* value = limits.if_contains(name);
  if (value == nullptr) return;
  // The parser stores integers as int64 and uses uint64 just for those above its maximum, so both
  // kinds are read. A negative number, a fraction or another type leaves the default in place.
  if (value->is_uint64()) out = value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0)
    out = static_cast<std::uint64_t>(value->get_int64());
}

// NaN and negative values give 0, values beyond the range its maximum.
std::uint64_t saturate(double value) {
  // Written as a negation so that NaN, for which every comparison is false, ends here too.
  // Converting NaN or an out-of-range double to an integer is undefined.
  if (!(value > 0)) return 0;
  // 2^64 is exact in a double; anything from there on does not fit.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

Limits read_connection_run_limits(const boost::json::value& limits) {
  Limits out;
  const auto* object = limits.if_object();
  if (object == nullptr) return out;
  if (const auto* percent = object->if_contains("agents_changed_percent")) {
    if (percent->is_double()) out.agents_changed_percent = percent->get_double();
    if (percent->is_int64()) out.agents_changed_percent = static_cast<double>(percent->get_int64());
    if (percent->is_uint64())
      out.agents_changed_percent = static_cast<double>(percent->get_uint64());
  }
  read_count(*object, "agents_changed_min", out.agents_changed_min);
  read_count(*object, "hosts_losing_labels", out.hosts_losing_labels);
  read_count(*object, "members_removed", out.members_removed);
  return out;
}

std::uint64_t agents_changed_threshold(const Limits& limits, std::uint64_t agents_total) {
  // The division first: 29 percent of 100 agents allows 28.
  const double share =
      std::floor(static_cast<double>(agents_total) * (limits.agents_changed_percent / 100.0));
  // With the defaults, 250 agents allow 25, while 20 agents give a share of 2 and the minimum of
  // 10 applies.
  return std::max(saturate(share), limits.agents_changed_min);
}

std::vector<std::string> tripped_connection_run_guards(const Limits& limits, const Effect& effect) {
  std::vector<std::string> out;
  // Strictly greater: 25 changed agents of 250 pass by default and 26 trip.
  if (effect.agents_changed > agents_changed_threshold(limits, effect.agents_total))
    out.emplace_back("agents_changed");
  if (effect.hosts_losing_labels > limits.hosts_losing_labels)
    out.emplace_back("hosts_losing_labels");
  if (effect.members_removed > limits.members_removed) out.emplace_back("members_removed");
  return out;
}

std::string_view connection_run_approver(const Effect& effect) {
  // The returned views point at string literals, so they stay valid after the effect is gone.
  if (!effect.sensitive_keys.empty() || effect.owners_changed > 0 || effect.members_removed > 0)
    return "admin";
  return "operator";
}

RunVerdict judge_connection_run(const boost::json::value& stored_limits, const Effect& effect) {
  return {tripped_connection_run_guards(read_connection_run_limits(stored_limits), effect),
          connection_run_approver(effect)};
}

// Stored values are found by this exact text, so another format would no longer reach those
// already kept.
std::string format_connection_owner(const core::Uuid& connection_id) {
  return "connection/" + connection_id.to_string();
}

}  // namespace td::api::connections
