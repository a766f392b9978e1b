/*
 * Works out how long one silent agent can stall an SNMP plugin and reports plugins where that
 * outlasts the gather interval. check_snmp_gather_time parses the artifact, walks the inputs.snmp
 * array and passes each plugin with at least two agents to snmp_worst_case_gather_time. Durations
 * become 128-bit nanosecond counts for the multiplication and are turned back for the comparison.
 * Missing or unreadable settings take defaults and produce no diagnostic of their own.
 */
#include "td-telegraf/snmp_check.hpp"

#include <limits>

#include <fmt/format.h>

#include "td-core/toml_read.hpp"
#include "td-core/unicode.hpp"

namespace td::telegraf {

namespace {

using Nanos = unsigned __int128;
constexpr Nanos kNanosPerSecond = 1'000'000'000;
// The largest count whose whole seconds still fit the 64-bit seconds field that from_nanos fills.
constexpr Nanos kMaxNanos =
    static_cast<Nanos>(std::numeric_limits<std::uint64_t>::max()) * kNanosPerSecond + 999'999'999;

Nanos to_nanos(const core::Duration& d) {
  return static_cast<Nanos>(d.seconds) * kNanosPerSecond + d.nanos;
}

core::Duration from_nanos(Nanos n) {
  if (n > kMaxNanos) n = kMaxNanos;
  return core::Duration{static_cast<std::uint64_t>(n / kNanosPerSecond),
                        static_cast<std::uint32_t>(n % kNanosPerSecond)};
}

// Saturating product; every factor and the result stay at most kMaxNanos.
Nanos times(Nanos a, Nanos b) {
  // Also keeps b from being zero in the division below.
  if (a == 0 || b == 0) return 0;
  // Dividing first avoids a wrap: two factors near kMaxNanos (about 1.8e28) would give about
  // 3.4e56, beyond the 128-bit limit of about 3.4e38.
  if (a > kMaxNanos / b) return kMaxNanos;
  return a * b;
}

std::optional<core::Duration> duration_of(const toml::node* node) {
  if (node == nullptr || !node->is_string()) return std::nullopt;
  auto parsed = core::parse_duration(node->as_string()->get());
  if (!parsed) return std::nullopt;
  return *parsed;
}

Nanos array_size(const toml::node* node) {
  if (node == nullptr || !node->is_array()) return 0;
  return node->as_array()->size();
}

}  // namespace

core::Duration snmp_worst_case_gather_time(const toml::table& plugin) {
  const Nanos requests = array_size(plugin.get("field")) + array_size(plugin.get("table"));
  const auto timeout = duration_of(plugin.get("timeout")).value_or(core::Duration{5, 0});
  // One try plus three retries, used when retries is absent or not an integer.
  Nanos attempts = 4;
  if (const auto* retries = plugin.get("retries"); retries != nullptr && retries->is_integer()) {
    const std::int64_t r = retries->as_integer()->get();
    // The cast comes before the + 1, so the largest 64-bit retry count does not overflow.
    attempts = r <= 0 ? 1 : static_cast<Nanos>(r) + 1;
  }
  return from_nanos(times(times(to_nanos(timeout), requests), attempts));
}

std::vector<core::Diagnostic> check_snmp_gather_time(std::string_view artifact) {
  std::vector<core::Diagnostic> out;
  if (!core::is_valid_utf8(artifact)) return out;
  auto doc = core::read_toml(artifact);
  if (!doc) return out;
  core::Duration default_interval{10, 0};
  if (const auto* agent = doc->get("agent"); agent != nullptr && agent->is_table())
    default_interval = duration_of(agent->as_table()->get("interval")).value_or(default_interval);
  const auto* inputs = doc->get("inputs");
  const auto* snmp =
      inputs != nullptr && inputs->is_table() ? inputs->as_table()->get("snmp") : nullptr;
  if (snmp == nullptr || !snmp->is_array()) return out;
  for (const auto& element : *snmp->as_array()) {
    const auto* plugin = element.as_table();
    if (plugin == nullptr) continue;
    const auto* agents = plugin->get("agents");
    // With fewer than two agents there is no other agent whose metrics could be held back.
    if (agents == nullptr || !agents->is_array() || agents->as_array()->size() < 2) continue;
    const auto interval = duration_of(plugin->get("interval")).value_or(default_interval);
    const auto worst = snmp_worst_case_gather_time(*plugin);
    // Strict and exact to the nanosecond, while the message shows whole seconds only: 10.5 s
    // against 10 s warns, yet prints 10s twice.
    if (!(interval < worst)) continue;
    std::string name = "snmp";
    if (const auto* alias = plugin->get("alias"); alias != nullptr && alias->is_string())
      name = alias->as_string()->get();
    core::Diagnostic d;
    d.level = core::Level::schema;
    d.severity = core::Severity::warning;
    d.code = "telegraf.snmp_gather";
    d.message = fmt::format(
        "inputs.snmp {}: one of its {} agents not answering holds the others' metrics for {} "
        "(timeout \u00d7 (retries + 1) per request), longer than the interval {}; lower timeout "
        "or retries, or split the agents",
        name, agents->as_array()->size(), core::format_duration_compact(worst.seconds),
        core::format_duration_compact(interval.seconds));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace td::telegraf
