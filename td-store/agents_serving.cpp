/*
 * Gathers what is needed to answer many agents' polls with one batch of three statements: tenants,
 * agents with their credential hashes, and ids of agents with a live tap. The results are then
 * decoded by statement position, and the first failure abandons the whole read.
 */
#include "td-store/agents_serving.hpp"

#include <algorithm>

namespace td::store {

StoreResult<ServingRows> read_serving_rows(Tx& tx, const std::vector<Uuid>& tenant_ids,
                                           const std::vector<Uuid>& agent_ids) {
  ServingRows out;
  if (agent_ids.empty()) return out;
  // Tenant ids repeat once per agent, so a copy is sorted and shortened for the tenant query. The
  // original must keep its order, because unnest pairs it with agent_ids by position: tenants A,
  // B, A with agents 1, 2, 3 give A-1, B-2, A-3.
  std::vector<Uuid> tenants = tenant_ids;
  std::sort(tenants.begin(), tenants.end());
  tenants.erase(std::unique(tenants.begin(), tenants.end()), tenants.end());
  static const std::string tenant_sql = select_sql<TenantRecord>("FROM tenant WHERE id = ANY($1)");
  static const std::string agent_sql =
      "SELECT " + select_list<AgentInstance>() +
      ", a.credential_hash FROM unnest($1::uuid[], $2::uuid[]) AS p(tenant_id, id) "
      "JOIN agent_instance a ON a.tenant_id = p.tenant_id AND a.id = p.id";
  // DISTINCT is needed because one agent may have several live taps, and each would otherwise
  // yield its id again.
  static const std::string busy_sql =
      "SELECT DISTINCT s.agent_instance_id FROM unnest($1::uuid[], $2::uuid[]) AS p(tenant_id, id) "
      "JOIN agent_session s ON s.tenant_id = p.tenant_id AND s.agent_instance_id = p.id "
      "WHERE s.connector_id IS NULL AND ((s.state = 'queued' AND s.expires_at > now()) "
      "OR (s.state = 'running' AND s.ends_at > now()))";
  const Param tenant_params[] = {tenants};
  const Param pair_params[] = {tenant_ids, agent_ids};
  const Connection::Statement statements[] = {
      {tenant_sql, tenant_params},
      {agent_sql, pair_params},
      {busy_sql, pair_params},
  };
  auto rows = tx.run_batch(statements);
  if (!rows) return store_fail(std::move(rows.error()));
  // The indexes 0, 1 and 2 follow the order of the statements array, so reordering one means
  // reordering the other.
  for (const auto& row : (*rows)[0]) {
    auto tenant = decode_row<TenantRecord>(row);
    if (!tenant) return store_fail(std::move(tenant.error()));
    out.tenants.push_back(std::move(*tenant));
  }
  for (const auto& row : (*rows)[1]) {
    auto agent = decode_row<AgentInstance>(row);
    if (!agent) return store_fail(std::move(agent.error()));
    auto hash = row.get<std::optional<Bytes>>("credential_hash");
    if (!hash) return store_fail(std::move(hash.error()));
    out.agents.push_back({std::move(*agent), std::move(*hash)});
  }
  for (const auto& row : (*rows)[2]) {
    auto id = row.get<Uuid>(0);
    if (!id) return store_fail(std::move(id.error()));
    out.tap_busy.push_back(*id);
  }
  return out;
}

}  // namespace td::store
