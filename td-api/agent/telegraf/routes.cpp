/*
 * Lists the Telegraf endpoints in one table, each entry tying a method and path to its operation
 * name, tag, accepted credentials, handler factory, schema collector and description. Callers get
 * a view of the table and not a copy.
 */
#include "td-api/agent/telegraf/routes.hpp"

#include <vector>

#include "td-api/agent/telegraf/config.hpp"
#include "td-api/agent/telegraf/describe.hpp"
#include "td-api/agent/telegraf/enroll.hpp"
#include "td-api/agent/telegraf/heartbeat.hpp"
#include "td-api/agent/telegraf/secrets.hpp"
#include "td-api/agent/telegraf/tap.hpp"
#include "td-api/agent/telegraf/telemetry.hpp"

namespace td::api::agent::telegraf {

// The table is a function-local static, built on the first call and kept until the program exits,
// so the returned span stays valid after the call. In the credentials column each inner list is
// one accepted combination: {agent_bearer}, {agent_bearer, agent_mtls} takes the bearer alone or
// with a client certificate. The certificate is listed only beside a bearer, and not at all for
// the configuration routes. Entries are positional, so an endpoint without a schema collector
// still needs its {} placeholder, as the HEAD and tap state routes show.
std::span<const AgentRoute> telegraf_routes() {
  using namespace credential;
  // clang-format off
  static const std::vector<AgentRoute> routes = {
      {"POST", "/agent/v1/telegraf/enroll", "telegrafEnroll", "agent-telegraf", {{enrollment_bearer}, {enrollment_bearer, agent_mtls}}, telegraf::telegraf_enroll_handler, telegraf::collect_enroll_schemas, telegraf::describe_telegraf_enroll},
      {"GET", "/agent/v1/telegraf/config", "telegrafGetConfig", "agent-telegraf", {{agent_bearer}, {enrollment_bearer}}, telegraf::telegraf_get_config_handler, telegraf::collect_get_config_schemas, telegraf::describe_telegraf_get_config},
      {"HEAD", "/agent/v1/telegraf/config", "telegrafHeadConfig", "agent-telegraf", {{agent_bearer}, {enrollment_bearer}}, telegraf::telegraf_head_config_handler, {}, telegraf::describe_telegraf_head_config},
      {"POST", "/agent/v1/telegraf/heartbeat", "telegrafHeartbeat", "agent-telegraf", {{agent_bearer}, {agent_bearer, agent_mtls}, {enrollment_bearer}}, telegraf::telegraf_heartbeat_handler, telegraf::collect_heartbeat_schemas, telegraf::describe_telegraf_heartbeat},
      {"POST", "/agent/v1/telegraf/telemetry", "telegrafTelemetry", "agent-telegraf", {{agent_bearer}, {agent_bearer, agent_mtls}}, telegraf_telemetry_handler, telegraf::collect_telemetry_schemas, telegraf::describe_telegraf_telemetry},
      {"GET", "/agent/v1/telegraf/secrets", "telegrafSecrets", "agent-telegraf", {{agent_bearer}, {agent_bearer, agent_mtls}}, telegraf::telegraf_secrets_handler, telegraf::collect_secrets_schemas, telegraf::describe_telegraf_secrets},
      {"GET", "/agent/v1/telegraf/tap/state", "telegrafTapState", "agent-telegraf", {{telegraf_bearer}, {telegraf_bearer, agent_mtls}}, telegraf::telegraf_tap_state_handler, {}, telegraf::describe_telegraf_tap_state},
      {"POST", "/agent/v1/telegraf/tap", "telegrafTapMetrics", "agent-telegraf", {{telegraf_bearer}, {telegraf_bearer, agent_mtls}}, telegraf::telegraf_tap_handler, telegraf::collect_tap_metrics_schemas, telegraf::describe_telegraf_tap_metrics},
  };
  // clang-format on
  return routes;
}

}  // namespace td::api::agent::telegraf
