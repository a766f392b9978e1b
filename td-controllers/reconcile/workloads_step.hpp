#pragma once
// The workloads step: one workload row per Workload object of the head
// revision, holding the document its connector applies (or why it cannot
// be built), rows of Workloads that left the spec marked removed, and the
// enrollment labels of connector pods kept as their token's labels under
// their Workload's. A change of those labels asks for a reconcile.

#include "td-controllers/context.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-store/pg/db.hpp"

namespace td::controllers {

StoreResult<void> run_workloads_step(const store::StorePool& pool, const Uuid& tenant,
                                     render::SpecTreeCache& trees);

TenantStep make_workloads_step(render::SpecTreeCache& trees);

}  // namespace td::controllers
