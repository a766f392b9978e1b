#include "td-api/mgmt/me/routes.hpp"

#include <algorithm>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/platform.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/error_map.hpp"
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
          .summary =
              "Current principal; for a tenant session also its tenant, teams and effective roles.",
          .responses = {{"200", response_with("The caller.", "application/json", schema_ref("Me"))},
                        {"401", response_ref(unauthorized_response().first)},
                        {"403", response_ref(forbidden_response().first)},
                        {"404", response_ref(not_found_response().first)}}};
}

openapi::ObjectSchema nullable_typed(openapi::Type type, std::optional<std::string> format = {}) {
  openapi::ObjectSchema schema = format ? openapi::typed(type, *format) : openapi::typed(type);
  schema.types.push_back(openapi::Type::null);
  return schema;
}

void me_schemas(openapi::NamedSchemas& out) {
  using namespace openapi;
  ObjectSchema me;
  me.properties.set("id", typed(Type::string, "uuid"));
  ObjectSchema kind = typed(Type::string);
  for (const char* text : {"human", "service"}) kind.enumeration.emplace_back(text);
  me.properties.set("kind", std::move(kind));
  me.properties.set("issuer", typed(Type::string));
  me.properties.set("subject", typed(Type::string));
  me.properties.set("email", nullable_typed(Type::string));
  me.properties.set("display_name", typed(Type::string));
  me.properties.set("teams", ArraySchema{typed(Type::string), "Slugs of the caller's teams."});
  me.properties.set("disabled", typed(Type::boolean));
  me.properties.set("last_login_at", nullable_typed(Type::string, "date-time"));
  me.properties.set("tenant", schema_ref("TenantRef"));
  me.properties.set("platform", typed(Type::boolean));
  me.properties.set("choose", typed(Type::boolean));
  me.properties.set("platform_admin", typed(Type::boolean));
  me.properties.set("bindings", ArraySchema{schema_ref("RoleBinding"), std::nullopt});
  me.properties.set("roles", ArraySchema{schema_ref(core::enum_schema_name<core::Role>()),
                                         "Effective roles, after the credential's limit."});
  me.properties.set("csrf_token", typed(Type::string));
  me.required = {"id",           "kind",  "issuer",   "subject",       "email",
                 "display_name", "teams", "disabled", "last_login_at", "platform_admin"};
  out.emplace_back("Me", std::move(me));

  ObjectSchema tenant;
  tenant.properties.set("id", typed(Type::string, "uuid"));
  tenant.properties.set("slug", typed(Type::string));
  tenant.properties.set("display_name", typed(Type::string));
  tenant.required = {"id", "slug", "display_name"};
  out.emplace_back("TenantRef", std::move(tenant));

  ObjectSchema binding;
  binding.properties.set("id", typed(Type::string, "uuid"));
  ObjectSchema subject = typed(Type::string);
  for (const char* text : {"user", "team"}) subject.enumeration.emplace_back(text);
  binding.properties.set("subject_kind", std::move(subject));
  binding.properties.set("subject_id", typed(Type::string, "uuid"));
  binding.properties.set("role", schema_ref(core::enum_schema_name<core::Role>()));
  ObjectSchema scope;
  scope.description =
      "One key: `tenant` (true), `owner` (a team slug) or `selector` (a label selector).";
  binding.properties.set("scope", std::move(scope));
  binding.properties.set("created_at", typed(Type::string, "date-time"));
  binding.properties.set("expires_at", nullable_typed(Type::string, "date-time"));
  binding.properties.set("expired", typed(Type::boolean));
  binding.properties.set("review_due", nullable_typed(Type::string, "date-time"));
  binding.properties.set("due", typed(Type::boolean));
  binding.properties.set("reviewed_by", nullable_typed(Type::string, "uuid"));
  binding.properties.set("reviewed_at", nullable_typed(Type::string, "date-time"));
  binding.required = {"id",         "subject_kind", "subject_id",  "role",
                      "scope",      "created_at",   "expires_at",  "expired",
                      "review_due", "due",          "reviewed_by", "reviewed_at"};
  out.emplace_back("RoleBinding", std::move(binding));
  out.push_back(openapi::named_enum_schema<core::Role>());
  // The refusals' problem documents.
  openapi::add_problem_schemas(out);
}

// A tenant caller: the context built again (not charged), then its
// bindings read in the tenant's own transaction.
MeResult tenant_me(http::Request& request, const std::shared_ptr<state::AppState>& state) {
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
  me.tenant = views::build_tenant_ref(auth->tenant);
  const core::Timestamp now = core::now();
  std::vector<RoleBinding> bindings;
  bindings.reserve(rows->size());
  for (const auto& row : *rows)
    bindings.push_back(views::build_role_binding_view(row, auth->teams, now));
  me.bindings = std::move(bindings);
  std::vector<std::string> roles;
  for (auth::Role role : auth::collect_sorted_roles(*auth))
    roles.emplace_back(core::enum_text(role));
  me.roles = std::move(roles);
  if (auth->principal.session) me.csrf_token = auth->principal.session->data.csrf;
  return me;
}

MeResult answer_me(http::Request& request, const std::shared_ptr<state::AppState>& state) {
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

http::Router me_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route("GET", "/api/v1/me", get_me_operation(), "auth", me_schemas,
               [state](http::Request& request) -> asio::awaitable<http::Response> {
                 auto me = co_await state::run_blocking(*state->blocking,
                                                        [&] { return answer_me(request, state); });
                 if (!me) co_return server::api_error_response(me.error(), request);
                 co_return http::json_response(200, write_me_json(*me));
               });
  return router;
}

}  // namespace td::api::mgmt::me
