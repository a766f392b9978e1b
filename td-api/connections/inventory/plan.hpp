#pragma once
// What planning an inventory push produces: the hosts it creates, the
// records it writes, the labels and owners of the hosts it matched and the
// problems it met. Planning reads only; the effect of a run and its
// application both start from this record.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "td-core/api/connections.hpp"
#include "td-core/selector.hpp"
#include "td-core/uuid.hpp"

namespace td::api::connections {

// A host that a record matching none creates.
struct HostToCreate {
  std::string name;                  // trimmed
  core::Labels labels;               // the record's accepted labels
  std::optional<core::Uuid> owner;   // team id
};

// One row the run writes into the connection's records.
struct PlannedRecord {
  std::string key;                   // trimmed, then lower-cased
  std::optional<std::string> name;   // as pushed
  std::optional<std::string> owner;  // as pushed; only when owners are set and the team exists
  core::Labels labels;               // accepted labels
  std::optional<core::Uuid> host_id; // the single host matched; a created host is filled in on apply
};

struct InventoryPlan {
  std::vector<HostToCreate> creates;   // record order
  std::vector<PlannedRecord> records;  // valid, first-seen keys, record order
  std::vector<RecordProblem> problems; // in the order met
  // Accepted labels of each matched host; a later record matching the same
  // host replaces an earlier one's entry.
  std::unordered_map<core::Uuid, core::Labels> host_labels;
  // Owner of each matched host, only when the connection sets owners; none
  // clears an owner the inventory set.
  std::unordered_map<core::Uuid, std::optional<core::Uuid>> host_owners;
  std::uint64_t matched = 0;
  bool sets_owners = false;
};

}  // namespace td::api::connections
