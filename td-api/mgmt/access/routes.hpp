#pragma once
// The access routes: role bindings (with their review), service accounts
// and API tokens, each described under the tag "access"; the tenant's
// members and teams under the tag "users-teams".

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::access {

http::Router access_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::access
