/*
 * Turns a table of agent routes into a router, building each served route's documented operation
 * and calling its handler factory once with the shared state.
 */
#include "td-api/agent/routes.hpp"

#include <string>

namespace td::api::agent {

http::Operation agent_route_operation(const AgentRoute& route) {
  http::Operation operation;
  operation.id = std::string(route.name);
  std::vector<openapi::SecurityRequirement> security;
  for (const auto& alternative : route.credentials) {
    openapi::SecurityRequirement requirement;
    for (auto name : alternative)
      requirement.emplace(std::string(name), std::vector<std::string>{});
    security.push_back(std::move(requirement));
  }
  // Assigned even when empty: in OpenAPI an empty list means no credential, while an absent one
  // falls back to the document's default.
  operation.security = std::move(security);
  // Runs last, so it sees the id and credentials already set.
  if (route.describe != nullptr) route.describe(operation);
  return operation;
}

http::Router agent_api_routes(std::span<const AgentRoute> routes,
                              const std::shared_ptr<state::AppState>& state) {
  http::Router router;
  for (const auto& route : routes) {
    if (route.handler == nullptr) continue;
    // The family is the route's one tag, attached as it is registered.
    router.route(route.method, route.path, agent_route_operation(route), route.family,
                 route.schemas, route.handler(state));
  }
  return router;
}

}  // namespace td::api::agent
