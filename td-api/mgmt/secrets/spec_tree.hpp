#pragma once
// The parsed spec tree of a tenant's head revision, read in the caller's
// transaction.

#include "td-core/result.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::secrets {

// Every file valid at the head revision, parsed; an empty tree when the
// tenant has no revision. A stored file that no longer reads is left out
// (and logged): it was accepted when it was merged.
store::StoreResult<spec::SpecTree> load_head_spec_tree(store::Tx& tx, const core::Uuid& tenant_id);

}  // namespace td::api::mgmt::secrets
