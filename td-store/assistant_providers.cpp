/*
 * Waits until the tenant's advisory lock is held; PostgreSQL releases it when the caller's
 * transaction commits or rolls back.
 */
#include "td-store/assistant_providers.hpp"

namespace td::store {

StoreResult<void> lock_tenant_llm_providers(Tx& tx, const Uuid& tenant_id) {
  auto r = tx.query(
      "SELECT pg_advisory_xact_lock(hashtextextended('llm_provider/' || $1::text, 0))", tenant_id);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

}  // namespace td::store
