#pragma once
// The audit event of a tenant request that changed something: who acted (a
// user, the assistant for a user, or an MCP client for a user), what was
// done to which object, by which request from where, and which policies
// allowed it. Build it after the request's authorization checks: it copies
// the decision log as it stands.

#include <string_view>

#include <boost/json/value.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-store/audit.hpp"

namespace td::api::auth {

// `details`, when an object, gets the member "authz": {"package": the
// tenant policy package's id, "bindings": the decision log's ids}.
store::NewAuditEvent build_audit_event(const TenantAuth& auth, std::string_view action,
                                       std::string_view object_kind, const Uuid& object_id,
                                       boost::json::value details);

// An address as the audit table stores it (a single host).
store::InetAddress audit_address(const IpAddress& address);

}  // namespace td::api::auth
