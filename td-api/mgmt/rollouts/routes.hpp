#pragma once
// The rollout, pin and release routes (/api/v1/rollouts, /api/v1/pins,
// /api/v1/releases), the hand actions on a rollout among them, each with
// its OpenAPI operation and schemas (tag "rollouts"), in one table.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::rollouts {

http::Router register_rollout_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::rollouts
