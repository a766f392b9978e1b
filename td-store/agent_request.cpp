/*
 * Reads a tenant and one of its agent instances in a single batch and decodes each result on its
 * own, so either can be absent without the other.
 */
#include "td-store/agent_request.hpp"

namespace td::store {

StoreResult<TenantAndAgent> find_tenant_and_agent_instance(Tx& tx, const Uuid& tenant_id,
                                                           const Uuid& agent_id) {
  // Static, so the text is built on the first call only.
  static const std::string tenant_sql = select_sql<TenantRecord>("FROM tenant WHERE id = $1");
  const Param tenant_params[] = {tenant_id};
  const Param agent_params[] = {tenant_id, agent_id};
  const Connection::Statement statements[] = {
      {tenant_sql, tenant_params},
      {find_tenant_row_sql<AgentInstance>(), agent_params},
  };
  auto rows = tx.run_batch(statements);
  if (!rows) return store_fail(std::move(rows.error()));
  auto first = [](const Rows& r) {
    return r.empty() ? std::optional<Row>() : std::optional<Row>(r[0]);
  };
  // Results are read in the order of the statements: 0 is the tenant, 1 the agent.
  auto tenant = decode_opt_row<TenantRecord>(first((*rows)[0]));
  if (!tenant) return store_fail(std::move(tenant.error()));
  auto agent = decode_opt_row<AgentInstance>(first((*rows)[1]));
  if (!agent) return store_fail(std::move(agent.error()));
  return TenantAndAgent{std::move(*tenant), std::move(*agent)};
}

}  // namespace td::store
