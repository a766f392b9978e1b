/*
 * Builds the table that ties each Fleet method and path to its operation name, its credentials,
 * its handler and the functions that describe it. The table is constructed on the first call to
 * fleet_routes, and later calls return a view of the same one. Most rows use handlers from the
 * fleet namespace, while the three upload rows take theirs from the agent's upload code.
 */
#include "td-api/agent/fleet/routes.hpp"

#include <vector>

#include "td-api/agent/fleet/describe.hpp"
#include "td-api/agent/fleet/handlers.hpp"
#include "td-api/agent/uploads.hpp"

namespace td::api::agent::fleet {

// The vector has to be static because the returned span owns nothing and would dangle over a local
// one. C++ makes its first construction safe between threads. The strings of a row are told apart
// by position alone. A row that passes nullptr has no schemas to add.
std::span<const AgentRoute> fleet_routes() {
  using namespace credential;
  // clang-format off
  static const std::vector<AgentRoute> routes = {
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
  return routes;
}

}  // namespace td::api::agent::fleet
