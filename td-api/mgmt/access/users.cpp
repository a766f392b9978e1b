/*
 * Serves the member endpoints under /api/v1/users and holds the record builders they share. Each
 * handler opens one tenant transaction, does its checks and store calls in it, and answers only
 * after the commit has succeeded; an early error return leaves without committing. Member rows and
 * team slugs come from separate queries and are joined in memory into a User. The two writing
 * handlers read the user again after their change and then append the audit event and commit in
 * one step, so the answer is built from what was read before the transaction is handed over.
 */
#include "td-api/mgmt/access/users.hpp"

#include <boost/json/object.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/conditional.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/access/users_schemas.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-core/api/access.hpp"
#include "td-core/api/page.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

namespace td::api::mgmt::access {

ApiResult<TeamSlugsByUser> load_team_slugs_by_user(store::Tx& tx, const Uuid& tenant_id,
                                                   std::span<const Uuid> user_ids) {
  TeamSlugsByUser out;
  // Returns before the query, so the store call below is given at least one id.
  if (user_ids.empty()) return out;
  auto rows = store::list_team_slugs_of_users(tx, tenant_id, user_ids);
  if (!rows) return std::unexpected(db_error(rows.error()));
  // Only a user with a row gets an entry, and the slugs keep the order of the query. Callers
  // therefore use find and treat a missing entry as an empty list.
  for (auto& row : *rows) out[row.user_id].push_back(std::move(row.slug));
  return out;
}

User user_from_member_row(const store::MemberDetailRecord& row, std::vector<std::string> teams) {
  const store::UserRecord& user = row.user;
  User out;
  out.id = user.id;
  // Any stored kind other than "service" is reported as human.
  out.kind = user.kind == "service" ? UserKind::service : UserKind::human;
  out.issuer = user.issuer;
  out.subject = user.subject;
  out.email = user.email;
  out.display_name = user.display_name;
  out.teams = std::move(teams);
  // One flag stands for two switches, the membership in this tenant and the account itself.
  // Enabling the membership leaves it true while the account is still disabled.
  out.disabled = row.member_disabled_at.has_value() || user.disabled_at.has_value();
  out.last_login_at = user.last_login_at;
  return out;
}

ApiResult<User> load_member_user(store::Tx& tx, const Uuid& tenant_id, const Uuid& user_id) {
  auto row = store::get_tenant_member(tx, tenant_id, user_id);
  if (!row) return std::unexpected(db_error(row.error()));
  // The outer result carries a database failure, the inner optional a user without a membership
  // here. An account known only in another tenant gets the same 404 as an unknown id.
  if (!*row) return std::unexpected(make_not_found_error("user"));
  const Uuid ids[] = {user_id};
  auto slugs = load_team_slugs_by_user(tx, tenant_id, ids);
  if (!slugs) return std::unexpected(std::move(slugs.error()));
  auto found = slugs->find(user_id);
  return user_from_member_row(
      **row, found == slugs->end() ? std::vector<std::string>{} : std::move(found->second));
}

namespace {

struct UserQuery {
  std::optional<std::string> q;  // searched in display names, subjects and emails

