/*
 * Moves one agent row to out_of_sync with a single conditional update and hands back the sync
 * value it had before, so a caller can tell a real change from a repeated report.
 */
#include "td-store/agents_reload.hpp"

namespace td::store {

StoreResult<ReloadFailureMark> mark_agent_reload_failed(Tx& tx, const Uuid& tenant,
                                                        const Uuid& agent) {
  // The locked copy shows the row as it was before the update (see
  // set_agent_sync_state); the plan is judged on it.
  auto row = tx.query_opt(
      "WITH old AS (SELECT id, sync FROM agent_instance WHERE tenant_id = $1 AND id = $2 "
      "AND desired_artifact IS NOT NULL "
      "AND desired_artifact IS DISTINCT FROM applied_artifact AND sync <> 'render_error' "
      "AND (sync <> 'out_of_sync' OR sync_reason IS DISTINCT FROM 'reload_failed') FOR UPDATE) "
      "UPDATE agent_instance a SET sync = 'out_of_sync'::agent_sync, "
      "sync_reason = 'reload_failed' "
      "FROM old WHERE old.id = a.id AND a.tenant_id = $1 AND a.id = $2 "
      "RETURNING old.sync::text AS previous",
      tenant, agent);
  if (!row) return store_fail(std::move(row.error()));
  ReloadFailureMark mark;
  // No row means the filter rejected the agent: unknown id, nothing desired, desired already
  // applied, a render error, or already marked. That counts as success, with previous_sync left
  // empty.
  if (!*row) return mark;
  auto previous = (*row)->get<std::optional<core::Sync>>("previous");
  if (!previous) return store_fail(std::move(previous.error()));
  mark.previous_sync = *previous;
  return mark;
}

}  // namespace td::store
