#pragma once
// The tenant-scoped transaction a tenant handler does all its database
// work in. Opening it checks the caller again inside it: still an enabled
// member, with the teams and bindings it holds now (they replace those in
// the context), and, for a gated route, still granted the route's action.
// The handler commits it (itself or through the audit append); dropping it
// rolls back.

#include <boost/asio/awaitable.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::auth {

using TxResult = td::Result<store::Tx, ApiError>;

boost::asio::awaitable<TxResult> begin_tenant_transaction(TenantAuth& auth);

// The same, synchronously, for code already on the blocking pool.
TxResult open_tenant_transaction(TenantAuth& auth);

}  // namespace td::api::auth
