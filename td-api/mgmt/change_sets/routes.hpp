#pragma once
// The change-set routes under /api/v1/change-sets, each with its OpenAPI
// operation and schemas (tag "change-sets").

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::change_sets {

http::Router change_set_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::change_sets
