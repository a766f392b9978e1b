#include "td-store/alloy_agents.hpp"

#include "td-store/pg/pg_json.hpp"

namespace td::store {

StoreResult<void> merge_alloy_facts(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                    const boost::json::object& set,
                                    const std::vector<std::string>& remove) {
  const boost::json::value patch(set);
  // One expression for the new value, compared before it is written.
  constexpr std::string_view merged =
      "jsonb_set(CASE WHEN jsonb_typeof(a.facts) = 'object' THEN a.facts ELSE '{}'::jsonb END, "
      "'{alloy}', (CASE WHEN jsonb_typeof(a.facts -> 'alloy') = 'object' THEN a.facts -> 'alloy' "
      "ELSE '{}'::jsonb END - $4::text[]) || $3::jsonb)";
  const std::string sql = "UPDATE agent_instance a SET facts = " + std::string(merged) +
                          " WHERE a.tenant_id = $1 AND a.id = $2 AND a.facts IS DISTINCT FROM " +
                          std::string(merged);
  auto n = tx.execute(sql, tenant, agent, patch, remove);
  if (!n) return store_fail(std::move(n.error()));
  return {};
}

StoreResult<std::optional<std::string>> mark_agent_reload_failed(Tx& tx, const Uuid& tenant,
                                                                 const Uuid& agent) {
  // The locked copy shows the row as it was before the update.
  auto row = tx.query_opt(
      "WITH old AS (SELECT id, sync FROM agent_instance WHERE tenant_id = $1 AND id = $2 "
      "FOR UPDATE) "
      "UPDATE agent_instance a SET sync = 'out_of_sync', sync_reason = 'reload_failed' "
      "FROM old WHERE old.id = a.id AND a.tenant_id = $1 AND a.id = $2 "
      "AND a.desired_artifact IS NOT NULL "
      "AND a.desired_artifact IS DISTINCT FROM a.applied_artifact "
      "AND a.sync <> 'render_error' "
      "AND NOT (a.sync = 'out_of_sync' AND a.sync_reason IS NOT DISTINCT FROM 'reload_failed') "
      "RETURNING old.sync::text AS previous",
      tenant, agent);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto previous = (*row)->get<std::string>("previous");
  if (!previous) return store_fail(std::move(previous.error()));
  return std::optional<std::string>(std::move(*previous));
}

}  // namespace td::store
