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

namespace td::api::mgmt::connections {

// 403 "authz.denied" "connection.run denied" unless the caller may run
// the tenant's connections.
td::Result<void, ApiError> authorize_connection_reads(const auth::TenantAuth& auth);

common::HandlerAnswer list_connections(auth::TenantAuth& auth);
common::HandlerAnswer get_connection(auth::TenantAuth& auth, std::string_view id);

}  // namespace td::api::mgmt::connections
