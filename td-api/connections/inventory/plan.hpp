#pragma once
// What planning an inventory push produces: the hosts it creates, the
// records it writes, the labels and owners of the hosts it matched and the
// problems it met. Planning reads only; the effect of a run and its
// application both start from this record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "td-core/api/connections.hpp"
#include "td-core/selector.hpp"
#include "td-core/uuid.hpp"
#include "td-store/connections.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::connections {

// A host that a record matching none creates.
struct HostToCreate {
  std::string name;                 // trimmed
  core::Labels labels;              // the record's accepted labels
  std::optional<core::Uuid> owner;  // team id
  std::size_t record = 0;           // the position of its record in the plan's records
};

// One row the run writes into the connection's records.
struct PlannedRecord {
  std::string key;  // trimmed, then lower-cased
  // As pushed; none when the record gave none, or one that is empty or
  // longer than 255 characters.
  std::optional<std::string> name;
  std::optional<std::string> owner;  // as pushed; only when owners are set and the team exists
  core::Labels labels;               // accepted labels
  // The single host matched; for a created host the apply fills it in.
  std::optional<core::Uuid> host_id;
};

struct InventoryPlan {
  std::vector<HostToCreate> creates;    // record order
  std::vector<PlannedRecord> records;   // valid, first-seen keys, record order
  std::vector<RecordProblem> problems;  // in the order met
  // Accepted labels of each matched host; a later record matching the same
  // host replaces an earlier one's entry.
  std::unordered_map<core::Uuid, core::Labels> host_labels;
  // Owner of each matched host, only when the connection sets owners; none
  // clears an owner the inventory set.
  std::unordered_map<core::Uuid, std::optional<core::Uuid>> host_owners;
  std::uint64_t matched = 0;
  // Records left out for an empty, too long or repeated key; with the
  // planned ones they are every record pushed.
  std::uint64_t dropped = 0;
  bool sets_owners = false;
};

// Whether two host names are one: equal but for the case of ASCII letters.
bool same_host_name(std::string_view a, std::string_view b);

// Plans the pushed records against the tenant's hosts (and, matching by a
// fact, their agents), the connection's last applied records and the
// tenant's teams, read once on the caller's transaction. A record that
// names a host the connection's records hold, under its key or a key the
// push no longer carries, matches that host.
// Faults of single records become problems; only a failed read fails.
// Writes nothing.
store::StoreResult<InventoryPlan> plan_inventory_records(store::Tx& tx, const core::Uuid& tenant_id,
                                                         const store::ConnectionRecord& connection,
                                                         std::span<const std::string> label_keys,
                                                         std::span<const InputRecord> records);

}  // namespace td::api::connections
