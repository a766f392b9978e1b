#include "td-api/mgmt/me/routes.hpp"

#include <algorithm>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/platform.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/me/me.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/server/app_state.hpp"
#include "td-api/server/layers.hpp"
#include "td-core/enum_text.hpp"

namespace td::api::mgmt::me {

namespace {

namespace asio = boost::asio;
using MeResult = td::Result<Me, ApiError>;

http::Operation get_me_operation() {
  using namespace openapi;
  return {.id = "getMe",
          .summary =
              "Current principal; for a tenant session also its tenant, teams and effective roles.",
          .tags = {"auth"},
          .responses = {{"200", response_with("The caller.", "application/json", schema_ref("Me"))},
                        {"401", response_ref(unauthorized_response().first)},
                        {"403", response_ref(forbidden_response().first)},
                        {"404", response_ref(not_found_response().first)}}};
}

// A tenant caller: the context built again (not charged), then its
// bindings read in the tenant's own transaction.
MeResult tenant_me(http::Request& request, const std::shared_ptr<server::AppState>& state) {
  auto auth = auth::build_tenant_context(request, state, false);
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto tx = auth::open_tenant_transaction(*auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = store::list_role_bindings_filtered(*tx, auth->tenant_id(), auth->principal.id());
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
  if (auto done = tx->commit(); !done)
    return std::unexpected(convert_db_error_to_api_error(done.error()));

  Me me = me_of_user(auth->principal.user);
  for (const auto& team : auth->teams) {
    if (std::find(auth->access.team_ids.begin(), auth->access.team_ids.end(), team.id) !=
        auth->access.team_ids.end())
      me.teams.push_back(team.slug);
  }
  me.tenant = tenant_ref_from_record(auth->tenant);
  const core::Timestamp now = core::now();
  std::vector<RoleBindingView> bindings;
  bindings.reserve(rows->size());
  for (const auto& row : *rows) bindings.push_back(build_role_binding_view(row, auth->teams, now));
  me.bindings = std::move(bindings);
  std::vector<std::string> roles;
  for (auth::Role role : auth::collect_sorted_roles(*auth))
    roles.emplace_back(core::enum_text(role));
  me.roles = std::move(roles);
  if (auth->principal.session) me.csrf_token = auth->principal.session->data.csrf;
  return me;
}

MeResult answer_me(http::Request& request, const std::shared_ptr<server::AppState>& state) {
  auto principal = auth::resolve_platform_principal_now(*state, request);
  if (!principal) return std::unexpected(std::move(principal.error()));
  switch (principal->scope.kind) {
    case auth::PrincipalScope::Kind::tenant: return tenant_me(request, state);
    case auth::PrincipalScope::Kind::platform:
      if (auto allowed = auth::check_platform_action_allowed(*state, *principal,
                                                             auth::PlatformAction::tenants_read);
          !allowed)
        return std::unexpected(std::move(allowed.error()));
      break;
    case auth::PrincipalScope::Kind::none: break;
  }
  Me me = me_of_user(principal->user);
  me.platform = principal->scope.kind == auth::PrincipalScope::Kind::platform;
  me.choose = principal->scope.kind == auth::PrincipalScope::Kind::none;
  if (principal->session) me.csrf_token = principal->session->data.csrf;
  return me;
}

}  // namespace

http::Router me_routes(std::shared_ptr<server::AppState> state) {
  http::Router router;
  router.route("GET", "/api/v1/me", get_me_operation(),
               [state](http::Request& request) -> asio::awaitable<http::Response> {
                 auto me = co_await server::run_blocking(*state->blocking,
                                                         [&] { return answer_me(request, state); });
                 if (!me) co_return server::api_error_response(me.error(), request);
                 co_return http::json_response(200, write_me_json(*me));
               });
  return router;
}

}  // namespace td::api::mgmt::me
