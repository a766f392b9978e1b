#pragma once
// Deciding a held run: apply works its effect out again against the
// present state and applies it whatever the limits; discard writes only
// the decision. Both need connection.run; a run whose approver is "admin"
// (or, on apply, whose effect now changes owners, sensitive keys or
// directory members) needs tenant.admin as well. Target-set runs are
// applied by any caller who may run connections. The connection stays
// locked until the commit, so decisions, pushes, updates and deletes of
// one connection take turns.

#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/error.hpp"
#include "td-core/api/connections.hpp"
#include "td-core/result.hpp"
#include "td-store/connections.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::connections {

// Who may decide a held run, given its approver.
struct RunDecider {
  const auth::TenantAuth& auth;
  bool approver_is_admin = false;

  // On the effect worked out again: tenant.admin when the approver is
  // admin, or the effect changes owners, touches a sensitive key or
  // removes directory members; connection.run otherwise.
  td::Result<void, ApiError> authorize_decision(const Effect& effect) const;
};

// The run of that connection, still held: 404 "connection run not found"
// (a run of another connection included), 409 "connection.run_not_held"
// "the run is <state>".
td::Result<store::ConnectionRunRecord, ApiError> load_held_connection_run(
    store::Tx& tx, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    const core::Uuid& run_id);

common::HandlerAnswer apply_connection_run(auth::TenantAuth& auth, std::string_view id,
                                           const core::Uuid& run);
common::HandlerAnswer discard_connection_run(auth::TenantAuth& auth, std::string_view id,
                                             const core::Uuid& run);

}  // namespace td::api::mgmt::connections
