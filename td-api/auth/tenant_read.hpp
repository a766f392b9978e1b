#pragma once
// A tenant route's reads sent with the tenant transaction's own check and
// its commit, in one round trip: what open_tenant_transaction, the reads
// one by one and the commit give, for a route whose database work is only
// those reads and whose answer depends on nothing read between them.
//
// The reads go to the server before the caller's access is decided, in a
// transaction that may only read (a write in them fails); their rows reach
// the route only once the access is accepted, as open_tenant_transaction
// accepts it. When any statement fails, the work is done again one
// statement at a time, so that the access is decided before the failure is
// answered, as it would have been.

#include <span>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-store/pg/tx_batch.hpp"

namespace td::api::auth {

td::Result<std::vector<store::Rows>, ApiError> read_in_tenant_transaction(
    TenantAuth& auth, std::span<const store::BoundStatement> reads);

// The caller's access as read again in a tenant transaction, taken into the
// context: it replaces the one there, and a gated route's action is decided
// afresh when the access changed.
td::Result<void, ApiError> accept_tenant_access(TenantAuth& auth,
                                                td::Result<PrincipalAccess, ApiError> access);

}  // namespace td::api::auth
