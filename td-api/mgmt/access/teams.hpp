#pragma once
// The tenant's teams: listing, reading, creating, updating and deleting
// them, and adding and removing members of local teams.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::access {

// Registered in this order: GET and POST /api/v1/teams, GET, PATCH and
// DELETE /api/v1/teams/{id}, PUT and DELETE
// /api/v1/teams/{id}/members/{user_id}.
void add_team_routes(http::Router& router, const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::mgmt::access
