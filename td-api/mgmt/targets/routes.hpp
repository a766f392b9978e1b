#pragma once
// The routes of target sets, monitors and environments. The target-set
// push is served by the connections routes.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::targets {

http::Router register_target_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::targets
