#include "td-store/vector_agents.hpp"

#include "td-store/fleet_agents.hpp"
#include "td-store/inventory.hpp"

namespace td::store {

StoreResult<void> merge_reported_facts(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                       const boost::json::object& members) {
  if (auto merged = merge_agent_facts(tx, tenant, agent, members); !merged) return merged;
  const auto* name = members.if_contains("hostname");
  if (name == nullptr || !name->is_string()) return {};
  auto host = tx.query_opt("SELECT host_id FROM agent_instance WHERE tenant_id = $1 AND id = $2",
                           tenant, agent);
  if (!host) return store_fail(std::move(host.error()));
  if (!*host) return {};
  auto host_id = (*host)->get<Uuid>(0);
  if (!host_id) return store_fail(std::move(host_id.error()));
  return respell_host_name(tx, tenant, *host_id, std::string(name->get_string()));
}

StoreResult<void> notify_agent_actions(Tx& tx, const Uuid& id) {
  auto sent = tx.execute("SELECT pg_notify('agent_actions', $1)", id.to_string());
  if (!sent) return store_fail(std::move(sent.error()));
  return {};
}

}  // namespace td::store