  static constexpr auto describe() {
    return core::record<UserQuery>("UserQuery", {}, core::field("q", &UserQuery::q));
  }
};

// `q` matches literally: the LIKE wildcards and the escape character are
// escaped, then the text may stand anywhere.
std::optional<std::string> search_pattern(const std::optional<std::string>& q) {
  // An absent and an empty q both give no pattern, and the list is then not filtered.
  if (!q || q->empty()) return std::nullopt;
  std::string pattern = "%";
  for (char c : *q) {
    // For q = "100%" the result is %100\%%, where only the outer signs are wildcards. The three
    // characters are ASCII and can't occur inside a multi-byte UTF-8 sequence, so walking bytes
    // splits no character.
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// 1 to 255 bytes after trimming, no white space or control character.
bool is_valid_username(std::string_view name) {
  // The UTF-8 check has to come before the loop, which decodes code points. The limit counts
  // bytes: 128 two-byte letters make 256 and are refused.
  if (name.empty() || name.size() > 255 || !core::is_valid_utf8(name)) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t cp = core::next_code_point(name, pos);
    if (core::is_white_space(cp) || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

// The tag is computed from the very record that is sent, so a read and an update that show equal
// fields carry equal tags.
http::Response user_with_etag(const User& user, int status = 200) {
  return common::set_etag_header(common::json_record_response(user, status),
                                 common::record_etag(user));
}

HandlerAnswer list_users(TenantAuth& auth, const UserQuery& query,
                         const core::api::PageQuery& page_query) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto after = common::decode_id_cursor(page_query.cursor);
  if (!after) return std::unexpected(std::move(after.error()));
  const std::size_t size = core::api::page_size(page_query);
  auto rows =
      store::list_tenant_members_page(*tx, auth.tenant_id(), *after, search_pattern(query.q),
                                      static_cast<std::int64_t>(common::fetch_limit(size)));
  if (!rows) return std::unexpected(db_error(rows.error()));
  // The callback gives the text of the next cursor. It has to be the user id, because
  // decode_id_cursor reads the cursor of the following request back as one.
  auto page = common::finish_page_with_cursor(
      std::move(*rows), size,
      [](const store::MemberDetailRecord& row) { return row.user.id.to_string(); });
  // The ids are taken from the finished page, so one query fetches the slugs for exactly the users
  // that are returned.
  std::vector<Uuid> ids;
  ids.reserve(page.items.size());
  for (const auto& row : page.items) ids.push_back(row.user.id);
  auto slugs = load_team_slugs_by_user(*tx, auth.tenant_id(), ids);
  if (!slugs) return std::unexpected(std::move(slugs.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  core::api::Page<User> out;
  out.next_cursor = std::move(page.next_cursor);
  for (const auto& row : page.items) {
    auto found = slugs->find(row.user.id);
    out.items.push_back(user_from_member_row(
        row, found == slugs->end() ? std::vector<std::string>{} : std::move(found->second)));
  }
  return common::json_record_response(out);
}

HandlerAnswer get_user(TenantAuth& auth, const Uuid& id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto user = load_member_user(*tx, auth.tenant_id(), id);
  if (!user) return std::unexpected(std::move(user.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  return user_with_etag(*user);
}

HandlerAnswer add_local_member(TenantAuth& auth, const AddMember& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Tested before the name, so an invalid username also gets this answer while local users are
  // switched off.
  if (!auth.state->config.auth.local_users)
    return std::unexpected(make_api_error(404, "auth.local_disabled", "local users are disabled"));
  const std::string name(core::trim_white_space(body.username));
  if (!is_valid_username(name))
    return std::unexpected(make_validation_error(
        "user.invalid_username", "username must be non-empty without whitespace", {}));
  // The issuer is fixed, so an account of another issuer is not found even if its subject equals
  // the name.
  auto account = store::find_user_by_issuer_subject(*tx, "local", name);
  if (!account) return std::unexpected(db_error(account.error()));
  if (!*account)
    return std::unexpected(make_api_error(404, "not_found", "local user not found"));
  const Uuid user_id = (*account)->id;
  auto existing = store::find_tenant_member(*tx, auth.tenant_id(), user_id);
  if (!existing) return std::unexpected(db_error(existing.error()));
  // A disabled membership counts as existing too; this route does not enable it again.
  if (*existing)
    return std::unexpected(make_api_error(409, "member.exists", "already a member of this tenant"));
  // A membership made meanwhile by another request is kept as it is.
  if (auto added = store::add_tenant_member(*tx, auth.tenant_id(), user_id, "local"); !added)
    return std::unexpected(db_error(added.error()));
  // Read back inside the transaction, so the answer shows the stored membership and also a
  // disabled account. It must happen before the transaction is moved into the audit step.
  auto user = load_member_user(*tx, auth.tenant_id(), user_id);
  if (!user) return std::unexpected(std::move(user.error()));
  boost::json::object details;
  details["username"] = name;
  details["source"] = "local";
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "member.add", "user",
                                                     user_id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return common::json_record_response(*user, 201);
}

HandlerAnswer update_membership(TenantAuth& auth, const Uuid& id, const http::Headers& headers,
                                const MembershipUpdate& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto current = load_member_user(*tx, auth.tenant_id(), id);
  if (!current) return std::unexpected(std::move(current.error()));
  // The tag compared is that of the record before the change. A request without If-Match passes,
  // so the check protects only clients that send one.
  if (auto matched = common::check_if_match_header(headers, common::record_etag(*current));
      !matched)
    return std::unexpected(std::move(matched.error()));
  if (auto set = store::set_tenant_member_disabled(*tx, auth.tenant_id(), id, body.disabled); !set)
    return std::unexpected(db_error(set.error()));
  // The first record still has the old flag, and its tag would already be stale for the client's
  // next If-Match.
  auto user = load_member_user(*tx, auth.tenant_id(), id);
  if (!user) return std::unexpected(std::move(user.error()));
  // Written for every request, also when the state was already so.
  if (auto audited = common::append_audit_and_commit(
          std::move(*tx), auth, body.disabled ? "member.disable" : "member.enable", "user", id,
          boost::json::object{});
      !audited)
    return std::unexpected(std::move(audited.error()));
  return user_with_etag(*user);
}

}  // namespace

void add_user_routes(http::Router& router, const std::shared_ptr<state::AppState>& state) {
  // One context step serves all four routes. The types listed for tenant_work stand in the order
  // of the handler's parameters after auth; a new parameter has to be added in both places.
  auto context = admin_context_step(state);
  router.route(
      "GET", "/api/v1/users", list_users_operation(), USERS_TAG, user_list_schemas,
      tenant_work<QueryParams<UserQuery>, QueryParams<core::api::PageQuery>>(context, list_users));
  router.route("POST", "/api/v1/users", add_local_member_operation(), USERS_TAG, add_member_schemas,
               tenant_work<JsonBody<AddMember>>(context, add_local_member));
  router.route("GET", "/api/v1/users/{id}", get_user_operation(), USERS_TAG, user_schemas,
               tenant_work<PathParam<"id", Uuid>>(context, get_user));
  router.route("PATCH", "/api/v1/users/{id}", update_membership_operation(), USERS_TAG,
               membership_update_schemas,
               tenant_work<PathParam<"id", Uuid>, RequestHeaders, JsonBody<MembershipUpdate>>(
                   context, update_membership));
}

}  // namespace td::api::mgmt::access
