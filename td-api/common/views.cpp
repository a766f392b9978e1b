/*
 * Turns a login error code into a redirect, and derives the drain view and the configuration
 * revisions from a stored agent, where an absent field gives an empty result and not an error.
 */
#include "td-api/common/views.hpp"

#include "td-api/common/conditional.hpp"

namespace td::api::common {

http::Response login_error_redirect(LoginErrorCode code) {
  http::Response response;
  std::string location = "/login?error=";
  location += core::enum_text(code);
  // Checked before anything is set, so a refused value leaves a bare 500 with no location header.
  if (!is_valid_header_value(location)) {
    response.status = 500;
    return response;
  }
  response.status = 302;
  response.headers.set("location", std::move(location));
  return response;
}

std::optional<AgentDrainState> build_agent_drain_view(const store::AgentInstance& agent,
                                                      std::int64_t holds) {
  if (!agent.drained_at) return std::nullopt;
  // A single hold is enough for draining; zero or less counts as drained.
  return AgentDrainState{.state = holds > 0 ? DrainState::draining : DrainState::drained,
                         .since = *agent.drained_at,
                         .reason = agent.drain_reason,
                         .holds = holds};
}

std::optional<std::int64_t> served_config_revision(const store::AgentInstance& agent) {
  // Only absent artifacts stop here. Two that are present but empty go on and compare equal.
  if (!agent.desired_revision_id || !agent.desired_artifact || !agent.served_artifact)
    return std::nullopt;
  if (*agent.desired_artifact != *agent.served_artifact) return std::nullopt;
  return agent.desired_revision_id;
}

std::optional<std::int64_t> config_revision(const store::AgentInstance& agent, ConfigWhich which) {
  switch (which) {
    case ConfigWhich::desired: return agent.desired_revision_id;
    case ConfigWhich::served: return served_config_revision(agent);
    case ConfigWhich::applied: return agent.applied_revision_id;
  }
  // Reached only by a value outside the three enumerators.
  return std::nullopt;
}

}  // namespace td::api::common
