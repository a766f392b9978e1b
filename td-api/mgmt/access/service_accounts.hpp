#pragma once
// Service accounts of the tenant: listed, created (an account of kind
// service with a membership of the tenant) and deleted with their tokens
// and role bindings while nothing else names them. Every route needs
// tenant administration.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::access {

void add_service_account_routes(http::Router& router,
                                const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::mgmt::access
