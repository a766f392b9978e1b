#pragma once
// What working out a connection run's effect reads besides the hosts,
// teams and agents: the per-source label rows under the connection's keys.
// Runs on the caller's tenant transaction and never commits.

#include <string>
#include <vector>

#include "td-store/inventory.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

template <>
struct RowShape<HostLabelRecord> {
  using T = HostLabelRecord;
  static constexpr auto columns =
      row_columns<T>(col("host_id", &T::host_id), col("source", &T::source).text(),
                     col("key", &T::key), col("value", &T::value));
};

// Every label row of the tenant under one of the keys, every source, in no
// particular order.
StoreResult<std::vector<HostLabelRecord>> list_host_labels_of_keys(
    Tx& tx, const Uuid& tenant_id, const std::vector<std::string>& keys);

}  // namespace td::store
