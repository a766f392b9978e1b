#pragma once
// The agent fleet's routes in the management app, in this order:
//
//   GET /api/v1/agents                   listAgents
//   GET /api/v1/agents/summary           agentSummary
//   GET /api/v1/agents/history           agentHistory
//   GET /api/v1/agents/facets            agentFacets
//   GET /api/v1/agents/{id}              getAgent
//   GET /api/v1/agents/{id}/events       listAgentEvents
//   GET /api/v1/agents/{id}/logs         listAgentLogs
//   GET /api/v1/agents/{id}/components   listAgentComponents
//   GET /api/v1/agents/{id}/config       getAgentConfig
//
// all under the tag "agents". The fixed segments win over `{id}`. The
// diagnostics routes under /api/v1/agents/{id}/diagnostics are their own
// area's.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt::agents {

http::Router register_agent_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::agents
