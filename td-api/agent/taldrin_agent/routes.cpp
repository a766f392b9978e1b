/*
 * Lists the agent's endpoints in one table, where each row ties a method and path to its accepted
 * credentials, its handler and the functions that describe it. Enrollment takes the enrollment
 * bearer, and the other rows take the agent's own bearer. Each row also lists its bearer together
 * with `agent_mtls` as a second alternative. Handlers and descriptions sit side by side, so a new
 * endpoint needs both in its row.
 */
#include "td-api/agent/taldrin_agent/routes.hpp"

#include <vector>

#include "td-api/agent/taldrin_agent/describe.hpp"
#include "td-api/agent/taldrin_agent/handlers.hpp"

namespace td::api::agent::taldrin_agent {

// The table is a function-local static, built once on the first call, with concurrent first calls
// made to wait by the language. The returned span does not own the rows: with a plain local vector
// it would dangle as soon as the function returned.
std::span<const AgentRoute> taldrin_agent_routes() {
  using namespace credential;
  // clang-format off
  static const std::vector<AgentRoute> routes = {
      {"POST", "/agent/v1/taldrin-agent/enroll", "taldrinAgentEnroll", "agent-taldrin-agent", {{enrollment_bearer}, {enrollment_bearer, agent_mtls}}, taldrin_agent_enroll_handler, add_enroll_schemas, describe_enroll},
      {"GET", "/agent/v1/taldrin-agent/config", "taldrinAgentGetConfig", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}, taldrin_agent_config_handler, add_config_schemas, describe_get_config},
      {"POST", "/agent/v1/taldrin-agent/checkin", "taldrinAgentCheckin", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}, taldrin_agent_checkin_handler, add_checkin_schemas, describe_checkin},
      {"POST", "/agent/v1/taldrin-agent/results", "taldrinAgentPostResults", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}, taldrin_agent_results_handler, add_results_schemas, describe_results},
      {"POST", "/agent/v1/taldrin-agent/explore/poll", "taldrinAgentExplorePoll", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}, taldrin_agent_explore_poll_handler, add_explore_poll_schemas, describe_explore_poll},
      {"POST", "/agent/v1/taldrin-agent/cases/poll", "taldrinAgentCasePoll", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}, taldrin_agent_case_poll_handler, add_case_poll_schemas, describe_case_poll},
      {"POST", "/agent/v1/taldrin-agent/unpair", "taldrinAgentUnpair", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}, taldrin_agent_unpair_handler, add_unpair_schemas, describe_unpair},
      {"POST", "/agent/v1/taldrin-agent/explore/answers", "taldrinAgentExploreAnswer", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}, taldrin_agent_explore_answer_handler, add_explore_answer_schemas, describe_explore_answer},
      {"POST", "/agent/v1/taldrin-agent/live/{view}", "taldrinAgentLivePost", "agent-taldrin-agent", {{taldrin_agent_bearer}, {taldrin_agent_bearer, agent_mtls}}, taldrin_agent_live_post_handler, add_live_post_schemas, describe_live_post},
  };
  // clang-format on
  return routes;
}

}  // namespace td::api::agent::taldrin_agent
