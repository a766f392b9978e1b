#pragma once
// Changing a connection by merge patch: each member given replaces the
// stored one whole (the settings as the kind checks them, the guard
// limits, enabled), `credential` is sealed anew or, as null, removed, and
// the label keys it gives become exactly the keys the connection owns; the
// inventory labels of keys it gives up leave every host, and the
// controllers reconcile. Name and kind never change. One transaction with
// the audit record; 200 with the connection as it is afterwards.

#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/connections/checks.hpp"
#include "td-core/api/connections.hpp"

namespace td::api::mgmt::connections {

// Wipes the body's credential before it returns.
common::HandlerAnswer patch_connection(auth::TenantAuth& auth, std::string_view id,
                                       SettingsBody<ConnectionUpdate>& body);

}  // namespace td::api::mgmt::connections
