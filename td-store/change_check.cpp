/*
 * Runs one tenant-scoped query and turns each row into a pair of label key and connection id, in
 * key order.
 */
#include "td-store/change_check.hpp"

#include "td-store/pg/rows.hpp"

namespace td::store {

StoreResult<std::vector<std::pair<std::string, Uuid>>> list_tenant_connection_label_keys(
    Tx& tx, const Uuid& tenant_id) {
  return decode_rows<std::pair<std::string, Uuid>>(
      tx.query("SELECT key, connection_id FROM connection_label_key WHERE tenant_id = $1 "
               "ORDER BY key",
               tenant_id),
      [](const Row& row) -> StoreResult<std::pair<std::string, Uuid>> {
        RowReader r(row);
        std::pair<std::string, Uuid> p{r.get<std::string>("key"), r.get<Uuid>("connection_id")};
        // Checked once after both reads, so a failure in either column fails the row.
        if (auto s = r.status(); !s) return store_fail(s.error());
        return p;
      });
}

}  // namespace td::store
