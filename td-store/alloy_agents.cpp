/*
 * Merges members into the alloy object of an instance's facts with a single UPDATE that computes
 * the new value from the row itself, so no separate read can go stale before the write.
 */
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
  // With alloy {"a":1,"b":2}, removing a and setting b to 3 gives {"b":3}. Removal comes first, so
  // a key named in both lists ends up set.
  const std::string sql = "UPDATE agent_instance a SET facts = " + std::string(merged) +
                          " WHERE a.tenant_id = $1 AND a.id = $2 AND a.facts IS DISTINCT FROM " +
                          std::string(merged);
  auto n = tx.execute(sql, tenant, agent, patch, remove);
  // The row count is dropped, so an unchanged value and an unknown agent both count as success.
  if (!n) return store_fail(std::move(n.error()));
  return {};
}

}  // namespace td::store
