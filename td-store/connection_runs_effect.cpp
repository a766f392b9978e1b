/*
 * Reads the tenant's host labels under the given keys in one query; an empty key list matches no
 * row.
 */
#include "td-store/connection_runs_effect.hpp"

namespace td::store {

StoreResult<std::vector<HostLabelRecord>> list_host_labels_of_keys(
    Tx& tx, const Uuid& tenant_id, const std::vector<std::string>& keys) {
  return query_rows<HostLabelRecord>(tx, "FROM host_label WHERE tenant_id = $1 AND key = ANY($2)",
                                     tenant_id, keys);
}

}  // namespace td::store
