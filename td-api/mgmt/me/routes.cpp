/*
 * Answers GET /api/v1/me and describes its response for the OpenAPI document. The handler runs
 * answer_me on the blocking pool; it resolves the principal and branches on its scope. A tenant
 * scope goes to tenant_me, which reads role bindings in a transaction and adds tenant, teams and
 * roles. The other scopes get the user's fields plus a platform or choose mark. Both paths start
 * from me_of_user, and an error from either becomes an API error response.
 */
#include "td-api/mgmt/me/routes.hpp"

#include <algorithm>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/platform.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/access/schemas.hpp"
#include "td-api/mgmt/access/users_schemas.hpp"
#include "td-api/mgmt/me/me.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/views/actors.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/types/role.hpp"

namespace td::api::mgmt::me {

namespace {

namespace asio = boost::asio;
using MeResult = td::Result<Me, ApiError>;

http::Operation get_me_operation() {
  using namespace openapi;
  return {.id = "getMe",
          .summary = "The caller in the session's tenant, on the platform, or between login\n"
                     "and the choice of a tenant (`choose: true`).",
          .responses = {{"200", response_with("Current principal; for a tenant session also its "
                                              "tenant, teams and effective roles.",
                                              "application/json", schema_ref("Me"))},
                        {"401", response_ref(unauthorized_response().first)},
                        {"403", response_ref(forbidden_response().first)},
                        {"404", response_ref(not_found_response().first)}}};
}

openapi::ObjectSchema described(openapi::ObjectSchema schema, std::string text) {
  schema.description = std::move(text);
  return schema;
}

// The caller is a User with what the credential adds; the tenant, the
// role bindings and the roles are the records the other areas describe.
void me_schemas(openapi::NamedSchemas& out) {
  using namespace openapi;
  ObjectSchema added;
  // Wrapped in an allOf so that a description can stand beside the reference.
  added.properties.set("tenant",
                       AllOfSchema{{schema_ref("MeTenant")}, "The session's or token's tenant."});
  added.properties.set("platform",
                       described(typed(Type::boolean), "A platform session or platform token."));
  added.properties.set(
      "choose", described(typed(Type::boolean),
                          "A session bound to nothing yet: choose with `POST /api/v1/auth/session`."));
  added.properties.set("platform_admin", typed(Type::boolean));
  added.properties.set("bindings", ArraySchema{schema_ref("RoleBinding"),
                                               "Bindings in the request's tenant."});
  added.properties.set(
      "roles", ArraySchema{schema_ref(core::enum_schema_name<core::Role>()),
                           "Roles the caller holds in any scope after the token restriction."});
  added.properties.set("csrf_token", typed(Type::string));
  // The other added properties stay optional because the record leaves them out: platform and
  // choose when false, the rest when absent. A platform caller's answer, for example, has platform
  // but no choose, tenant, bindings or roles.
  added.required = {"platform_admin"};
  // The User reference must stay the first member; me_test checks it there. It also requires each
  // schema name shared with the access routes to have an equal schema in both.
  out.emplace_back("Me", AllOfSchema{{schema_ref("User"), std::move(added)},
                                     "The caller (`/api/v1/me`)."});
  mgmt::access::user_schemas(out);
  out.emplace_back("MeTenant", AllOfSchema{{schema_ref("TenantRef")}, std::nullopt});

  ObjectSchema tenant;
  tenant.properties.set("id", typed(Type::string, "uuid"));
  tenant.properties.set("slug", typed(Type::string));
  tenant.properties.set("display_name", typed(Type::string));
  tenant.required = {"id", "slug", "display_name"};
  out.emplace_back("TenantRef", std::move(tenant));
  mgmt::access::role_binding_list_schemas(out);
}

// A tenant caller: the context built again (not charged), then its
// bindings read in the tenant's own transaction.
MeResult tenant_me(http::Request& request, const std::shared_ptr<state::AppState>& state) {
  auto auth = auth::build_tenant_context(request, state, false);
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto tx = auth::open_tenant_transaction(*auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Filtered by the caller's own principal id, so other users' bindings in the tenant are not
  // listed.
  auto rows = store::list_role_bindings_filtered(*tx, auth->tenant_id(), auth->principal.id());
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
  // The rows are already in memory, so the transaction ends before the answer is built; a failed
  // commit still fails the request.
  if (auto done = tx->commit(); !done)
    return std::unexpected(convert_db_error_to_api_error(done.error()));

  Me me = me_of_user(auth->principal.user);
  // Keeps the teams whose id is in the caller's access, in the order of auth->teams. With teams a,
  // b and c and access to c and a, the answer lists a, then c.
  for (const auto& team : auth->teams) {
    if (std::find(auth->access.team_ids.begin(), auth->access.team_ids.end(), team.id) !=
        auth->access.team_ids.end())
      me.teams.push_back(team.slug);
  }
  me.tenant = views::build_tenant_ref(auth->tenant);
  // Read once, so every binding is judged against the same instant.
  const core::Timestamp now = core::now();
  std::vector<RoleBinding> bindings;
  bindings.reserve(rows->size());
  for (const auto& row : *rows)
    bindings.push_back(views::build_role_binding_view(row, auth->teams, now));
  // Set even when there are no rows: an empty list means a tenant caller without bindings, while
  // an absent one means a caller outside a tenant.
  me.bindings = std::move(bindings);
  std::vector<std::string> roles;
  for (auth::Role role : auth::collect_sorted_roles(*auth))
    roles.emplace_back(core::enum_text(role));
  me.roles = std::move(roles);
  // A caller without a session gets no token, and the field is then left out of the JSON.
  if (auth->principal.session) me.csrf_token = auth->principal.session->data.csrf;
  return me;
}

// Picks the answer by the principal's scope. The tenant case returns at once, so the code after
// the switch sees just the platform and none scopes.
MeResult answer_me(http::Request& request, const std::shared_ptr<state::AppState>& state) {
  auto principal = auth::resolve_platform_principal_now(*state, request);
  if (!principal) return std::unexpected(std::move(principal.error()));
  switch (principal->scope.kind) {
    case auth::PrincipalScope::Kind::tenant: return tenant_me(request, state);
    case auth::PrincipalScope::Kind::platform:
      // A platform caller must be allowed tenants_read even to see itself; the none scope skips
      // this check, since such a session still has to learn that it must choose.
      if (auto allowed = auth::check_platform_action_allowed(*state, *principal,
                                                             auth::PlatformAction::tenants_read);
          !allowed)
        return std::unexpected(std::move(allowed.error()));
      break;
    case auth::PrincipalScope::Kind::none: break;
  }
  Me me = me_of_user(principal->user);
  // At most one of the two marks is true here, and the false one is omitted from the JSON.
  me.platform = principal->scope.kind == auth::PrincipalScope::Kind::platform;
  me.choose = principal->scope.kind == auth::PrincipalScope::Kind::none;
  if (principal->session) me.csrf_token = principal->session->data.csrf;
  return me;
}

}  // namespace

http::Router me_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route("GET", "/api/v1/me", get_me_operation(), "auth", me_schemas,
               [state](http::Request& request) -> asio::awaitable<http::Response> {
                 // The work includes database calls, so it runs off the coroutine's thread.
                 // Capturing by reference holds because the coroutine's frame, with request and
                 // state, stays alive while it waits for the result.
                 auto me = co_await state::run_blocking(*state->blocking,
                                                        [&] { return answer_me(request, state); });
                 if (!me) co_return server::api_error_response(me.error(), request);
                 co_return http::json_response(200, write_me_json(*me));
               });
  return router;
}

}  // namespace td::api::mgmt::me
