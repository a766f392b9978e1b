/*
 * Builds an agent's diagnostics list by joining two reads made in one transaction: its newest
 * actions and its uploaded bundles. The requests drive the result, so a bundle whose action is not
 * among them is not shown, and a request without a bundle still is. A failed read ends the call
 * with an error instead of a partial list.
 */
#include "td-api/views/diagnostics.hpp"

#include <algorithm>
#include <unordered_map>

#include "td-api/error_map.hpp"
#include "td-api/views/actors.hpp"
#include "td-core/enum_text.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/diagnostics.hpp"
#include "td-store/views_lists.hpp"

namespace td::api::views {

std::vector<store::AgentAction> keep_diagnostics_requests(std::vector<store::AgentAction> actions) {
  std::erase_if(actions, [](const store::AgentAction& a) { return a.type != kRequestDiagnostics; });
  return actions;
}

td::Result<core::api::ItemList<api::DiagnosticsBundle>, ApiError> list_agent_diagnostics_view(
    store::Tx& tx, const core::Uuid& tenant_id, const core::Uuid& agent_id) {
  // The window counts actions of every type before the filter runs, so 500 newer actions of other
  // types hide an older request.
  auto actions =
      store::list_agent_actions_newest(tx, tenant_id, agent_id, kDiagnosticsActionWindow);
  if (!actions) return std::unexpected(convert_db_error_to_api_error(actions.error()));
  auto requests = keep_diagnostics_requests(std::move(*actions));
  auto bundles = store::list_agent_diagnostics(tx, tenant_id, agent_id);
  if (!bundles) return std::unexpected(convert_db_error_to_api_error(bundles.error()));
  std::vector<core::Uuid> requesters;
  for (const auto& request : requests)
    if (request.created_by) requesters.push_back(*request.created_by);
  auto actors = load_actor_map(tx, requesters);
  if (!actors) return std::unexpected(std::move(actors.error()));

  // At most one bundle per action; should there be more, the newest counts.
  std::unordered_map<core::Uuid, const store::AgentDiagnostics*> by_action;
  // emplace keeps the first entry for an action, so the newest bundle wins only if the rows arrive
  // newest first. The map points into bundles, which must stay unchanged while it is used.
  for (const auto& bundle : *bundles) by_action.emplace(bundle.action_id, &bundle);

  core::api::ItemList<api::DiagnosticsBundle> list;
  list.items.reserve(requests.size());
  for (const auto& request : requests) {
    api::DiagnosticsBundle item{.action_id = request.id,
                                .requested_by = resolve_actor(*actors, request.created_by),
                                .requested_at = request.created_at};
    if (auto found = by_action.find(request.id); found != by_action.end()) {
      const store::AgentDiagnostics& bundle = *found->second;
      // A state this server does not know reads as failed.
      const auto state = core::enum_from_text<DiagnosticsState>(bundle.state);
      item.state = state ? *state : DiagnosticsState::failed;
      item.file_name = bundle.file_name;
      item.size = bundle.size;
      item.completed_at = bundle.completed_at;
      // The bundle's own error takes precedence, and the error from the acknowledgement fills in
      // when it has none.
      item.error = bundle.error ? bundle.error : request.ack_error;
    } else {
      // Without a bundle, only an acknowledgement error tells a failed request from one still
      // waiting.
      item.state = request.ack_error ? DiagnosticsState::failed : DiagnosticsState::requested;
      item.error = request.ack_error;
    }
    list.items.push_back(std::move(item));
  }
  return list;
}

}  // namespace td::api::views
