/*
 * Ties each Logstash endpoint's method and path to its operation name, accepted credentials,
 * handler factory, schema collector and description. Enrollment lists the enrollment bearer, while
 * heartbeat and tap list the Logstash bearer, both with or without agent_mtls. The pipeline route
 * lists no credential, as its path has a token segment.
 */
#include "td-api/agent/logstash/routes.hpp"

#include <vector>

#include "td-api/agent/config_routes.hpp"
#include "td-api/agent/logstash/describe.hpp"
#include "td-api/agent/logstash/handlers.hpp"

namespace td::api::agent::logstash {

// The table is built on the first call and lives until the program ends, which keeps the returned
// span valid. It must stay static: a span over a local vector would dangle.
std::span<const AgentRoute> logstash_routes() {
  using namespace credential;
  // clang-format off
  static const std::vector<AgentRoute> routes = {
      {"POST", "/agent/v1/logstash/enroll", "logstashEnroll", "agent-logstash", {{enrollment_bearer}, {enrollment_bearer, agent_mtls}}, logstash::logstash_enroll_handler, logstash::add_logstash_enroll_schemas, logstash::describe_logstash_enroll},
      {"GET", "/agent/v1/logstash/{token}/pipeline.conf", "logstashGetConfig", "agent-logstash", {}, logstash_pipeline_handler, logstash::add_logstash_get_config_schemas, logstash::describe_logstash_get_config},
      {"POST", "/agent/v1/logstash/heartbeat", "logstashHeartbeat", "agent-logstash", {{logstash_bearer}, {logstash_bearer, agent_mtls}}, logstash::logstash_heartbeat_handler, logstash::add_logstash_heartbeat_schemas, logstash::describe_logstash_heartbeat},
      {"GET", "/agent/v1/logstash/tap/state", "logstashTapState", "agent-logstash", {{logstash_bearer}, {logstash_bearer, agent_mtls}}, logstash::logstash_tap_state_handler, logstash::add_logstash_tap_state_schemas, logstash::describe_logstash_tap_state},
      {"POST", "/agent/v1/logstash/tap/events", "logstashTapEvents", "agent-logstash", {{logstash_bearer}, {logstash_bearer, agent_mtls}}, logstash::logstash_tap_events_handler, logstash::add_logstash_tap_events_schemas, logstash::describe_logstash_tap_events},
  };
  // clang-format on
  return routes;
}

}  // namespace td::api::agent::logstash
