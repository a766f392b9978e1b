#pragma once
// The agent API's routes: every endpoint that agents and the Kubernetes
// connector call on the agent listener, one prefix per kind of caller
// under /agent/v1/ and the Fleet protocol's own paths under /api/. Each
// agent kind's folder lists its own routes (`<kind>/routes.hpp`), fixing
// path, method, name (operation id), family, the credentials each route
// admits and its handler; the assembly joins the lists
// (`app/agent_routes.hpp`). A route whose handler does not exist yet is
// left out of the router: never answered by a stand-in.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent {

// Credential names; the names of one alternative are presented together.
namespace credential {
inline constexpr std::string_view enrollment_bearer = "enrollmentBearer";
inline constexpr std::string_view agent_bearer = "agentBearer";
inline constexpr std::string_view telegraf_bearer = "telegrafBearer";
inline constexpr std::string_view vector_bearer = "vectorBearer";
inline constexpr std::string_view logstash_bearer = "logstashBearer";
inline constexpr std::string_view alloy_bearer = "alloyBearer";
inline constexpr std::string_view taldrin_agent_bearer = "taldrinAgentBearer";
inline constexpr std::string_view connector_bearer = "connectorBearer";
inline constexpr std::string_view agent_mtls = "agentMtls";
inline constexpr std::string_view fleet_enrollment_api_key = "fleetEnrollmentApiKey";
inline constexpr std::string_view fleet_access_api_key = "fleetAccessApiKey";
}  // namespace credential

// Builds a route's handler from the application state.
using HandlerFactory = http::Handler (*)(const std::shared_ptr<state::AppState>&);
// Fills in what a route's operation documents beyond its name and
// credentials (texts, bodies, answers).
using OperationDescriber = void (*)(http::Operation&);

struct AgentRoute {
  std::string_view method;
  std::string_view path;  // parameters in braces, one segment each
  std::string_view name;
  std::string_view family;  // "agent-" and the kind of caller
  // Alternatives, each a set of names; empty: no credential at all.
  std::vector<std::vector<std::string_view>> credentials;
  HandlerFactory handler = nullptr;  // null until the route's module exists
  // The component schemas its operation refers to; none: the Problem
  // schemas its error answers need.
  http::SchemaCollector schemas;
  OperationDescriber describe = nullptr;  // null: name and credentials only
};

// The operation a route registers: its name and credentials (the family
// is attached as its tag when the route is registered).
http::Operation agent_route_operation(const AgentRoute& route);

// The router of every listed route that has a handler, in list order.
// Two handlers for one method and path is a programming error, reported by
// the router's check().
http::Router agent_api_routes(std::span<const AgentRoute> routes,
                              const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::agent
