/*
 * Fetches one tenant's limits in a single query, where the coalesce covers both a missing row and
 * an SQL NULL.
 */
#include "td-store/runner_results.hpp"

#include "td-store/pg/pg_json.hpp"

namespace td::store {

StoreResult<boost::json::value> select_tenant_limits(Tx& tx, const Uuid& tenant) {
  return tx.query_value<boost::json::value>(
      "SELECT coalesce((SELECT limits FROM tenant WHERE id = $1), '{}'::jsonb)", tenant);
}

}  // namespace td::store
