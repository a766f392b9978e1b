#include "td-store/vector_agents.hpp"

#include "td-core/unicode.hpp"
#include "td-store/inventory.hpp"
#include "td-store/pg/pg_json.hpp"

namespace td::store {

namespace {

// The facts merge (written only when it changes them or a sighting is
// recorded) and the host's respelling (only when the name differs in letter
// case alone, its "host.name" label following) as sub-statements of one
// statement. The agent's row is locked first and the host found through it,
// so the host is locked second, as every writer of both locks them: a
// transaction that holds the agent and refreshes its host's labels is not
// waiting on this one in a circle.
constexpr std::string_view MERGE_FACTS_SQL =
    "WITH locked AS MATERIALIZED (SELECT a.id, a.host_id FROM agent_instance a "
    "WHERE a.tenant_id = $1 AND a.id = $2 FOR NO KEY UPDATE), "
    "merged AS ("
    "UPDATE agent_instance a SET facts = (CASE WHEN jsonb_typeof(a.facts) = 'object' "
    "THEN a.facts ELSE '{}'::jsonb END) || $3, "
    "last_seen_at = GREATEST(a.last_seen_at, $5::timestamptz), "
    "last_source_ip = COALESCE($6::inet, a.last_source_ip) "
    "WHERE a.tenant_id = $1 AND a.id = $2 AND ($5::timestamptz IS NOT NULL OR a.facts IS "
    "DISTINCT FROM (CASE WHEN jsonb_typeof(a.facts) = 'object' THEN a.facts ELSE '{}'::jsonb "
    "END) || $3) "
    "RETURNING a.id) "
    "UPDATE host h SET name = $4, labels = h.labels || jsonb_build_object('host.name', $4::text), "
    "updated_at = now() FROM locked l "
    "WHERE h.tenant_id = $1 AND h.id = l.host_id "
    "AND lower(h.name) = lower($4) AND h.name <> $4";

std::vector<Param> merge_params(const Uuid& tenant, const Uuid& agent,
                                const boost::json::object& members, const Sighting& seen) {
  std::optional<std::string> name;
  if (const auto* reported = members.if_contains("hostname"); reported && reported->is_string())
    name = std::string(core::trim_white_space(reported->get_string()));
  return {Param(tenant),
          Param(agent),
          Param(boost::json::value(members)),
          Param(name),
          Param(std::optional<Timestamp>(seen.at)),
          Param(seen.source)};
}

}  // namespace

StoreResult<void> merge_reported_facts_at_commit(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                                 const boost::json::object& members,
                                                 const Sighting& seen) {
  tx.run_at_commit(std::string(MERGE_FACTS_SQL), merge_params(tenant, agent, members, seen));
  return {};
}

StoreResult<void> notify_agent_actions(Tx& tx, const Uuid& id) {
  auto sent = tx.execute("SELECT pg_notify('agent_actions', $1)", id.to_string());
  if (!sent) return store_fail(std::move(sent.error()));
  return {};
}

}  // namespace td::store
