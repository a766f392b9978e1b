/*
 * Builds the table of HTTP routes that Vector agents call on the agent listener. Each row binds a
 * method and path to an operation name, the credential sets it takes, a handler, and the functions
 * that add its schemas and its description.
 */
#include "td-api/agent/vector/routes.hpp"

#include <vector>

#include "td-api/agent/telemetry_routes.hpp"
#include "td-api/agent/vector/config.hpp"
#include "td-api/agent/vector/describe.hpp"
#include "td-api/agent/vector/handlers.hpp"

namespace td::api::agent::vector {

// The table is a function-local static, built on the first call, so the returned span stays valid
// after the call. Enrollment takes the enrollment bearer and the other rows the Vector bearer,
// alone or together with agent_mtls.
std::span<const AgentRoute> vector_routes() {
  using namespace credential;
  // clang-format off
  static const std::vector<AgentRoute> routes = {
      {"POST", "/agent/v1/vector/enroll", "vectorEnroll", "agent-vector", {{enrollment_bearer}, {enrollment_bearer, agent_mtls}}, vector::vector_enroll_handler, vector::add_vector_enroll_schemas, vector::describe_vector_enroll},
      {"GET", "/agent/v1/vector/config", "vectorGetConfig", "agent-vector", {{vector_bearer}, {vector_bearer, agent_mtls}}, vector::vector_config_handler, {}, vector::describe_vector_get_config},
      {"POST", "/agent/v1/vector/tap/{session}", "vectorTapEvents", "agent-vector", {{vector_bearer}, {vector_bearer, agent_mtls}}, vector::vector_tap_handler, {}, vector::describe_vector_tap_events},
      {"POST", "/agent/v1/vector/heartbeat", "vectorHeartbeat", "agent-vector", {{vector_bearer}, {vector_bearer, agent_mtls}}, vector::vector_heartbeat_handler, vector::add_vector_heartbeat_schemas, vector::describe_vector_heartbeat},
      {"POST", "/agent/v1/vector/telemetry", "vectorTelemetry", "agent-vector", {{vector_bearer}, {vector_bearer, agent_mtls}}, vector_telemetry_handler, vector::add_vector_telemetry_schemas, vector::describe_vector_telemetry},
  };
  // clang-format on
  return routes;
}

}  // namespace td::api::agent::vector
