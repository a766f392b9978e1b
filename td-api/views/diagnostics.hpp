#pragma once
// An agent's diagnostics requests with the bundle uploaded for each, newest
// request first; not paged. Only requests among the agent's newest
// actions are listed. The caller has loaded the agent for the principal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/error.hpp"
#include "td-core/api/diagnostics.hpp"
#include "td-core/api/page.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::views {

inline constexpr std::string_view kRequestDiagnostics = "REQUEST_DIAGNOSTICS";
// How many of the agent's newest actions are looked at.
inline constexpr std::int64_t kDiagnosticsActionWindow = 500;

// The actions whose type is exactly REQUEST_DIAGNOSTICS, in their order.
std::vector<store::AgentAction> keep_diagnostics_requests(std::vector<store::AgentAction> actions);

td::Result<core::api::ItemList<api::DiagnosticsBundle>, ApiError> list_agent_diagnostics_view(
    store::Tx& tx, const core::Uuid& tenant_id, const core::Uuid& agent_id);

}  // namespace td::api::views
