#pragma once
// The serialisation of a tenant's provider replacements.

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"

namespace td::store {

// Transaction-scoped advisory lock keyed by "llm_provider/" and the tenant
// id: replacements of one tenant's providers run one after the other.
StoreResult<void> lock_tenant_llm_providers(Tx& tx, const Uuid& tenant_id);

}  // namespace td::store
