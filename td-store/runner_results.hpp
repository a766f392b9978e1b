#pragma once
// A lookup of the results intake: the tenant's own object quota, on the
// caller's tenant transaction.

#include <optional>

#include <boost/json/value.hpp>

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"

namespace td::store {

// The tenant's `limits` object as stored (an empty object when it has none).
StoreResult<boost::json::value> select_tenant_limits(Tx& tx, const Uuid& tenant);

}  // namespace td::store
