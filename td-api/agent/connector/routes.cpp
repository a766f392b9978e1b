/*
 * Builds the table through which the agent listener finds the connector's endpoints. Each row ties
 * an HTTP method and path to an operation name, a tag, the accepted credentials, the handler and
 * the two functions for its schemas and its description. Enrollment takes an enrollment bearer;
 * the other rows take the connector bearer, which a connector gets by enrolling, so that call
 * comes first. In each row the bearer is accepted alone or together with agent mTLS, so a client
 * certificate is optional everywhere here.
 */
#include "td-api/agent/connector/routes.hpp"

#include <vector>

#include "td-api/agent/connector/describe.hpp"
#include "td-api/agent/connector/relay_describe.hpp"
#include "td-api/agent/connector/handlers.hpp"

namespace td::api::agent::connector {

// The table is a function-local static, built on the first call and kept until the program ends,
// so the returned span stays valid for callers that store it. The inner credential lists are
// alternatives: one whole list must be met. A new route needs its handler, schema and description
// functions declared in the included headers, and its position here is its position for every
// reader of the span.
std::span<const AgentRoute> connector_routes() {
  using namespace credential;
  // clang-format off
  static const std::vector<AgentRoute> routes = {
      {"POST", "/agent/v1/connector/enroll", "connectorEnroll", "agent-connector", {{enrollment_bearer}, {enrollment_bearer, agent_mtls}}, connector::connector_enroll_handler, connector::add_connector_enroll_schemas, connector::describe_connector_enroll},
      {"POST", "/agent/v1/connector/report", "connectorReport", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_report_handler, connector::add_connector_report_schemas, connector::describe_connector_report},
      {"GET", "/agent/v1/connector/workloads", "connectorWorkloads", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_workloads_handler, connector::add_connector_workloads_schemas, connector::describe_connector_workloads},
      {"POST", "/agent/v1/connector/instances", "connectorEnrollInstance", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_instances_handler, connector::add_connector_instances_schemas, connector::describe_connector_instances},
      {"GET", "/agent/v1/connector/vector/config", "connectorVectorConfig", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_vector_config_handler, connector::add_connector_vector_config_schemas, connector::describe_connector_vector_config},
      {"POST", "/agent/v1/connector/vector/heartbeat", "connectorVectorHeartbeat", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_vector_heartbeat_handler, connector::add_connector_vector_heartbeat_schemas, connector::describe_connector_vector_heartbeat},
      {"POST", "/agent/v1/connector/vector/telemetry", "connectorVectorTelemetry", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_telemetry_handler, connector::add_connector_vector_telemetry_schemas, connector::describe_connector_vector_telemetry},
      {"GET", "/agent/v1/connector/sessions", "connectorSessions", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_sessions_handler, connector::add_connector_sessions_schemas, connector::describe_connector_sessions},
      {"POST", "/agent/v1/connector/sessions/{id}", "connectorSessionResult", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_session_result_handler, connector::add_connector_session_result_schemas, connector::describe_connector_session_result},
  };
  // clang-format on
  return routes;
}

}  // namespace td::api::agent::connector
