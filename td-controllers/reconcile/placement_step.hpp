#pragma once
// The placement step: the tenant's Placements at its head revision turned
// into host labels of source "placement". Applying, it picks hosts where
// groups are short, writes every host's label changes with an audit event
// ("host.placement") in one transaction, and then asks the controllers to
// reconcile the tenant. Previewing, it computes the same plans without
// picking and writes nothing.

#include <vector>

#include "td-controllers/context.hpp"
#include "td-render/reconcile/placement.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-store/pg/db.hpp"

namespace td::controllers {

StoreResult<std::vector<render::PlacementPlan>> run_placement_step(const store::StorePool& pool,
                                                                   const Uuid& tenant, bool apply,
                                                                   render::SpecTreeCache& trees);

// The controller's placement step (applying; the plans are dropped).
TenantStep make_placement_step(render::SpecTreeCache& trees);

}  // namespace td::controllers
