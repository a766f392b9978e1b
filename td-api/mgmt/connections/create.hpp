#pragma once
// Creating a connection: its settings as the kind checks them, the guard
// limits, the label keys it owns and its credential, sealed under the
// owner "connection/<id>" and never answered, all in one transaction
// with the audit record; 201 with the connection's view.

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/connections/checks.hpp"
#include "td-api/mgmt/connections/records.hpp"

namespace td::api::mgmt::connections {

// Wipes the body's credential before it returns.
common::HandlerAnswer create_connection(auth::TenantAuth& auth, SettingsBody<CreateBody>& body);

}  // namespace td::api::mgmt::connections
