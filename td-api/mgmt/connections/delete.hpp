#pragma once
// Deleting a connection with what hangs on it: the inventory labels under
// its keys leave every host, the teams it synchronised become local again,
// its records, runs, label keys and sealed credential go, and so do the
// hosts its records pointed to that nothing else keeps (no owner team, no
// agent, no manual or inventory label, no other connection's record). The
// kind may refuse first. One transaction with the audit record; 204.

#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"

namespace td::api::mgmt::connections {

common::HandlerAnswer delete_connection(auth::TenantAuth& auth, std::string_view id);

}  // namespace td::api::mgmt::connections
