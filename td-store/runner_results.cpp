#include "td-store/runner_results.hpp"

#include "td-store/pg/pg_json.hpp"

namespace td::store {

StoreResult<std::optional<Uuid>> select_manual_run_requester(Tx& tx, const Uuid& tenant,
                                                             const Uuid& runner,
                                                             const Uuid& request_id) {
  return tx.query_value<std::optional<Uuid>>(
      "SELECT (SELECT s.created_by FROM explore_request r JOIN explore_session s "
      "ON s.tenant_id = r.tenant_id AND s.id = r.session_id "
      "WHERE r.tenant_id = $1 AND r.id = $2 AND r.agent_instance_id = $3 AND r.op = 'run')",
      tenant, request_id, runner);
}

StoreResult<boost::json::value> select_tenant_limits(Tx& tx, const Uuid& tenant) {
  return tx.query_value<boost::json::value>(
      "SELECT coalesce((SELECT limits FROM tenant WHERE id = $1), '{}'::jsonb)", tenant);
}

}  // namespace td::store
