/*
 * Builds the shared login service and answers the session side of sign-in: which providers are
 * offered, which tenants the signed-in user may enter, entering one, and logging out. The handlers
 * work through the service's AppState, open platform transactions on its database and turn store
 * errors into API errors. A session's scope changes by replacement: choosing a tenant deletes the
 * caller's web session and then creates one bound to that tenant. Listing the providers has no
 * error path and merely offers less when a lookup fails.
 */
#include "td-store/sessions.hpp"
#include "td-api/auth/login/directory.hpp"
#include "td-api/auth/login/service.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/log.hpp"
#include "td-core/record/core.hpp"

namespace td::api::auth::login {

namespace {

ApiError db_error(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

// A tenant wins over the platform flag, the same precedence resolve_session uses for the scope.
// With neither set, the result keeps its defaults.
CurrentBinding current_binding(const SessionData& data) {
  CurrentBinding current;
  if (data.tenant) {
    current.tenant = *data.tenant;
  } else if (data.platform) {
    current.platform = true;
  }
  return current;
}

}  // namespace

std::shared_ptr<LoginService> make_login_service(std::shared_ptr<state::AppState> state) {
  auto service = std::make_shared<LoginService>();
  auto settings = oidc::oidc_settings_from(state->config.auth);
  // Three outcomes: settings that do not read are logged, settings that read but are absent leave
  // oidc null without a word, and only present ones create the OIDC state. The service is built in
  // each case.
  if (!settings) {
    log::Logger("td_api::login")
        .error("OpenID Connect settings do not read; OIDC sign-in is off",
               {{"error", settings.error().message}});
  } else if (*settings) {
    service->oidc =
        std::make_shared<oidc::OidcState>(std::move(**settings), state->config.egress.deny);
  }
  // Moved last, because the configuration is read through this pointer above.
  service->state = std::move(state);
  return service;
}

AuthProviders list_auth_providers(LoginService& service) {
  AuthProviders providers;
  providers.oidc = service.oidc != nullptr;
  providers.local = service.state->config.auth.local_users;
  std::optional<store::TenantRecord> tenant;
  // A failed transaction or lookup leaves the tenant empty, so directory sign-in is reported as
  // not offered while the other two answers still stand.
  if (auto tx = store::begin_platform_tx(service.state->db)) {
    if (auto found = find_installation_tenant(*tx)) {
      tenant = std::move(*found);
      (void)tx->commit();
    }
  }
  providers.directory = tenant && directory_sign_in_offered(service, tenant->id);
  return providers;
}

LoginAnswer list_session_choices(LoginService& service, http::Request& request) {
  auto caller = require_session_caller(*service.state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto tx = store::begin_platform_tx(service.state->db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto tenants = store::list_live_tenants(*tx, caller->id());
  if (!tenants) return std::unexpected(db_error(tenants.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));

  TenantChoices choices;
  for (const auto& tenant : *tenants) {
    choices.items.push_back(
        {tenant.id, tenant.slug, tenant.display_name, std::string(core::enum_text(tenant.state))});
  }
  // Platform sessions come only from the login itself in this installation.
  choices.platform = false;
  choices.current = current_binding(caller->session->data);
  return http::json_response(200, core::to_json(choices));
}

LoginAnswer choose_session(LoginService& service, http::Request& request,
                           const SessionChoice& choice) {
  state::AppState& state = *service.state;
  auto caller = require_session_caller(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // Equal values mean both or neither were given: a tenant with platform true compares true to
  // true, an empty choice false to false. Past this check and the platform refusal below, the
  // tenant is known to be present.
  if (choice.tenant.has_value() == choice.platform)
    return std::unexpected(
        make_api_error(400, "invalid_body", "give either tenant or platform: true"));

  auto tx = store::begin_platform_tx(state.db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  if (choice.platform)
    return std::unexpected(
        make_api_error(403, "authz.denied", "platform admins only, in service mode"));

  const core::Uuid tenant_id = *choice.tenant;
  auto tenant = store::find_tenant_by_id(*tx, tenant_id);
  if (!tenant) return std::unexpected(db_error(tenant.error()));
  // An unknown tenant, one being deleted, a missing membership and a disabled one all give the
  // same 404, so the answer does not tell an outsider that the tenant exists.
  if (!*tenant || (*tenant)->state == core::TenantState::deleting)
    return std::unexpected(make_not_found_error("tenant"));
  auto member = store::find_tenant_member(*tx, tenant_id, caller->id());
  if (!member) return std::unexpected(db_error(member.error()));
  if (!*member || (*member)->disabled_at) return std::unexpected(make_not_found_error("tenant"));
  // Tested after the membership, so only a member learns of the suspension.
  if ((*tenant)->state == core::TenantState::suspended)
    return std::unexpected(make_api_error(403, "tenant.suspended", "the tenant is suspended"));
  // The audit entry and the end of the old session share one transaction and are committed
  // together.
  if (auto audited = audit_user_login(*tx, tenant_id, caller->id(), boost::json::object());
      !audited)
    return std::unexpected(std::move(audited.error()));
  if (auto deleted = store::delete_web_session(*tx, caller->session->id); !deleted)
    return std::unexpected(db_error(deleted.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));

  // Runs after the commit, so by now the caller's old cookie names no stored session; the answer
  // has to carry the new one.
  auto session = create_web_session(state, caller->id(), PrincipalScope::of_tenant(tenant_id));
  if (!session) return std::unexpected(std::move(session.error()));
  return session_cookie_answer(session->cookie);
}

// Reads the cookie directly instead of resolving the caller, so a session that no longer resolves
// can still be logged out. Without a cookie the database is left alone and the answer is the same.
LoginAnswer logout(LoginService& service, const http::Request& request) {
  if (auto id = read_request_cookie(request.headers, SESSION_COOKIE)) {
    auto tx = store::begin_platform_tx(service.state->db);
    if (!tx) return std::unexpected(db_error(tx.error()));
    if (auto deleted = store::delete_web_session(*tx, *id); !deleted)
      return std::unexpected(db_error(deleted.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  }
  return session_cookie_answer(
      build_session_cookie(service.state->config.server.public_url, "", 0));
}

}  // namespace td::api::auth::login
