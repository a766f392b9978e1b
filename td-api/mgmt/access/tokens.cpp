/*
 * Lists, creates and revokes API tokens on two sets of routes, one for a tenant's tokens and one
 * for platform tokens. Both build their lists with token_list and make tokens with
 * checked_token_name and insert_new_token. A token's text is generated there, stored only as a
 * digest and a short prefix, and returned once in the creation answer. Tenant changes end in
 * append_audit_and_commit, which takes the transaction over; platform changes append their event
 * with append_platform_token_event and then commit themselves. Platform work is moved to the
 * blocking pool by on_blocking.
 */
#include "td-api/mgmt/access/tokens.hpp"

#include <algorithm>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "td-api/auth/audit_record.hpp"
#include "td-api/auth/checks.hpp"
#include "td-api/auth/platform.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/auth/token_text.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/access/common.hpp"
#include "td-api/mgmt/access/schemas.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/views/actors.hpp"
#include "td-core/api/api_tokens.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/queries.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/hash.hpp"
#include "td-core/record/core.hpp"
#include "td-store/audit.hpp"
#include "td-store/credentials.hpp"

namespace td::api::mgmt::access {

namespace {

namespace asio = boost::asio;

// The initializers follow the field order of ApiToken. The map must already cover the row's owner,
// and a revocation is shown as a flag without its time.
ApiToken build_api_token_view(const store::ApiTokenRecord& row, const views::ActorMap& actors) {
  return {row.id,    row.name,       row.token_prefix, views::resolve_actor(actors, row.user_id),
          row.roles, row.expires_at, row.last_used_at, row.revoked_at.has_value()};
}

// For audit details: a token without an expiry gets an explicit null.
boost::json::value nullable_time(const std::optional<core::Timestamp>& time) {
  if (!time) return nullptr;
  return boost::json::value(core::format_rfc3339_micros(*time));
}

// Null and an empty array mean different things: null is a token without a role list of its own,
// an empty array is a list that names no role.
boost::json::value nullable_roles(const std::optional<std::vector<std::string>>& roles) {
  if (!roles) return nullptr;
  boost::json::array out;
  for (const auto& role : *roles) out.emplace_back(role);
  return out;
}

// std::unique drops only neighbouring duplicates, so the sort has to come first: b, a, b becomes
// a, b, b and then a, b.
std::vector<core::Role> sorted_distinct(std::vector<core::Role> roles) {
  std::sort(roles.begin(), roles.end());
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  return roles;
}

// Not being an administrator is the plain value false; an error means the check itself failed.
// This lets callers narrow what they show instead of refusing the request.
ApiResult<bool> caller_is_admin(const TenantAuth& auth) {
  return auth::check_authz_allowed(auth, auth::Action::tenant_admin,
                                   authz::AuthzResource::tenant_object());
}

// The list answer of the rows, their owners named in one query.
ApiResult<core::api::ItemList<ApiToken>> token_list(store::Tx& tx,
                                                    const std::vector<store::ApiTokenRecord>& rows) {
  // Owners are collected as they come, so one who has several tokens appears several times in the
  // ids handed to load_actor_map.
  std::vector<Uuid> owners;
  for (const auto& row : rows) owners.push_back(row.user_id);
  auto actors = views::load_actor_map(tx, owners);
  if (!actors) return std::unexpected(std::move(actors.error()));
  core::api::ItemList<ApiToken> list;
  for (const auto& row : rows) list.items.push_back(build_api_token_view(row, *actors));
  return list;
}

// A new token's checked name (trimmed) and expiry.
ApiResult<std::string> checked_token_name(std::string_view name,
                                          const std::optional<core::Timestamp>& expires_at) {
  // Returns the trimmed name, so the stored name can differ from the one sent. Both creation
  // handlers call this before they open a transaction, so bad input costs no database work.
  auto trimmed = trimmed_name(name);
  if (!trimmed)
    return std::unexpected(
        make_validation_error("token.invalid_name", "name must be 1 to 255 characters", {}));
  // An expiry equal to the current time is refused as well, and no expiry at all is accepted.
  if (expires_at && *expires_at <= core::now())
    return std::unexpected(make_validation_error("token.expired", "expires_at is in the past", {}));
  return std::move(*trimmed);
}

// A new token: its text (kept only for the answer) and its row.
struct MadeToken {
  std::string text;
  // The row feeds the audit details and the view feeds the answer, so neither has to be derived
  // from the other later.
  store::ApiTokenRecord row;
  ApiToken view;
};

// Makes the token, stores it and builds its view, without committing. An empty tenant marks a
// platform token, and empty roles mean that no role list is stored. The caller must have checked
// the name, expiry and roles, and must commit before it hands out the text.
ApiResult<MadeToken> insert_new_token(store::Tx& tx, const std::optional<Uuid>& tenant,
                                      std::string name, const Uuid& owner,
                                      std::optional<std::vector<std::string>> roles,
                                      const std::optional<core::Timestamp>& expires_at) {
  std::string text = auth::generate_prefixed_token(auth::API_TOKEN_PREFIX);
  // Only the digest goes into the row, so the text cannot be shown again later. It is taken over
  // the whole text, prefix included, and a lookup has to hash the same bytes.
  const auto digest = core::sha256(text);
  // The first eight characters are kept in the clear so that people can tell tokens apart in a
  // list; they include the beginning of the common token prefix.
  store::NewApiToken token{Uuid::v7(),
                           tenant,
                           std::move(name),
                           text.substr(0, 8),
                           store::Bytes(digest.begin(), digest.end()),
                           owner,
                           std::move(roles),
                           expires_at};
  auto row = store::insert_api_token(tx, token);
  if (!row) return std::unexpected(db_error(row.error()));
  // A single owner is looked up here, so that the creation answer names the owner the same way the
  // list does.
  auto actors = views::load_actor_map(tx, std::optional<Uuid>(owner));
  if (!actors) return std::unexpected(std::move(actors.error()));
  ApiToken view = build_api_token_view(*row, *actors);
  // The view is built before this line because the row is moved away here.
  return MadeToken{std::move(text), std::move(*row), std::move(view)};
}

// Shows an administrator the tokens of the whole tenant and any other caller only their own.
HandlerAnswer list_api_tokens(TenantAuth& auth) {
  auto admin = caller_is_admin(auth);
  if (!admin) return std::unexpected(std::move(admin.error()));
  // Left unset for an administrator, which asks the store for the tokens of all owners.
  std::optional<Uuid> owner;
  if (!*admin) owner = auth.principal.id();
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = store::list_api_tokens(*tx, auth.tenant_id(), owner);
  if (!rows) return std::unexpected(db_error(rows.error()));
  auto list = token_list(*tx, *rows);
  if (!list) return std::unexpected(std::move(list.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  return common::json_record_response(*list);
}

// Makes a token for the caller or, when service_account_id is given, for that service account. The
// owner's roles are collected first, because they limit which roles the token may carry.
HandlerAnswer create_api_token(TenantAuth& auth, const ServiceTokenCreate& body) {
  auto name = checked_token_name(body.name, body.expires_at);
  if (!name) return std::unexpected(std::move(name.error()));
  // Absent roles and an empty list stay distinct: without a list the choice is made further down,
  // while an empty one is stored as an empty list.
  std::optional<std::vector<core::Role>> requested;
  if (body.roles) requested = sorted_distinct(*body.roles);

  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));

  // The caller is the owner unless the service account branch replaces it.
  Uuid owner = auth.principal.id();
  std::vector<core::Role> held;
  if (body.service_account_id) {
    // Acting for another account needs this further check, while a token for the caller does not.
    if (auto allowed = auth::require_role_for_action(auth); !allowed)
      return std::unexpected(std::move(allowed.error()));
    // This lookup is the one bound to the tenant. find_user_by_id takes no tenant, so on its own
    // it would not show that the account belongs here.
    auto account =
        store::find_service_account_by_id(*tx, auth.tenant_id(), *body.service_account_id);
    if (!account) return std::unexpected(db_error(account.error()));
    auto user = store::find_user_by_id(*tx, *body.service_account_id);
    if (!user) return std::unexpected(db_error(user.error()));
    // Both records must exist, and either one missing gives the same 404.
    if (!*account || !*user) return std::unexpected(make_not_found_error("service account"));
    owner = (*user)->id;
    // For a service account the roles come from its own bindings, not from those of the
    // administrator who makes the token.
    auto bindings = store::list_role_bindings_filtered(*tx, auth.tenant_id(), owner);
    if (!bindings) return std::unexpected(db_error(bindings.error()));
    for (const auto& binding : *bindings) held.push_back(binding.role);
    // Several bindings can carry the same role, so bindings with roles a, b, a leave a and b.
    held = sorted_distinct(std::move(held));
  } else {
    // The cast goes by number, so auth::Role and core::Role must give the same value to the same
    // role; reordering only one of them would silently swap roles.
    for (auth::Role role : auth::collect_sorted_roles(auth))
      held.push_back(static_cast<core::Role>(role));
  }

  // There are three outcomes: requested roles are stored as asked, a restricted caller making
  // their own token without a list gets the roles they hold, and otherwise this stays empty and no
  // list is stored.
  std::optional<std::vector<std::string>> stored;
  if (requested) {
    stored.emplace();
    for (core::Role role : *requested) {
      // Every requested role must be held, or no token is made. With a and b held, asking for a
      // and c fails on c. As the request is sorted, the first missing role in enum order is the
      // one named.
      if (std::find(held.begin(), held.end(), role) == held.end())
        return std::unexpected(make_validation_error_with_detail(
            "token.roles_not_held",
            "the owner does not hold role " + std::string(core::enum_text(role)), {}));
      stored->emplace_back(core::enum_text(role));
    }
  } else if (!body.service_account_id && auth.principal.allowed_roles) {
    // A restricted credential cannot mint a token wider than itself.
    stored.emplace();
    for (core::Role role : held) stored->emplace_back(core::enum_text(role));
  }

  // The name and roles are moved in here, so the audit details below read them from the inserted
  // row.
  auto made = insert_new_token(*tx, auth.tenant_id(), std::move(*name), owner, std::move(stored),
                               body.expires_at);
  if (!made) return std::unexpected(std::move(made.error()));

  // The details describe the token but never include its text, which would otherwise stay readable
  // in the audit log.
  boost::json::object details;
  details["name"] = made->row.name;
  details["owner"] = owner.to_string();
  details["roles"] = nullable_roles(made->row.roles);
  details["expires_at"] = nullable_time(made->row.expires_at);
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "token.create",
                                                     "api_token", made->row.id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Reached only after the commit, so the client never receives the text of a token that was not
  // stored.
  return common::json_record_response(
      ApiTokenCreated::of(std::move(made->view), std::move(made->text)), 201);
}

// An administrator may revoke any token of the tenant, other callers only their own.
HandlerAnswer revoke_api_token(TenantAuth& auth, const Uuid& id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Asked before the row is read, because the answer decides whether another user's token counts
  // as found.
  auto admin = caller_is_admin(auth);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto row = store::find_api_token(*tx, auth.tenant_id(), id);
  if (!row) return std::unexpected(db_error(row.error()));
  // Another user's token is as missing to a non-admin as an unknown id.
  if (!*row || ((*row)->user_id != auth.principal.id() && !*admin))
    return std::unexpected(make_not_found_error("token"));
  if (auto done = store::revoke_api_token(*tx, auth.tenant_id(), id); !done)
    return std::unexpected(db_error(done.error()));
  // The name and owner come from the row read before the revocation, so no second lookup is
  // needed.
  boost::json::object details;
  details["name"] = (*row)->name;
  details["owner"] = (*row)->user_id.to_string();
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "token.revoke",
                                                     "api_token", id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return no_content();
}

// ---------------------------------------------------------------- platform tokens
//
// A platform admin's own tokens for the platform API: made from a session
// (or another platform token), never from a tenant's token, and written to
// the platform audit chain. They carry no role list: a limited token never
// acts on the platform.

using PlatformAnswer = td::Result<http::Response, ApiError>;

// Adds the event to the caller's open transaction and does not commit. The caller has to commit
// afterwards, or both the change and its event are lost.
td::Result<void, ApiError> append_platform_token_event(store::Tx& tx,
                                                       const auth::PlatformAuth& auth,
                                                       std::string_view action, const Uuid& id,
                                                       boost::json::object details) {
  // Starts from the default event, so fields not set below keep their default values.
  store::NewAuditEvent event = store::default_audit_event();
  event.actor_kind = "user";
  event.actor_id = auth.principal.id().to_string();
  event.action = std::string(action);
  event.object_kind = "api_token";
  event.object_id = id.to_string();
  event.request_id = auth.request_id;
  // The source address stays at its default when the request has no known client address.
  if (auth.client_address) event.source_ip = auth::audit_address(*auth.client_address);
  event.details = std::move(details);
  if (auto r = store::append_platform_audit_event(tx, event, std::nullopt); !r)
    return std::unexpected(db_error(r.error()));
  return {};
}

// Takes no caller, so nothing is narrowed by owner here; who gets this far is settled by the
// platform context step of the route.
PlatformAnswer list_platform_tokens(state::AppState& state) {
  auto tx = store::begin_platform_tx(state.db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto rows = store::list_platform_tokens(*tx);
  if (!rows) return std::unexpected(db_error(rows.error()));
  auto list = token_list(*tx, *rows);
  if (!list) return std::unexpected(std::move(list.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  return common::json_record_response(*list);
}

// Makes a token owned by the caller. The permission is checked first, before the body is looked at
// or a transaction is opened.
PlatformAnswer create_platform_token(state::AppState& state, const auth::PlatformAuth& auth,
                                     const PlatformTokenCreate& body) {
  if (auto allowed = auth::check_platform_action_allowed(state, auth.principal,
                                                         auth::PlatformAction::tenants_manage);
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto name = checked_token_name(body.name, body.expires_at);
  if (!name) return std::unexpected(std::move(name.error()));
  auto tx = store::begin_platform_tx(state.db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  const Uuid owner = auth.principal.id();
  // The first empty value stands for no tenant and the second for no role list, as platform tokens
  // carry neither.
  auto made =
      insert_new_token(*tx, std::nullopt, std::move(*name), owner, std::nullopt, body.expires_at);
  if (!made) return std::unexpected(std::move(made.error()));
  boost::json::object details;
  details["name"] = made->row.name;
  details["owner"] = owner.to_string();
  details["expires_at"] = nullable_time(made->row.expires_at);
  // Appended before the commit, so a failure to write the event also keeps the token from being
  // stored.
  if (auto audited = append_platform_token_event(*tx, auth, "token.create", made->row.id,
                                                 std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  return common::json_record_response(
      ApiTokenCreated::of(std::move(made->view), std::move(made->text)), 201);
}

// The permission check alone decides: the token's owner is not compared with the caller, so one
// platform administrator can revoke another's token.
PlatformAnswer revoke_platform_token(state::AppState& state, const auth::PlatformAuth& auth,
                                     const Uuid& id) {
  if (auto allowed = auth::check_platform_action_allowed(state, auth.principal,
                                                         auth::PlatformAction::tenants_manage);
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto tx = store::begin_platform_tx(state.db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  // Read first to answer an unknown id with a 404 and to have the name and owner for the audit
  // event.
  auto row = store::find_platform_token(*tx, id);
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::unexpected(make_not_found_error("token"));
  if (auto done = store::revoke_platform_token(*tx, id); !done)
    return std::unexpected(db_error(done.error()));
  boost::json::object details;
  details["name"] = (*row)->name;
  details["owner"] = (*row)->user_id.to_string();
  if (auto audited = append_platform_token_event(*tx, auth, "token.revoke", id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  return no_content();
}

// Runs the work on the blocking pool, since the store calls would otherwise hold up the thread
// that serves other requests. The work is taken by value and lives in the coroutine, but state is
// only a reference, so the caller's pointer must outlive the await.
template <class F>
asio::awaitable<HandlerAnswer> on_blocking(const std::shared_ptr<state::AppState>& state, F work) {
  co_return co_await state::run_blocking(*state->blocking, std::move(work));
}

}  // namespace

// The handlers here are plain lambdas that return the awaitable of on_blocking instead of being
// coroutines. What the work needs must therefore be captured by value, because the handler's own
// parameters are gone once it has returned.
void add_platform_token_routes(http::Router& router,
                               const std::shared_ptr<state::AppState>& state) {
  auto context = auth::platform_context_step(state);
  router.route("GET", "/api/v1/platform/tokens", list_platform_tokens_operation(), "platform",
               token_list_schemas,
               common::handler_call<>(context,
                                      [state](auth::PlatformAuth) -> asio::awaitable<HandlerAnswer> {
                                        // The work captures its own copy of the shared pointer,
                                        // which keeps the state alive while it runs on the pool.
                                        return on_blocking(
                                            state, [state] { return list_platform_tokens(*state); });
                                      }));
  router.route(
      "POST", "/api/v1/platform/tokens", create_platform_token_operation(), "platform",
      platform_token_create_schemas,
      common::handler_call<JsonBody<PlatformTokenCreate>>(
          context,
          [state](auth::PlatformAuth auth,
                  JsonBody<PlatformTokenCreate> body) -> asio::awaitable<HandlerAnswer> {
            // auth and the body are moved into the work; references to them would dangle as soon
            // as this lambda returns.
            return on_blocking(state, [state, auth = std::move(auth), body = std::move(body.value)] {
              return create_platform_token(*state, auth, body);
            });
          }));
  router.route(
      "DELETE", "/api/v1/platform/tokens/{id}", revoke_platform_token_operation(), "platform",
      no_schemas,
      common::handler_call<PathParam<"id", Uuid>>(
          context,
          [state](auth::PlatformAuth auth,
                  PathParam<"id", Uuid> id) -> asio::awaitable<HandlerAnswer> {
            // Only the parsed id is captured, not the parameter wrapper around it.
            return on_blocking(state, [state, auth = std::move(auth), id = id.value] {
              return revoke_platform_token(*state, auth, id);
            });
          }));
}

// The context step admits callers of the tenant without asking for administration here, so the
// handlers themselves decide between administrator and owner. The types given to tenant_work match
// the handler's parameters after auth.
void add_token_routes(http::Router& router, const std::shared_ptr<state::AppState>& state) {
  auto context = auth::tenant_context_step(state);
  router.route("GET", "/api/v1/tokens", list_tokens_operation(), "access", token_list_schemas,
               tenant_work<>(context, list_api_tokens));
  router.route("POST", "/api/v1/tokens", create_token_operation(), "access", token_create_schemas,
               tenant_work<JsonBody<ServiceTokenCreate>>(context, create_api_token));
  router.route("DELETE", "/api/v1/tokens/{id}", revoke_token_operation(), "access", no_schemas,
               tenant_work<PathParam<"id", Uuid>>(context, revoke_api_token));
}

}  // namespace td::api::mgmt::access
