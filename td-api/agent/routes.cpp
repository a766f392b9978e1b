#include "td-api/agent/routes.hpp"

#include <string>

#include "td-api/agent/alloy/describe.hpp"
#include "td-api/agent/alloy/handlers.hpp"
#include "td-api/agent/config_routes.hpp"
#include "td-api/agent/connector/describe.hpp"
#include "td-api/agent/connector/handlers.hpp"
#include "td-api/agent/fleet/describe.hpp"
#include "td-api/agent/fleet/handlers.hpp"
#include "td-api/agent/logstash/describe.hpp"
#include "td-api/agent/logstash/handlers.hpp"
#include "td-api/agent/telegraf/config.hpp"
#include "td-api/agent/telegraf/describe.hpp"
#include "td-api/agent/telegraf/enroll.hpp"
#include "td-api/agent/telegraf/heartbeat.hpp"
#include "td-api/agent/telegraf/secrets.hpp"
#include "td-api/agent/telegraf/tap.hpp"
#include "td-api/agent/telemetry_routes.hpp"
#include "td-api/agent/uploads.hpp"
#include "td-api/agent/vector/config.hpp"
#include "td-api/agent/vector/describe.hpp"
#include "td-api/agent/vector/handlers.hpp"

namespace td::api::agent {

namespace {

using namespace credential;

std::vector<AgentRoute> make_route_list() {
  // clang-format off
  return {
      {"POST", "/agent/v1/telegraf/enroll", "telegrafEnroll", "agent-telegraf", {{enrollment_bearer}, {enrollment_bearer, agent_mtls}}, telegraf::telegraf_enroll_handler, telegraf::collect_enroll_schemas, telegraf::describe_telegraf_enroll},
      {"GET", "/agent/v1/telegraf/config", "telegrafGetConfig", "agent-telegraf", {{agent_bearer}, {enrollment_bearer}}, telegraf::telegraf_get_config_handler, telegraf::collect_get_config_schemas, telegraf::describe_telegraf_get_config},
      {"HEAD", "/agent/v1/telegraf/config", "telegrafHeadConfig", "agent-telegraf", {{agent_bearer}, {enrollment_bearer}}, telegraf::telegraf_head_config_handler},
      {"POST", "/agent/v1/telegraf/heartbeat", "telegrafHeartbeat", "agent-telegraf", {{agent_bearer}, {agent_bearer, agent_mtls}, {enrollment_bearer}}, telegraf::telegraf_heartbeat_handler, telegraf::collect_heartbeat_schemas, telegraf::describe_telegraf_heartbeat},
      {"POST", "/agent/v1/telegraf/telemetry", "telegrafTelemetry", "agent-telegraf", {{agent_bearer}, {agent_bearer, agent_mtls}}, telegraf_telemetry_handler, telegraf::collect_telemetry_schemas, telegraf::describe_telegraf_telemetry},
      {"GET", "/agent/v1/telegraf/secrets", "telegrafSecrets", "agent-telegraf", {{agent_bearer}, {agent_bearer, agent_mtls}}, telegraf::telegraf_secrets_handler, telegraf::collect_secrets_schemas, telegraf::describe_telegraf_secrets},
      {"GET", "/agent/v1/telegraf/tap/state", "telegrafTapState", "agent-telegraf", {{telegraf_bearer}, {telegraf_bearer, agent_mtls}}, telegraf::telegraf_tap_state_handler, {}, telegraf::describe_telegraf_tap_state},
      {"POST", "/agent/v1/telegraf/tap", "telegrafTapMetrics", "agent-telegraf", {{telegraf_bearer}, {telegraf_bearer, agent_mtls}}, telegraf::telegraf_tap_handler, telegraf::collect_tap_metrics_schemas, telegraf::describe_telegraf_tap_metrics},
      {"POST", "/agent/v1/vector/enroll", "vectorEnroll", "agent-vector", {{enrollment_bearer}, {enrollment_bearer, agent_mtls}}, vector::vector_enroll_handler, vector::add_vector_enroll_schemas, vector::describe_vector_enroll},
      {"GET", "/agent/v1/vector/config", "vectorGetConfig", "agent-vector", {{vector_bearer}, {vector_bearer, agent_mtls}}, vector::vector_config_handler, {}, vector::describe_vector_get_config},
      {"POST", "/agent/v1/vector/tap/{session}", "vectorTapEvents", "agent-vector", {{vector_bearer}, {vector_bearer, agent_mtls}}, vector::vector_tap_handler, {}, vector::describe_vector_tap_events},
      {"POST", "/agent/v1/vector/heartbeat", "vectorHeartbeat", "agent-vector", {{vector_bearer}, {vector_bearer, agent_mtls}}, vector::vector_heartbeat_handler, vector::add_vector_heartbeat_schemas, vector::describe_vector_heartbeat},
      {"POST", "/agent/v1/vector/telemetry", "vectorTelemetry", "agent-vector", {{vector_bearer}, {vector_bearer, agent_mtls}}, vector_telemetry_handler, vector::add_vector_telemetry_schemas, vector::describe_vector_telemetry},
      {"POST", "/agent/v1/logstash/enroll", "logstashEnroll", "agent-logstash", {{enrollment_bearer}, {enrollment_bearer, agent_mtls}}, logstash::logstash_enroll_handler, logstash::add_logstash_enroll_schemas, logstash::describe_logstash_enroll},
      {"GET", "/agent/v1/logstash/{token}/pipeline.conf", "logstashGetConfig", "agent-logstash", {}, logstash_pipeline_handler, logstash::add_logstash_get_config_schemas, logstash::describe_logstash_get_config},
      {"POST", "/agent/v1/logstash/heartbeat", "logstashHeartbeat", "agent-logstash", {{logstash_bearer}, {logstash_bearer, agent_mtls}}, logstash::logstash_heartbeat_handler, logstash::add_logstash_heartbeat_schemas, logstash::describe_logstash_heartbeat},
      {"GET", "/agent/v1/logstash/tap/state", "logstashTapState", "agent-logstash", {{logstash_bearer}, {logstash_bearer, agent_mtls}}, logstash::logstash_tap_state_handler, logstash::add_logstash_tap_state_schemas, logstash::describe_logstash_tap_state},
      {"POST", "/agent/v1/logstash/tap/events", "logstashTapEvents", "agent-logstash", {{logstash_bearer}, {logstash_bearer, agent_mtls}}, logstash::logstash_tap_events_handler, logstash::add_logstash_tap_events_schemas, logstash::describe_logstash_tap_events},
      {"POST", "/agent/v1/alloy/enroll", "alloyEnroll", "agent-alloy", {{enrollment_bearer}, {enrollment_bearer, agent_mtls}}, alloy::alloy_enroll_handler, alloy::add_alloy_enroll_schemas, alloy::describe_alloy_enroll_operation},
      {"POST", "/agent/v1/alloy/collector.v1.CollectorService/RegisterCollector", "alloyRegisterCollector", "agent-alloy", {{alloy_bearer}, {alloy_bearer, agent_mtls}}, alloy::register_collector_handler, alloy::add_alloy_service_schemas, alloy::describe_alloy_register_collector_operation},
      {"POST", "/agent/v1/alloy/collector.v1.CollectorService/GetConfig", "alloyGetConfig", "agent-alloy", {{alloy_bearer}, {alloy_bearer, agent_mtls}}, alloy::get_config_handler, alloy::add_alloy_service_schemas, alloy::describe_alloy_get_config_operation},
      {"POST", "/agent/v1/alloy/collector.v1.CollectorService/UnregisterCollector", "alloyUnregisterCollector", "agent-alloy", {{alloy_bearer}, {alloy_bearer, agent_mtls}}, alloy::unregister_collector_handler, alloy::add_alloy_service_schemas, alloy::describe_alloy_unregister_collector_operation},
      {"POST", "/agent/v1/alloy/heartbeat", "alloyHeartbeat", "agent-alloy", {{alloy_bearer}, {alloy_bearer, agent_mtls}}, alloy::alloy_heartbeat_handler, alloy::add_alloy_heartbeat_schemas, alloy::describe_alloy_heartbeat_operation},
      {"POST", "/agent/v1/alloy/tap/{session}/v1/{signal}", "alloyTapRecords", "agent-alloy", {{alloy_bearer}, {alloy_bearer, agent_mtls}}, alloy::alloy_tap_handler, alloy::add_alloy_tap_schemas, alloy::describe_alloy_tap_records_operation},
      {"POST", "/agent/v1/connector/enroll", "connectorEnroll", "agent-connector", {{enrollment_bearer}, {enrollment_bearer, agent_mtls}}, connector::connector_enroll_handler, connector::add_connector_enroll_schemas, connector::describe_connector_enroll},
      {"POST", "/agent/v1/connector/report", "connectorReport", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_report_handler, connector::add_connector_report_schemas, connector::describe_connector_report},
      {"GET", "/agent/v1/connector/workloads", "connectorWorkloads", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_workloads_handler, connector::add_connector_workloads_schemas, connector::describe_connector_workloads},
      {"POST", "/agent/v1/connector/instances", "connectorEnrollInstance", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_instances_handler, connector::add_connector_instances_schemas, connector::describe_connector_instances},
      {"GET", "/agent/v1/connector/vector/config", "connectorVectorConfig", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_vector_config_handler},
      {"POST", "/agent/v1/connector/vector/heartbeat", "connectorVectorHeartbeat", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_vector_heartbeat_handler},
      {"POST", "/agent/v1/connector/vector/telemetry", "connectorVectorTelemetry", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_telemetry_handler},
      {"GET", "/agent/v1/connector/sessions", "connectorSessions", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_sessions_handler, connector::add_connector_sessions_schemas, connector::describe_connector_sessions},
      {"POST", "/agent/v1/connector/sessions/{id}", "connectorSessionResult", "agent-connector", {{connector_bearer}, {connector_bearer, agent_mtls}}, connector::connector_session_result_handler, connector::add_connector_session_result_schemas, connector::describe_connector_session_result},
      {"POST", "/agent/v1/taldrin-agent/enroll", "taldrinAgentEnroll", "agent-taldrin-agent", {{enrollment_bearer}, {enrollment_bearer, agent_mtls}}},
      {"GET", "/agent/v1/taldrin-agent/config", "taldrinAgentGetConfig", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}},
      {"POST", "/agent/v1/taldrin-agent/checkin", "taldrinAgentCheckin", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}},
      {"POST", "/agent/v1/taldrin-agent/results", "taldrinAgentPostResults", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}},
      {"POST", "/agent/v1/taldrin-agent/explore/poll", "taldrinAgentExplorePoll", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}},
      {"POST", "/agent/v1/taldrin-agent/cases/poll", "taldrinAgentCasePoll", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}},
      {"POST", "/agent/v1/taldrin-agent/unpair", "taldrinAgentUnpair", "agent-taldrin-agent", {{taldrin_agent_bearer}}},
      {"POST", "/agent/v1/taldrin-agent/explore/answers", "taldrinAgentExploreAnswer", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}},
      {"POST", "/agent/v1/taldrin-agent/live/{view}", "taldrinAgentLivePost", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}},
      {"GET", "/api/status", "fleetStatus", "agent-fleet", {}, fleet::fleet_status_handler, fleet::add_fleet_status_schemas, fleet::describe_fleet_status},
      {"POST", "/api/fleet/agents/enroll", "fleetEnroll", "agent-fleet", {{fleet_enrollment_api_key}, {fleet_enrollment_api_key, agent_mtls}}, fleet::fleet_enroll_handler, fleet::add_fleet_enroll_schemas, fleet::describe_fleet_enroll},
      {"POST", "/api/fleet/agents/{agent_id}/checkin", "fleetCheckin", "agent-fleet", {{fleet_access_api_key}, {fleet_access_api_key, agent_mtls}}, fleet::fleet_checkin_handler, fleet::add_fleet_checkin_schemas, fleet::describe_fleet_checkin},
      {"POST", "/api/fleet/agents/{agent_id}/acks", "fleetAcks", "agent-fleet", {{fleet_access_api_key}, {fleet_access_api_key, agent_mtls}}, fleet::fleet_acks_handler, fleet::add_fleet_acks_schemas, fleet::describe_fleet_acks},
      {"POST", "/api/fleet/agents/{agent_id}/audit/unenroll", "fleetAuditUnenroll", "agent-fleet", {{fleet_access_api_key}, {fleet_access_api_key, agent_mtls}}, fleet::fleet_unenroll_handler, fleet::add_fleet_audit_unenroll_schemas, fleet::describe_fleet_audit_unenroll},
      {"GET", "/api/agents/upgrades/{version}/pgp-public-key", "fleetUpgradePgpKey", "agent-fleet", {}, fleet::fleet_upgrade_key_handler, nullptr, fleet::describe_fleet_upgrade_key},
      {"POST", "/api/fleet/uploads", "fleetUploadStart", "agent-fleet", {{fleet_access_api_key}, {fleet_access_api_key, agent_mtls}}, upload_start_handler, collect_upload_start_schemas, describe_upload_start},
      {"PUT", "/api/fleet/uploads/{upload_id}/{chunk}", "fleetUploadChunk", "agent-fleet", {{fleet_access_api_key}, {fleet_access_api_key, agent_mtls}}, upload_chunk_handler, collect_upload_chunk_schemas, describe_upload_chunk},
      {"POST", "/api/fleet/uploads/{upload_id}", "fleetUploadFinish", "agent-fleet", {{fleet_access_api_key}, {fleet_access_api_key, agent_mtls}}, upload_finish_handler, collect_upload_finish_schemas, describe_upload_finish},
  };
  // clang-format on
}

}  // namespace

std::span<const AgentRoute> agent_route_list() {
  static const std::vector<AgentRoute> routes = make_route_list();
  return routes;
}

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
  operation.security = std::move(security);
  if (route.describe != nullptr) route.describe(operation);
  return operation;
}

http::Router agent_api_routes(std::span<const AgentRoute> routes,
                              const std::shared_ptr<server::AppState>& state) {
  http::Router router;
  for (const auto& route : routes) {
    if (route.handler == nullptr) continue;
    // The family is the route's one tag, attached as it is registered.
    router.route(route.method, route.path, agent_route_operation(route), route.family,
                 route.schemas, route.handler(state));
  }
  return router;
}

http::Router agent_api_routes(const std::shared_ptr<server::AppState>& state) {
  return agent_api_routes(agent_route_list(), state);
}

}  // namespace td::api::agent
