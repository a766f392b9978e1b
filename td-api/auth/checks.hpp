#pragma once
// Authorization checks of tenant requests: the route-level check that some
// binding of the caller grants the route's action, policy decisions on one
// resource or a list of them, and the caller's roles. Every allowed policy
// decision adds its determining policies to the request's decision log,
// which the audit record copies.

#include <span>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-authz/engine.hpp"
#include "td-core/result.hpp"

namespace td::api::auth {

using authz::AuthzResource;

// Some binding of the caller grants the action (403 "authz.denied" "no role
// grants <action>"); actions on the tenant as a whole are then decided by
// the policies at once (authorize_or_forbid).
td::Result<void, ApiError> require_action_allowed(const TenantAuth& auth, Action action);

// One policy decision: allowed or not; only an evaluation failure is an
// error (500 "authz.evaluation_failed").
td::Result<bool, ApiError> check_authz_allowed(const TenantAuth& auth, Action action,
                                               const AuthzResource& resource);

// One decision per resource: the positions of the denied ones, ascending.
td::Result<std::vector<std::size_t>, ApiError> check_authz_allowed_for_resource(
    const TenantAuth& auth, Action action, std::span<const AuthzResource> resources);

// check_authz_allowed; denied is 403 "authz.denied" "<action> denied".
td::Result<void, ApiError> authorize_or_forbid(const TenantAuth& auth, Action action,
                                               const AuthzResource& resource);

// Tenant administration (tenant.admin on the tenant); denied is 403
// "authz.denied" "needs role admin on the tenant".
td::Result<void, ApiError> require_role_for_action(const TenantAuth& auth);

// The distinct roles of the caller's bindings that its credential admits,
// in role order.
std::vector<Role> collect_sorted_roles(const TenantAuth& auth);
std::vector<Role> collect_sorted_roles(const PrincipalAccess& access);

}  // namespace td::api::auth
