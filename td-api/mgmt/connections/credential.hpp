#pragma once
// A connection's credential as create and update take it: sealed under the
// owner "connection/<id>" (one sealed value per connection, so sealing
// again keeps its id), and the request's plain copy overwritten with zeros
// however the request ends (WipeOnExit).

#include <string>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-api/mgmt/common/wipe.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::connections {

// The sealed value's id; 503 "secrets.unavailable" without the deployment
// key, 500 for other sealing faults.
td::Result<core::Uuid, ApiError> seal_connection_credential(store::Tx& tx,
                                                            const auth::TenantAuth& auth,
                                                            const core::Uuid& connection_id,
                                                            const std::string& credential);

}  // namespace td::api::mgmt::connections
