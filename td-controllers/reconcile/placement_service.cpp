/*
 * Lets the API's placement view run the placement step in applying mode, so showing a tenant's
 * placements can also pick hosts and commit label changes. It shares the process-wide spec tree
 * cache and keeps no state of its own.
 */
#include "td-controllers/reconcile/placement_service.hpp"

#include "td-controllers/reconcile/placement_step.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::controllers {

namespace {

class StepPlacementService final : public api::mgmt::hosts::PlacementService {
 public:
  store::StoreResult<std::vector<render::PlacementPlan>> run(
      const store::StorePool& pool, const core::Uuid& tenant) const override {
    return run_placement_step(pool, tenant, true, render::process_spec_tree_cache());
  }
};

}  // namespace

std::shared_ptr<const api::mgmt::hosts::PlacementService> make_placement_service() {
  return std::make_shared<const StepPlacementService>();
}

void install_placement_service(api::state::AppState& state) {
  state.placements = make_placement_service();
}

}  // namespace td::controllers
