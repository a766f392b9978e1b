#pragma once
// Placements: among the hosts a Placement's selector matches, `count` hosts
// per value of its spread label carry its one label. The evaluation is
// pure: from the hosts (their labels, their placement labels with the time
// each was set, the liveness of their agents) it decides the plan of every
// placement and the placement labels each host must gain or lose.
//
// Keeping a label asks less than getting it: a holder keeps it while the
// selector matches and any agent of the host was seen within the grace
// period; a new pick needs an approved, unquarantined agent seen within
// twice the liveness interval.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "td-core/selector.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"
#include "td-spec/objects/placement.hpp"

namespace td::render {

struct PlacementHost {
  core::Uuid id;
  std::string name;
  core::Labels labels;  // what selectors and the spread see: never placement labels
  std::set<std::string> manual_keys;
  std::map<std::string, std::pair<std::string, core::Timestamp>> placement_labels;
  std::optional<core::Timestamp> newest_seen;
  bool live = false;
};
using PlacementHosts = std::unordered_map<core::Uuid, PlacementHost>;

struct PlacementHostRecord {
  core::Uuid id;
  std::string name;
  std::string kind;
  std::optional<std::string> owner;  // the owner team's slug
};

struct PlacementLabelRow {
  core::Uuid host;
  std::string source;
  std::string key;
  std::string value;
  core::Timestamp updated_at;
};

struct PlacementAgentRow {
  core::Uuid host;
  std::optional<core::Timestamp> last_seen_at;
  bool approved = false;
  bool quarantined = false;
};

// Label rows ordered by host, key and source (ascending precedence).
PlacementHosts build_placement_hosts(std::span<const PlacementHostRecord> hosts,
                                     std::span<const PlacementLabelRow> labels,
                                     std::span<const PlacementAgentRow> agents, core::Timestamp now,
                                     std::chrono::nanoseconds liveness_interval);

struct PlacementGroupPlan {
  std::optional<std::string> spread_value;
  std::vector<std::string> picked;  // host names, byte order
  std::size_t eligible = 0;
  std::uint32_t wanted = 0;
  std::uint32_t short_by = 0;

  friend bool operator==(const PlacementGroupPlan&, const PlacementGroupPlan&) = default;
};

struct PlacementPlan {
  std::string name;
  std::string owner;
  std::map<std::string, std::string> label;
  std::vector<PlacementGroupPlan> groups;
};

struct HostLabelChange {
  std::map<std::string, std::string> set;
  std::vector<std::string> removed;  // may repeat keys and hold keys of `set`
};

struct NamedPlacement {
  std::string name;
  std::string owner;
  spec::Placement placement;
};

struct PlacementEvaluation {
  std::vector<PlacementPlan> plans;
  std::map<core::Uuid, HostLabelChange> changes;
};

// Only with `apply` are new hosts picked (at random among the candidates).
PlacementEvaluation evaluate_placements(std::span<const NamedPlacement> placements,
                                        const PlacementHosts& hosts, core::Timestamp now,
                                        bool apply);

}  // namespace td::render
