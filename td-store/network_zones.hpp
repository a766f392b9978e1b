#pragma once
// Network zones: address ranges of a tenant whose labels the hosts inside
// them carry as labels of the source "zone". A host's address is the last
// source address of its earliest agent instance (by created_at, then id);
// the most specific zone containing it (longest prefix) gives its zone
// labels. The containment lookups use the GiST index on cidr.
//
// Every function runs on the caller's transaction and never commits.

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/json/value.hpp>

#include "td-store/host_rows.hpp"
#include "td-store/inventory.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_codec.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// The tenant's zones in the database's order of cidr.
StoreResult<std::vector<NetworkZoneRow>> list_network_zones(Tx& tx, const Uuid& tenant);
StoreResult<std::optional<NetworkZoneRow>> find_network_zone(Tx& tx, const Uuid& tenant,
                                                             const Uuid& id);
// A second zone of the same network fails at network_zone_tenant_id_cidr_key.
StoreResult<NetworkZoneRow> insert_network_zone(Tx& tx, const Uuid& tenant, const Uuid& id,
                                                const InetAddress& cidr, const LabelMap& labels);
// True when a row went.
StoreResult<bool> delete_network_zone(Tx& tx, const Uuid& tenant, const Uuid& id);

// Gives every host of the tenant whose address lies in `network` the labels
// of its most specific containing zone (none left: its zone labels go) and
// recomputes its effective labels. The number of hosts whose effective
// labels changed.
StoreResult<std::int64_t> reapply_zone_labels(Tx& tx, const Uuid& tenant,
                                              const InetAddress& network);

}  // namespace td::store
