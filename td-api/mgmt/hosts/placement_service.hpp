#pragma once
// What the placements view needs of the placement computation, which lives
// with the controllers above the API: run it for one tenant, applying its
// picks (committed in its own transaction), and hand back each
// placement's plan. `serve` installs the controllers' implementation in
// the application state; without one the placements route is not offered.

#include <vector>

#include "td-core/uuid.hpp"
#include "td-render/reconcile/placement.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::hosts {

class PlacementService {
 public:
  virtual ~PlacementService() = default;
  virtual store::StoreResult<std::vector<render::PlacementPlan>> run(
      const store::StorePool& pool, const core::Uuid& tenant) const = 0;
};

}  // namespace td::api::mgmt::hosts
