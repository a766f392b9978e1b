#pragma once
// An agent's diagnostics requests with the bundle uploaded for each, newest
// request first; not paged. Only requests among the agent's newest
// actions are listed. The caller has loaded the agent for the principal.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/error.hpp"
#include "td-core/api/actor_ref.hpp"
#include "td-core/api/page.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::views {

struct DiagnosticsBundle {
  core::Uuid action_id;  // the REQUEST_DIAGNOSTICS action
  std::string state;     // requested, uploading, ready or failed
  std::optional<ActorRef> requested_by;
  core::Timestamp requested_at{};
  std::optional<std::string> file_name;  // none while no bundle exists
  std::optional<std::int64_t> size;
  std::optional<core::Timestamp> completed_at;
  std::optional<std::string> error;  // why the collection or upload failed

  friend bool operator==(const DiagnosticsBundle&, const DiagnosticsBundle&) = default;

  static constexpr auto describe() {
    using core::field;
    return core::record<DiagnosticsBundle>(
        "DiagnosticsBundle", {}, field("action_id", &DiagnosticsBundle::action_id),
        field("state", &DiagnosticsBundle::state),
        field("requested_by", &DiagnosticsBundle::requested_by),
        field("requested_at", &DiagnosticsBundle::requested_at),
        field("file_name", &DiagnosticsBundle::file_name), field("size", &DiagnosticsBundle::size),
        field("completed_at", &DiagnosticsBundle::completed_at),
        field("error", &DiagnosticsBundle::error));
  }
};

inline constexpr std::string_view kRequestDiagnostics = "REQUEST_DIAGNOSTICS";
// How many of the agent's newest actions are looked at.
inline constexpr std::int64_t kDiagnosticsActionWindow = 500;

// The actions whose type is exactly REQUEST_DIAGNOSTICS, in their order.
std::vector<store::AgentAction> keep_diagnostics_requests(std::vector<store::AgentAction> actions);

td::Result<core::api::ItemList<DiagnosticsBundle>, ApiError> list_agent_diagnostics_view(
    store::Tx& tx, const core::Uuid& tenant_id, const core::Uuid& agent_id);

}  // namespace td::api::views
