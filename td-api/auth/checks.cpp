/*
 * Turns policy engine results into answers a handler can return. Single decisions go through
 * check_authz_allowed, which yields true, false or an evaluation error; authorize_or_forbid and
 * require_role_for_action turn false into a 403, each with its own wording. Lists go to the engine
 * in one call. The request's decision log is the shared state: it is reached through a pointer, so
 * it grows even though the auth is const.
 */
#include "td-api/auth/checks.hpp"

#include <algorithm>

#include "td-api/state/app_state.hpp"
#include "td-core/enum_text.hpp"

namespace td::api::auth {

namespace {

std::string action_name(Action action) { return std::string(core::enum_text(action)); }

// "no role grants {action}": the refusal does not say which of the
// caller's bindings or the credential's own limit kept the role out.
std::string no_role_detail(Action action) { return "no role grants " + action_name(action); }

}  // namespace

// For an action decided per object, success means only that some binding could grant it. The
// handler must still ask about the object itself, or a caller bound to some hosts would reach
// others.
td::Result<void, ApiError> require_action_allowed(const TenantAuth& auth, Action action) {
  if (!authz::has_granting_binding(auth.access, action))
    return std::unexpected(
        make_api_error_with_detail(403, "authz.denied", no_role_detail(action)));
  switch (authz::action_resource_kind(action)) {
    case authz::ResourceKind::TenantData:
      return authorize_or_forbid(auth, action, AuthzResource::tenant_data());
    case authz::ResourceKind::TenantObject:
      return authorize_or_forbid(auth, action, AuthzResource::tenant_object());
    default:
      // Per-object actions are decided by the handler on the object.
      return {};
  }
}

td::Result<bool, ApiError> check_authz_allowed(const TenantAuth& auth, Action action,
                                               const AuthzResource& resource) {
  const authz::AuthzDecision decision =
      authz::authorize_request(*auth.state->tenant_authz, auth.access, action, resource);
  switch (decision.kind) {
    // Only an allow is logged. A denial leaves the log as it was, so the audit record names just
    // the policies that let something through.
    case authz::AuthzDecision::allow: auth.decisions->add(decision.policy_ids); return true;
    case authz::AuthzDecision::deny: return false;
    case authz::AuthzDecision::error: break;
  }
  // A failed evaluation is the Result's error and not false, so callers must test the Result
  // before they read the bool in it.
  return std::unexpected(make_authz_evaluation_error(decision.message));
}

td::Result<std::vector<std::size_t>, ApiError> check_authz_allowed_for_resource(
    const TenantAuth& auth, Action action, std::span<const AuthzResource> resources) {
  auto outcome =
      authz::authorize_resources(*auth.state->tenant_authz, auth.access, action, resources);
  if (!outcome) return std::unexpected(make_authz_evaluation_error(outcome.error().message));
  // Added even when some resources are denied, since the ids cover the list as a whole.
  auth.decisions->add(outcome->policy_ids);
  return std::move(outcome->denied);
}

td::Result<void, ApiError> authorize_or_forbid(const TenantAuth& auth, Action action,
                                               const AuthzResource& resource) {
  auto allowed = check_authz_allowed(auth, action, resource);
  // Passed on unchanged, so an evaluation failure does not turn into a 403.
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed)
    return std::unexpected(
        make_api_error_with_detail(403, "authz.denied", action_name(action) + " denied"));
  return {};
}

// Asks the policies directly, without the binding check of require_action_allowed, so a caller
// without the role gets this wording and not "no role grants".
td::Result<void, ApiError> require_role_for_action(const TenantAuth& auth) {
  auto allowed = check_authz_allowed(auth, Action::tenant_admin, AuthzResource::tenant_object());
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed)
    return std::unexpected(make_api_error(403, "authz.denied", "needs role admin on the tenant"));
  return {};
}

std::vector<Role> collect_sorted_roles(const PrincipalAccess& access) {
  std::vector<Role> roles;
  for (const auto& binding : access.role_bindings) {
    // No ceiling admits every role, while an empty one admits none, because the search then ends
    // at once.
    if (access.role_ceiling && std::find(access.role_ceiling->begin(), access.role_ceiling->end(),
                                         binding.role) == access.role_ceiling->end())
      continue;
    roles.push_back(binding.role);
  }
  std::sort(roles.begin(), roles.end());
  // std::unique drops only neighbouring repeats, so the sort must come first: admin, viewer, admin
  // becomes viewer, admin, admin and then viewer, admin.
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  return roles;
}

std::vector<Role> collect_sorted_roles(const TenantAuth& auth) {
  return collect_sorted_roles(auth.access);
}

}  // namespace td::api::auth
