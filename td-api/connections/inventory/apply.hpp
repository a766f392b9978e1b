#pragma once
// Making an inventory run's plan true: the planned hosts created, the
// connection's labels written as "inventory" labels (and those the push no
// longer gives removed), inventory owners set or cleared when the
// connection sets owners, the connection's records replaced, the hosts its
// previous records held and nothing keeps any more deleted, and the
// tenant's reconciliation requested. Everything runs on the caller's
// transaction; nothing is committed here.

#include <span>
#include <string>

#include "td-api/connections/inventory/plan.hpp"
#include "td-core/uuid.hpp"
#include "td-store/connections.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::connections {

// `label_keys` are the connection's keys, the same ones planning used. The
// first database error ends the apply; what was written stays in the
// caller's transaction.
store::StoreResult<void> apply_inventory_run(InventoryPlan plan, store::Tx& tx,
                                             const store::ConnectionRecord& connection,
                                             std::span<const std::string> label_keys,
                                             const core::Uuid& tenant_id);

}  // namespace td::api::connections
