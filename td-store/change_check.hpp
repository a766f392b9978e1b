#pragma once
// Reads the check of a proposed change needs beyond the other modules'.

#include <utility>
#include <vector>

#include "td-store/pg/db.hpp"

namespace td::store {

// (label key, owning connection) of every connection-owned label key of
// the tenant, by key.
StoreResult<std::vector<std::pair<std::string, Uuid>>> list_tenant_connection_label_keys(
    Tx& tx, const Uuid& tenant_id);

}  // namespace td::store
