#include "td-store/vector_agents.hpp"

#include "td-core/unicode.hpp"
#include "td-store/inventory.hpp"

namespace td::store {

namespace {

StoreResult<void> merge_facts(Tx& tx, const Uuid& tenant, const Uuid& agent,
                              const boost::json::object& members, const Sighting* seen) {
  const boost::json::value patch(members);
  std::optional<std::string> name;
  if (const auto* reported = members.if_contains("hostname"); reported && reported->is_string())
    name = std::string(core::trim_white_space(reported->get_string()));
  std::optional<Timestamp> at;
  std::optional<InetAddress> source;
  if (seen) {
    at = seen->at;
    source = seen->source;
  }
  // One round trip on every beat: the facts merge (written only when it
  // changes them or a sighting is recorded) and the host's respelling (only
  // when the name differs in letter case alone) run as sub-statements of
  // one statement.
  auto respelled = tx.query_opt(
      "WITH merged AS ("
      "UPDATE agent_instance a SET facts = (CASE WHEN jsonb_typeof(a.facts) = 'object' "
      "THEN a.facts ELSE '{}'::jsonb END) || $3, "
      "last_seen_at = GREATEST(a.last_seen_at, $5::timestamptz), "
      "last_source_ip = COALESCE($6::inet, a.last_source_ip) "
      "WHERE a.tenant_id = $1 AND a.id = $2 AND ($5::timestamptz IS NOT NULL OR a.facts IS "
      "DISTINCT FROM (CASE WHEN jsonb_typeof(a.facts) = 'object' THEN a.facts ELSE '{}'::jsonb "
      "END) || $3) "
      "RETURNING a.id) "
      "UPDATE host h SET name = $4, updated_at = now() FROM agent_instance a "
      "WHERE a.tenant_id = $1 AND a.id = $2 AND h.tenant_id = $1 AND h.id = a.host_id "
      "AND lower(h.name) = lower($4) AND h.name <> $4 "
      "RETURNING h.id",
      tenant, agent, patch, name, at, source);
  if (!respelled) return store_fail(std::move(respelled.error()));
  if (!*respelled) return {};
  auto host_id = (*respelled)->get<Uuid>(0);
  if (!host_id) return store_fail(std::move(host_id.error()));
  auto labels = refresh_host_labels(tx, tenant, {*host_id});
  if (!labels) return store_fail(std::move(labels.error()));
  return {};
}

}  // namespace

StoreResult<void> merge_reported_facts(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                       const boost::json::object& members) {
  return merge_facts(tx, tenant, agent, members, nullptr);
}

StoreResult<void> merge_reported_facts(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                       const boost::json::object& members, const Sighting& seen) {
  return merge_facts(tx, tenant, agent, members, &seen);
}

StoreResult<void> notify_agent_actions(Tx& tx, const Uuid& id) {
  auto sent = tx.execute("SELECT pg_notify('agent_actions', $1)", id.to_string());
  if (!sent) return store_fail(std::move(sent.error()));
  return {};
}

}  // namespace td::store
