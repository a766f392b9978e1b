/*
 * Resolves the caller of a platform request and decides whether that caller may act on the
 * platform. The route step runs build_platform_context on the blocking pool; it resolves the
 * principal in a transaction of its own, then checks the scope, the disabled mark and the
 * permission in that order, and only then fills in the context. Refusals and store failures travel
 * back as ApiError values.
 */
#include "td-api/auth/platform.hpp"

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::auth {

ApiError platform_session_required_error() {
  return make_api_error(403, "auth.platform_session_required",
                        "open a platform session for the platform API");
}

ApiError platform_admins_only_error() {
  return make_api_error(403, "authz.denied", "platform admins only");
}

ApiError platform_token_required_error() {
  return make_api_error(403, "authz.denied",
                        "platform admins only, with a platform token: a tenant's token, or one "
                        "limited to roles, never does platform work; make a platform token on the "
                        "start page (Platform tokens)");
}

PrincipalResult resolve_platform_principal_now(const state::AppState& state,
                                               http::Request& request) {
  auto tx = store::begin_platform_tx(state.db);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto principal = resolve_principal(*tx, request);
  if (!principal) return principal;
  // If the commit fails, the caller gets the error and not the principal, although it was
  // resolved.
  if (auto done = tx->commit(); !done)
    return std::unexpected(convert_db_error_to_api_error(done.error()));
  return principal;
}

boost::asio::awaitable<PrincipalResult> resolve_platform_principal(
    std::shared_ptr<state::AppState> state, http::Request& request) {
  // The lambda borrows state and request. The coroutine keeps state alive itself, but the request
  // belongs to the caller and must outlive the await.
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return resolve_platform_principal_now(*state, request); });
}

td::Result<void, ApiError> check_platform_action_allowed(const state::AppState& state,
                                                         const Principal& principal,
                                                         PlatformAction action) {
  // Only a session or a platform token with no role list may act on the
  // platform; a tenant's token stays in its tenant whoever holds it. A
  // platform administrator is told which token it takes.
  if (principal.token &&
      (principal.scope.kind != PrincipalScope::Kind::platform || principal.allowed_roles))
    return std::unexpected(principal.user.platform_admin ? platform_token_required_error()
                                                         : platform_admins_only_error());
  // Principals from an OAuth grant are refused whoever the user is, administrators included.
  if (principal.grant) return std::unexpected(platform_admins_only_error());
  const authz::AuthzDecision decision = authz::authorize_platform_action(
      *state.platform_authz, principal.id(), principal.user.platform_admin, action);
  switch (decision.kind) {
    case authz::AuthzDecision::allow: return {};
    case authz::AuthzDecision::deny: return std::unexpected(platform_admins_only_error());
    // An evaluation failure leaves the switch and is returned as an error below, so it never
    // counts as permission.
    case authz::AuthzDecision::error: break;
  }
  return std::unexpected(make_authz_evaluation_error(decision.message));
}

PlatformResult build_platform_context(const std::shared_ptr<state::AppState>& state,
                                      http::Request& request) {
  auto principal = resolve_platform_principal_now(*state, request);
  if (!principal) return std::unexpected(std::move(principal.error()));
  // Comes before the permission check, so a caller with no scope yet is told to open a platform
  // session and not that the action is denied.
  if (principal->scope.kind == PrincipalScope::Kind::none)
    return std::unexpected(platform_session_required_error());
  // resolve_principal does not look at disabled_at, so this line is what stops a disabled user.
  // The answer is the plain 401, without the reason.
  if (principal->user.disabled_at) return std::unexpected(unauthenticated_error());
  // tenants_read is the one action checked here, whatever the route; a handler that does something
  // else has to check its own action.
  if (auto allowed =
          check_platform_action_allowed(*state, *principal, PlatformAction::tenants_read);
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  PlatformAuth auth;
  auth.principal = std::move(*principal);
  auth.request_id = read_request_id(request.headers);
  auth.client_address = read_client_address(*state, request);
  return auth;
}

boost::asio::awaitable<PlatformResult> extract_platform_context(
    std::shared_ptr<state::AppState> state, http::Request& request) {
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return build_platform_context(state, request); });
}

}  // namespace td::api::auth
