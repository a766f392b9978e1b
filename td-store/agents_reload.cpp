#include "td-store/agents_reload.hpp"

namespace td::store {

StoreResult<std::optional<core::Sync>> mark_agent_reload_failed(Tx& tx, const Uuid& tenant,
                                                                const Uuid& agent) {
  // The locked copy shows the row as it was before the update (see
  // set_agent_sync_state).
  auto row = tx.query_opt(
      "WITH old AS (SELECT id, sync FROM agent_instance WHERE tenant_id = $1 AND id = $2 "
      "FOR UPDATE) "
      "UPDATE agent_instance a SET sync = 'out_of_sync', sync_reason = 'reload_failed' "
      "FROM old WHERE old.id = a.id AND a.tenant_id = $1 AND a.id = $2 "
      "AND a.desired_artifact IS NOT NULL "
      "AND a.desired_artifact IS DISTINCT FROM a.applied_artifact "
      "AND a.sync <> 'render_error' "
      "AND (a.sync <> 'out_of_sync' OR a.sync_reason IS DISTINCT FROM 'reload_failed') "
      "RETURNING old.sync::text AS previous",
      tenant, agent);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<core::Sync>();
  auto previous = (*row)->get<core::Sync>("previous");
  if (!previous) return store_fail(std::move(previous.error()));
  return std::optional<core::Sync>(*previous);
}

}  // namespace td::store
