/*
 * Derives usable values from Placement and TargetLimits records, filling in defaults where a field
 * is absent. It also holds the one instantiation of the JSON conversions that placement.hpp
 * declares extern, so users of that header link against these.
 */
#include "td-spec/objects/placement.hpp"

#include <algorithm>

#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

namespace td::spec {

Result<std::pair<std::string, std::string>> placement_label(const Placement& placement) {
  if (placement.label.empty()) return fail("internal", "placement has no label");
  const auto& [key, value] = *placement.label.begin();
  // Copies both strings, so the result does not depend on the placement's lifetime.
  return std::pair{key, value};
}

core::Duration placement_grace(const Placement& placement) {
  constexpr core::Duration kDefaultGrace{900, 0};
  if (!placement.grace) return kDefaultGrace;
  auto parsed = core::parse_duration(*placement.grace);
  return parsed ? *parsed : kDefaultGrace;
}

std::uint64_t target_removal_limit(const TargetLimits& limits, std::uint64_t count) {
  // Each default applies on its own: with only a minimum of 40 set, 100 targets give max(20, 40) =
  // 40.
  std::uint64_t percent = limits.removed_percent.value_or(20);
  std::uint64_t minimum = limits.removed_min.value_or(3);
  // Wide enough that no count and percentage overflow.
  unsigned __int128 share = static_cast<unsigned __int128>(count) * percent / 100;
  // The percentage is not capped at 100, so the share can exceed 64 bits; it is clamped, not cut
  // off.
  std::uint64_t capped = share > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(share);
  return std::max(capped, minimum);
}

}  // namespace td::spec

template td::Result<td::spec::Placement, td::core::ReadError>
td::core::from_json<td::spec::Placement>(const boost::json::value&);
template boost::json::value td::core::to_json_value<td::spec::Placement>(
    const td::spec::Placement&);
template std::string td::core::to_json<td::spec::Placement>(const td::spec::Placement&);
template td::Result<td::spec::Targets, td::core::ReadError> td::core::from_json<td::spec::Targets>(
    const boost::json::value&);
template boost::json::value td::core::to_json_value<td::spec::Targets>(const td::spec::Targets&);
template std::string td::core::to_json<td::spec::Targets>(const td::spec::Targets&);
