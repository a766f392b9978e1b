#pragma once
// Role bindings: listed with their review state, created within the rules
// of scopes and of what the caller itself holds, reviewed and deleted.
// Every route needs tenant administration.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::access {

void add_role_binding_routes(http::Router& router, const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::mgmt::access
