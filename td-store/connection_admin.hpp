#pragma once
// The statements of connection management that the connection rows module
// does not hold: inserting a connection, moving label-key ownership, one
// page of a connection's runs, and an inventory's records with the hosts
// they matched and those hosts' agents. Every function runs on the
// caller's tenant transaction, names the tenant explicitly and never
// commits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-store/connections.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

struct NewConnection {
  Uuid id;
  std::string name;
  ConnectionKind kind = ConnectionKind::inventory;
  boost::json::value config;
  std::optional<Uuid> credential_id;
  boost::json::value limits;
  std::optional<Uuid> created_by;
};

// The name rule and the name's uniqueness in the tenant are the table's
// constraints (connection_name_check, connection_tenant_id_name_key).
StoreResult<ConnectionRecord> insert_connection(Tx& tx, const Uuid& tenant_id,
                                                const NewConnection& connection);

// Of `keys`, the first in text order that another connection of the tenant
// owns.
StoreResult<std::optional<std::string>> find_label_key_owned_elsewhere(
    Tx& tx, const Uuid& tenant_id, const Uuid& connection_id, std::span<const std::string> keys);

// Drops the connection's keys that are not in `keys`; the dropped ones.
StoreResult<std::vector<std::string>> release_label_keys_except(Tx& tx, const Uuid& tenant_id,
                                                                const Uuid& connection_id,
                                                                std::span<const std::string> keys);

// Makes the connection own `keys`; a key that already has a row is skipped.
StoreResult<void> claim_label_keys(Tx& tx, const Uuid& tenant_id, const Uuid& connection_id,
                                   std::span<const std::string> keys);

// Newest first: the runs with an id below `before` (all without it), at
// most `limit`.
StoreResult<std::vector<ConnectionRunRecord>> list_connection_runs_before(
    Tx& tx, const Uuid& tenant_id, const Uuid& connection_id, const std::optional<Uuid>& before,
    std::int64_t limit);

// One record of an inventory with what it matched.
struct InventoryCoverageRow {
  std::string key;
  std::optional<std::string> name;
  boost::json::value labels;
  std::optional<std::string> owner;
  std::optional<Uuid> host_id;
  std::optional<std::string> host_name;   // none when the record has no host of the tenant
  std::int64_t agents = 0;                // the tenant's agent instances on the host
  std::optional<Timestamp> last_seen_at;  // the latest report of those instances
};

// Every record of the connection, ordered by key.
StoreResult<std::vector<InventoryCoverageRow>> list_inventory_coverage(Tx& tx,
                                                                       const Uuid& tenant_id,
                                                                       const Uuid& connection_id);

}  // namespace td::store
