#pragma once
// The placements view's computation: the applying placement step over the
// process's spec tree cache.

#include <memory>

#include "td-api/mgmt/hosts/placement_service.hpp"
#include "td-api/state/app_state.hpp"

namespace td::controllers {

std::shared_ptr<const api::mgmt::hosts::PlacementService> make_placement_service();

// `serve` calls it before building the routes.
void install_placement_service(api::state::AppState& state);

}  // namespace td::controllers
