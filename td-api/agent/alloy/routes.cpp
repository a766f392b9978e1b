/*
 * Builds the table of the six POST endpoints an Alloy uses on the agent listener: enrollment,
 * three remote-configuration calls, the heartbeat and the tap records. A row ties a path to its
 * operation name, its accepted credentials, its handler and the two functions that contribute
 * schemas and describe the operation. Enrollment takes the enrollment bearer, and the other five
 * rows take the Alloy bearer.
 */
#include "td-api/agent/alloy/routes.hpp"

#include <vector>

#include "td-api/agent/alloy/describe.hpp"
#include "td-api/agent/alloy/handlers.hpp"

namespace td::api::agent::alloy {

// The table is a function-local static, built once on the first call, so the returned span stays
// valid after the call. Each row lists two credential sets: the bearer alone, and the bearer
// together with agent_mtls.
std::span<const AgentRoute> alloy_routes() {
  using namespace credential;
  // clang-format off
  static const std::vector<AgentRoute> routes = {
      {"POST", "/agent/v1/alloy/enroll", "alloyEnroll", "agent-alloy", {{enrollment_bearer}, {enrollment_bearer, agent_mtls}}, alloy::alloy_enroll_handler, alloy::add_alloy_enroll_schemas, alloy::describe_alloy_enroll_operation},
      {"POST", "/agent/v1/alloy/collector.v1.CollectorService/RegisterCollector", "alloyRegisterCollector", "agent-alloy", {{alloy_bearer}, {alloy_bearer, agent_mtls}}, alloy::register_collector_handler, alloy::add_alloy_service_schemas, alloy::describe_alloy_register_collector_operation},
      {"POST", "/agent/v1/alloy/collector.v1.CollectorService/GetConfig", "alloyGetConfig", "agent-alloy", {{alloy_bearer}, {alloy_bearer, agent_mtls}}, alloy::get_config_handler, alloy::add_alloy_service_schemas, alloy::describe_alloy_get_config_operation},
      {"POST", "/agent/v1/alloy/collector.v1.CollectorService/UnregisterCollector", "alloyUnregisterCollector", "agent-alloy", {{alloy_bearer}, {alloy_bearer, agent_mtls}}, alloy::unregister_collector_handler, alloy::add_alloy_service_schemas, alloy::describe_alloy_unregister_collector_operation},
      {"POST", "/agent/v1/alloy/heartbeat", "alloyHeartbeat", "agent-alloy", {{alloy_bearer}, {alloy_bearer, agent_mtls}}, alloy::alloy_heartbeat_handler, alloy::add_alloy_heartbeat_schemas, alloy::describe_alloy_heartbeat_operation},
      {"POST", "/agent/v1/alloy/tap/{session}/v1/{signal}", "alloyTapRecords", "agent-alloy", {{alloy_bearer}, {alloy_bearer, agent_mtls}}, alloy::alloy_tap_handler, alloy::add_alloy_tap_schemas, alloy::describe_alloy_tap_records_operation},
  };
  // clang-format on
  return routes;
}

}  // namespace td::api::agent::alloy
