/*
 * Joins the route lists of the agent kinds into one and builds the agent router from it.
 */
#include "td-api/app/agent_routes.hpp"

#include <vector>

#include "td-api/agent/alloy/routes.hpp"
#include "td-api/agent/connector/routes.hpp"
#include "td-api/agent/fleet/routes.hpp"
#include "td-api/agent/logstash/routes.hpp"
#include "td-api/agent/taldrin_agent/routes.hpp"
#include "td-api/agent/telegraf/routes.hpp"
#include "td-api/agent/vector/routes.hpp"

namespace td::api::app {

// The list is built on the first call and kept for the life of the program, so the returned span
// stays valid. Initialising a function-local static is thread-safe. The order inside the braces is
// the order of the routes.
std::span<const agent::AgentRoute> agent_route_list() {
  static const std::vector<agent::AgentRoute> routes = [] {
    std::vector<agent::AgentRoute> all;
    for (auto kind : {agent::telegraf::telegraf_routes(), agent::vector::vector_routes(),
                      agent::logstash::logstash_routes(), agent::alloy::alloy_routes(),
                      agent::connector::connector_routes(),
                      agent::taldrin_agent::taldrin_agent_routes(), agent::fleet::fleet_routes()})
      all.insert(all.end(), kind.begin(), kind.end());
    return all;
  }();
  return routes;
}

http::Router agent_api_routes(const std::shared_ptr<state::AppState>& state) {
  return agent::agent_api_routes(agent_route_list(), state);
}

}  // namespace td::api::app
