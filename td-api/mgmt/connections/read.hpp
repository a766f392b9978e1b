#pragma once
// Reading connections: the tenant's list, ordered by name, and one
// connection by uuid or name. Reading is allowed exactly to those who may
// run connections (connection.run on the tenant's objects), asked before
// `{id}` is looked up, so a caller without it learns nothing of which
// connections exist.

#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-store/connections.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::connections {

// What a request about one connection starts with: the tenant transaction
// opened (which checks the route's action, connection.run, once more on
// the tenant's objects), then `{id}` found (and locked until the
// transaction ends, `for_update`).
struct ConnectionWork {
  store::Tx tx;
  store::ConnectionRecord connection;
};
td::Result<ConnectionWork, ApiError> open_connection_work(auth::TenantAuth& auth,
                                                          std::string_view id, bool for_update);

common::HandlerAnswer list_connections(auth::TenantAuth& auth);
common::HandlerAnswer get_connection(auth::TenantAuth& auth, std::string_view id);

}  // namespace td::api::mgmt::connections
