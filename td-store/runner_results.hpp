#pragma once
// Lookups of the results intake: who started a manual monitor run, and the
// tenant's own object quota. Both run on the caller's tenant transaction.

#include <optional>

#include <boost/json/value.hpp>

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"

namespace td::store {

// The creator of the exploration session holding the `run` request of that
// id addressed to this runner; none when there is no such request.
StoreResult<std::optional<Uuid>> select_manual_run_requester(Tx& tx, const Uuid& tenant,
                                                             const Uuid& runner,
                                                             const Uuid& request_id);

// The tenant's `limits` object as stored (an empty object when it has none).
StoreResult<boost::json::value> select_tenant_limits(Tx& tx, const Uuid& tenant);

}  // namespace td::store
