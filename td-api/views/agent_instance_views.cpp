// The views of a page of agent rows: the context they share, loaded once.

#include <unordered_map>
#include <utility>

#include "td-api/error_map.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/revisions.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/runner_load.hpp"

namespace td::api::views {

// The rows are walked twice, first to collect ids for the batched queries and then to fill the
// context, and records are built only once that context is complete. The result keeps the order of
// `rows`. The first load that fails ends the call with its error, so no partial page is returned.
td::Result<std::vector<api::AgentInstance>, ApiError> load_agent_instance_views(
    store::Tx& tx, const auth::TenantAuth& auth, const std::vector<store::AgentPageRow>& rows) {
  std::vector<api::AgentInstance> out;
  // An empty page is answered before any statement runs.
  if (rows.empty()) return out;
  const core::Uuid& tenant = auth.tenant_id();
  AgentViewContext context;

  auto window = load_silent_window(tx, tenant);
  if (!window) return std::unexpected(std::move(window.error()));
  context.retention = std::move(*window);

  // What decides the agents' revisions: releases and pins are few; the
  // rollouts are read for these agents only.
  render::RevisionLookup lookup;
  auto releases = store::list_releases(tx, tenant);
  if (!releases) return std::unexpected(convert_db_error_to_api_error(releases.error()));
  // Keyed by agent kind, so if two releases name the same kind the later one in the list wins.
  for (const auto& release : *releases) lookup.releases[release.agent_kind] = release.revision_id;
  auto pins = store::list_active_pins(tx, tenant);
  if (!pins) return std::unexpected(convert_db_error_to_api_error(pins.error()));
  lookup.pins = std::move(*pins);
  std::vector<core::Uuid> ids;
  std::vector<core::Uuid> drained;
  ids.reserve(rows.size());
  for (const auto& row : rows) {
    ids.push_back(row.agent.id);
    if (row.agent.drained_at) drained.push_back(row.agent.id);
  }
  auto targets = store::list_agent_rollout_targets(tx, tenant, ids);
  if (!targets) return std::unexpected(convert_db_error_to_api_error(targets.error()));
  std::unordered_map<core::Uuid, core::Uuid> rollout_of;
  for (const auto& target : *targets) {
    lookup.rollout_assignments[target.agent_instance_id] = target.to_revision_id;
    // The lookup carries only the target revision, so the rollout's id is kept beside it for the
    // next loop.
    rollout_of[target.agent_instance_id] = target.rollout_id;
  }

  std::vector<core::Labels> labels;
  labels.reserve(rows.size());
  for (const auto& row : rows) {
    context.hosts[row.agent.host_id] = row.host_name;
    context.availabilities[row.agent.host_id] = row.host_availability;
    // `labels[i]` belongs to `rows[i]`; the last loop relies on this, so no row may be skipped
    // here.
    labels.push_back(render::labels_from_json(row.host_labels));
    const auto resolved =
        render::resolve_agent_revision(lookup, row.agent.id, row.agent.kind, labels.back());
    if (resolved.pin_id) context.pins[row.agent.id] = *resolved.pin_id;
    // Being a rollout target is not enough: an agent whose revision is decided by another source
    // gets no rollout id. The baseline health stays unset in these views.
    if (resolved.source == render::RevisionSource::rollout) {
      if (auto it = rollout_of.find(row.agent.id); it != rollout_of.end())
        context.rollouts[row.agent.id] = AgentRolloutEntry{it->second, std::nullopt};
    }
  }

  // The builder reads holds only for drained agents, so a page without any skips the query.
  if (!drained.empty()) {
    auto holds = store::count_open_cases_per_runner(tx, tenant, drained);
    if (!holds) return std::unexpected(convert_db_error_to_api_error(holds.error()));
    for (const auto& [id, count] : *holds) context.holds[id] = count;
  }
  // Taken once, so that all rows are judged online or not against the same instant.
  context.now = core::now();

  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.push_back(build_agent_instance_record(rows[i].agent, context));
    out.back().labels.insert(labels[i].begin(), labels[i].end());
  }
  return out;
}

}  // namespace td::api::views
