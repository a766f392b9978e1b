#include "td-store/agents_reload.hpp"

namespace td::store {

StoreResult<ReloadFailureMark> mark_agent_reload_failed(Tx& tx, const Uuid& tenant,
                                                        const Uuid& agent,
                                                        const std::optional<Bytes>& failed) {
  // The locked copy shows the row as it was before the update (see
  // set_agent_sync_state); the plan is judged on it.
  auto row = tx.query_opt(
      "WITH old AS (SELECT id, sync, sync_reason, desired_artifact, applied_artifact "
      "FROM agent_instance WHERE tenant_id = $1 AND id = $2 FOR UPDATE), "
      "kept AS (SELECT old.*, CASE WHEN $3::bytea IS NOT NULL AND applied_artifact = $3::bytea "
      "THEN NULL ELSE applied_artifact END AS applied FROM old), "
      "plan AS (SELECT id, sync AS previous, applied, applied_artifact AS was_applied, "
      "applied IS DISTINCT FROM applied_artifact AS clears, "
      "(desired_artifact IS NOT NULL AND desired_artifact IS DISTINCT FROM applied "
      "AND sync <> 'render_error' "
      "AND (sync <> 'out_of_sync' OR sync_reason IS DISTINCT FROM 'reload_failed')) AS moves "
      "FROM kept) "
      "UPDATE agent_instance a SET applied_artifact = p.applied, "
      "applied_revision_id = CASE WHEN p.clears THEN NULL ELSE a.applied_revision_id END, "
      "applied_at = CASE WHEN p.clears THEN NULL ELSE a.applied_at END, "
      "sync = CASE WHEN p.moves THEN 'out_of_sync'::agent_sync ELSE a.sync END, "
      "sync_reason = CASE WHEN p.moves THEN 'reload_failed' ELSE a.sync_reason END "
      "FROM plan p WHERE p.id = a.id AND a.tenant_id = $1 AND a.id = $2 AND (p.moves OR p.clears) "
      "RETURNING CASE WHEN p.moves THEN p.previous::text END AS previous, "
      "CASE WHEN p.clears THEN p.was_applied END AS cleared",
      tenant, agent, failed);
  if (!row) return store_fail(std::move(row.error()));
  ReloadFailureMark mark;
  if (!*row) return mark;
  auto previous = (*row)->get<std::optional<core::Sync>>("previous");
  if (!previous) return store_fail(std::move(previous.error()));
  auto cleared = (*row)->get<std::optional<Bytes>>("cleared");
  if (!cleared) return store_fail(std::move(cleared.error()));
  mark.previous_sync = *previous;
  mark.cleared_applied = std::move(*cleared);
  return mark;
}

}  // namespace td::store
