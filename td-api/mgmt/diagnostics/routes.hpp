#pragma once
// The diagnostics bundles of an Elastic Agent, in the management app:
//
//   GET    /api/v1/agents/{id}/diagnostics                     listAgentDiagnostics
//   GET    /api/v1/agents/{id}/diagnostics/{action_id}/bundle  downloadAgentDiagnostics
//   DELETE /api/v1/agents/{id}/diagnostics/{action_id}         deleteAgentDiagnostics
//
// A bundle holds the agent's policy with its secret values: a download is
// recorded as a delivery of every secret version the bundle names, and in
// the audit log, once the whole archive has been read and opened.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt::diagnostics {

http::Router diagnostics_routes(std::shared_ptr<state::AppState> state);

// The Content-Disposition value of a download: the name quoted with `"`
// and `\` escaped, or as `filename*=UTF-8''<percent-encoded>` when it is
// not ASCII; none for a name with control characters (the download goes
// ahead without the header).
std::optional<std::string> attachment_disposition(std::string_view file_name);

}  // namespace td::api::mgmt::diagnostics
