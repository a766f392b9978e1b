#pragma once
// The agent listener's routes: every agent kind's list, joined in one
// fixed order. A new agent kind adds its folder's list here.

#include <memory>
#include <span>

#include "td-api/agent/routes.hpp"
#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::app {

// Every kind's routes, in their fixed order.
std::span<const agent::AgentRoute> agent_route_list();

// The router of every listed route that has a handler, in list order.
http::Router agent_api_routes(const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::app
