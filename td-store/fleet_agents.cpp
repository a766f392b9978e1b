/*
 * Stores and reads what agents report, with each statement scoped by tenant and a database error
 * handed back as a failed StoreResult. Components are replaced as a whole, by a delete and one
 * bulk insert. Merging facts can go one step further than the agent's row and pass a reported host
 * name on to respell_host_name.
 */
#include "td-store/fleet_agents.hpp"

#include <boost/json/value.hpp>

#include "td-store/inventory.hpp"
#include "td-store/pg/pg_json.hpp"

namespace td::store {

StoreResult<void> replace_agent_components(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                           const std::vector<AgentComponentRow>& rows) {
  // The delete has to come first: the insert below skips conflicting rows, so an old row left in
  // place would win over its new report.
  auto deleted = tx.execute(
      "DELETE FROM agent_component WHERE tenant_id = $1 AND agent_instance_id = $2", tenant, agent);
  if (!deleted) return store_fail(std::move(deleted.error()));
  if (rows.empty()) return {};
  // One array per column, filled in step so that index i in each belongs to row i. The insert thus
  // needs seven parameters for any number of rows.
  std::vector<std::string> components, units, states;
  std::vector<std::optional<std::string>> types, messages;
  for (const auto& row : rows) {
    components.push_back(row.component_id);
    units.push_back(row.unit_id);
    types.push_back(row.unit_type);
    states.push_back(row.state);
    messages.push_back(row.message);
  }
  // The ordinality feeds rows in vector order, which is what makes DO NOTHING keep the first
  // duplicate: HEALTHY then FAILED for one unit stores HEALTHY.
  auto inserted = tx.execute(
      "INSERT INTO agent_component (tenant_id, agent_instance_id, component_id, unit_id, "
      "unit_type, state, message) "
      "SELECT $1, $2, r.c, r.u, r.t, r.s, r.m "
      "FROM unnest($3::text[], $4::text[], $5::text[], $6::text[], $7::text[]) "
      "WITH ORDINALITY AS r(c, u, t, s, m, n) ORDER BY r.n "
      "ON CONFLICT (agent_instance_id, component_id, unit_id) DO NOTHING",
      tenant, agent, components, units, types, states, messages);
  if (!inserted) return store_fail(std::move(inserted.error()));
  return {};
}

StoreResult<std::vector<ListedAgentComponent>> list_agent_components(Tx& tx, const Uuid& tenant,
                                                                     const Uuid& agent) {
  return query_rows<ListedAgentComponent>(
      tx,
      "FROM agent_component\n"
      "          WHERE tenant_id = $1 AND agent_instance_id = $2 ORDER BY component_id, unit_id",
      tenant, agent);
}

StoreResult<std::optional<AgentAction>> find_policy_change_action(Tx& tx, const Uuid& tenant,
                                                                  const Uuid& agent,
                                                                  std::int64_t policy_seq) {
  return query_opt_row<AgentAction>(
      tx,
      "FROM agent_action WHERE tenant_id = $1 AND agent_instance_id = $2 "
      "AND type = 'POLICY_CHANGE' AND policy_seq = $3 ORDER BY created_at LIMIT 1",
      tenant, agent, policy_seq);
}

StoreResult<void> merge_agent_facts(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                    const boost::json::object& members) {
  const boost::json::value patch(members);
  // The || operator merges top-level keys only: {"a":1,"b":{"x":1}} with {"b":{"y":2}} gives
  // {"a":1,"b":{"y":2}}.
  auto host = tx.query_opt(
      "UPDATE agent_instance a SET facts = (CASE WHEN jsonb_typeof(a.facts) = 'object' "
      "THEN a.facts ELSE '{}'::jsonb END) || $3 "
      "WHERE a.tenant_id = $1 AND a.id = $2 AND a.facts IS DISTINCT FROM "
      "(CASE WHEN jsonb_typeof(a.facts) = 'object' THEN a.facts ELSE '{}'::jsonb END) || $3 "
      "RETURNING a.host_id",
      tenant, agent, patch);
  if (!host) return store_fail(std::move(host.error()));
  // No row means unchanged facts or no such agent; the host name is left alone in both cases.
  if (!*host) return {};
  std::optional<std::string> name;
  if (const auto* reported = members.if_contains("hostname"); reported && reported->is_string()) {
    name = std::string(reported->get_string());
  } else if (const boost::json::value* local = members.if_contains("local_metadata")) {
    // The first path that exists ends the search, whatever its type; /host/name counts only when
    // /host/hostname is absent.
    for (std::string_view pointer : {"/host/hostname", "/host/name"}) {
      boost::system::error_code ec;
      if (const auto* value = local->find_pointer(pointer, ec)) {
        if (const auto* text = value->if_string()) name = std::string(*text);
        break;
      }
    }
  }
  if (!name) return {};
  auto host_id = (*host)->get<Uuid>(0);
  if (!host_id) return store_fail(std::move(host_id.error()));
  return respell_host_name(tx, tenant, *host_id, *name);
}

StoreResult<void> mark_agent_actions_delivered(Tx& tx, const Uuid& tenant,
                                               const std::vector<Uuid>& ids) {
  if (ids.empty()) return {};
  // now() is the transaction's start time, so all ids get one timestamp. An id listed twice still
  // adds one delivery, because ANY matches a row once.
  auto updated = tx.execute(
      "UPDATE agent_action SET delivered_at = now(), delivery_count = delivery_count + 1 "
      "WHERE tenant_id = $1 AND id = ANY($2)",
      tenant, ids);
  if (!updated) return store_fail(std::move(updated.error()));
  return {};
}

}  // namespace td::store
