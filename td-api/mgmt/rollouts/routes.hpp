#pragma once
// The rollout routes under /api/v1/rollouts, each with its OpenAPI
// operation and schemas (tag "rollouts").

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/server/app_state.hpp"

namespace td::api::mgmt::rollouts {

http::Router rollout_routes(std::shared_ptr<server::AppState> state);

}  // namespace td::api::mgmt::rollouts
