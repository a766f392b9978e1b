/*
 * Answers the requests that list, create and revoke enrollment tokens. Each handler opens a tenant
 * transaction and does its store work on it; the two that change something end in
 * append_audit_and_commit, so that the change and its audit event are stored together or not at
 * all. An early return leaves the transaction uncommitted. enrollment_token_view turns a stored
 * row into the record used for the list, the creation's answer and its audit details. The routes
 * are put together by add_collection_routes, which also places the administration check before the
 * handlers.
 */
#include "td-api/mgmt/enrollment/tokens.hpp"

#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/auth/token_text.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/filters.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/access/common.hpp"
#include "td-api/mgmt/enrollment/collection_routes.hpp"
#include "td-api/mgmt/enrollment/descriptions.hpp"
#include "td-core/api/page.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/hash.hpp"
#include "td-core/record/core.hpp"
#include "td-store/credentials.hpp"

namespace td::api::mgmt::enrollment {

namespace {

using access::caller_teams;
using access::db_error;
using access::HandlerAnswer;
using access::TenantAuth;
using core::Uuid;

constexpr std::string_view TOKEN_PREFIX = "tdn_";
constexpr std::string_view TAG = "enrollment";

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

HandlerAnswer list_enrollment_tokens(TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = store::list_enrollment_tokens(*tx, auth.tenant_id());
  if (!rows) return std::unexpected(db_error(rows.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  // Read once for the whole list: each row's owner is then matched against the same teams.
  const auto teams = caller_teams(auth);
  core::api::ItemList<EnrollmentTokenView> list;
  list.items.reserve(rows->size());
  for (const auto& row : *rows) list.items.push_back(enrollment_token_view(row, teams));
  return common::json_record_response(list);
}

// All checks run before the secret is generated and the row inserted, and the first that fails
// decides the answer. The text leaves this function only in the 201 answer, after the commit has
// succeeded.
HandlerAnswer create_enrollment_token(TenantAuth& auth, const TokenCreate& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));

  // The trimmed name is what gets stored: "  web  " becomes "web", and a name of blanks only is
  // refused as empty.
  auto name = access::trimmed_name(body.name);
  if (!name)
    return std::unexpected(make_validation_error("enrollment_token.invalid_name",
                                                 "name must be 1 to 255 characters", {}));
  // A mode left out and a null mode both mean `enroll`, which is open to every agent kind; the
  // other two are tied to one kind each.
  const EnrollmentMode mode = body.mode.value_or(EnrollmentMode::enroll);
  if (mode == EnrollmentMode::connector && body.agent_kind != core::AgentKind::vector)
    return std::unexpected(make_validation_error("enrollment_token.connector_mode",
                                                 "connector mode is for Vector only", {}));
  if (mode == EnrollmentMode::class_ && body.agent_kind != core::AgentKind::telegraf)
    return std::unexpected(make_validation_error("enrollment_token.class_mode",
                                                 "class mode is for Telegraf only", {}));
  const std::map<std::string, std::string> labels =
      body.labels.value_or(std::map<std::string, std::string>{});
  if (auto valid = common::validate_label_filters("labels", labels); !valid)
    return std::unexpected(std::move(valid.error()));
  if (body.max_uses && *body.max_uses < 1)
    return std::unexpected(make_validation_error("enrollment_token.invalid_max_uses",
                                                 "max_uses must be at least 1", {}));
  // An expiry equal to the current time counts as past, since such a token could not be used.
  if (body.expires_at && *body.expires_at <= core::now())
    return std::unexpected(
        make_validation_error("enrollment_token.expired", "expires_at is in the past", {}));
  // Searched among the caller's own teams only. A team that exists but is not the caller's gets
  // the same answer as an unknown one, so the error does not reveal it.
  std::optional<Uuid> owner;
  if (body.owner) {
    owner = access::find_principal_team_by_slug(auth, *body.owner);
    if (!owner)
      return std::unexpected(make_validation_error_with_detail("enrollment_token.unknown_team",
                                                               "no team " + *body.owner, {}));
  }

  const std::string text = auth::generate_prefixed_token(TOKEN_PREFIX);
  // The digest covers the whole text, "tdn_" included, so a lookup has to hash the token exactly
  // as it was handed out.
  const auto digest = core::sha256(text);
  store::NewEnrollmentToken token;
  token.id = Uuid::v7();
  token.tenant_id = auth.tenant_id();
  token.name = std::move(*name);
  token.agent_kind = body.agent_kind;
  // Eight characters are "tdn_" and the first four of the generated part: enough to recognize a
  // token in the list, not to use it.
  token.token_prefix = text.substr(0, 8);
  token.token_hash = store::Bytes(digest.begin(), digest.end());
  boost::json::object label_object;
  for (const auto& [key, value] : labels) label_object[key] = value;
  token.labels = std::move(label_object);
  // A connector's token enrolls pods unless the body names another host kind; every other mode
  // falls back to `server`.
  token.host_kind = body.host_kind.value_or(
      mode == EnrollmentMode::connector ? core::HostKind::pod : core::HostKind::server);
  token.host_availability = body.host_availability.value_or(core::HostAvailability::always_on);
  token.mode = std::string(core::enum_text(mode));
  token.requires_approval = body.requires_approval;
  token.max_uses = body.max_uses;
  token.expires_at = body.expires_at;
  token.created_by = auth.principal.id();
  token.owner_team_id = owner;
  // The returned row is used from here on, since it also has what the body does not supply, such
  // as the use count and the creation time.
  auto row = store::insert_enrollment_token(*tx, token);
  if (!row) return std::unexpected(db_error(row.error()));

  EnrollmentTokenView view = enrollment_token_view(*row, caller_teams(auth));
  // The audit details are the view: the token's text is no part of it.
  if (auto audited =
          common::append_audit_and_commit(std::move(*tx), auth, "enrollment_token.create",
                                          "enrollment_token", row->id, core::to_json_value(view));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // The view can be moved from now, as the audit details were already made from it.
  return common::json_record_response(
      EnrollmentTokenCreated::of(std::move(view), text,
                                 without_trailing_slashes(auth.state->config.server.agent_url)),
      201);
}

// Revoking twice is no error: the second request also answers 204 and leaves its own audit event.
// The row is read first, within the caller's tenant, to tell an unknown id (404) and to have the
// name for the audit details.
HandlerAnswer revoke_enrollment_token(TenantAuth& auth, const Uuid& id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = store::find_enrollment_token_by_id(*tx, auth.tenant_id(), id);
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::unexpected(make_not_found_error("enrollment token"));
  if (auto done = store::set_enrollment_token_revoked(*tx, auth.tenant_id(), id); !done)
    return std::unexpected(db_error(done.error()));
  // Every replica drops what it cached for the token (class callers) once
  // the revocation commits.
  if (auto told = store::notify_credential_revoked(*tx, id); !told)
    return std::unexpected(db_error(told.error()));
  boost::json::object details;
  details["name"] = (*row)->name;
  if (auto audited =
          common::append_audit_and_commit(std::move(*tx), auth, "enrollment_token.revoke",
                                          "enrollment_token", id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Comes after the commit: dropped earlier, the entry could be cached again by a request that
  // still read the token as valid.
  agent::evict_agent_cache_entries(*auth.state, id);
  return access::no_content();
}

}  // namespace

// Only the prefix of the secret is in the row, so the view cannot give the text away.
EnrollmentTokenView enrollment_token_view(const store::EnrollmentToken& row,
                                          std::span<const store::TeamRecord> caller_teams) {
  EnrollmentTokenView view;
  view.name = row.name;
  view.agent_kind = row.agent_kind;
  // Labels that are no JSON object give an empty map, and a member whose value is no string is
  // left out.
  if (const auto* labels = row.labels.if_object())
    for (const auto& member : *labels)
      if (const auto* value = member.value().if_string())
        view.labels.emplace(std::string(member.key()), std::string(*value));
  view.host_kind = row.host_kind;
  view.host_availability = row.host_availability;
  // With no match `owner` stays unset, so a caller outside the team sees null, as for a token
  // without an owner.
  if (row.owner_team_id)
    for (const auto& team : caller_teams)
      if (team.id == *row.owner_team_id) view.owner = team.slug;
  view.mode = row.mode;
  view.requires_approval = row.requires_approval;
  view.max_uses = row.max_uses;
  view.expires_at = row.expires_at;
  view.id = row.id;
  view.prefix = row.token_prefix;
  view.uses = row.uses;
  view.revoked = row.revoked_at.has_value();
  view.created_at = row.created_at;
  return view;
}

// create_waits_outside keeps its default of false, so a creation runs on the blocking pool like
// the other two routes.
void add_enrollment_token_routes(http::Router& router,
                                 const std::shared_ptr<state::AppState>& state) {
  add_collection_routes<TokenCreate>(
      router, state,
      {.path = "/api/v1/enrollment-tokens",
       .tag = TAG,
       .list = {describe_list_enrollment_tokens_operation(), collect_list_enrollment_tokens_schemas,
                list_enrollment_tokens},
       .create = {describe_create_enrollment_token_operation(),
                  collect_create_enrollment_token_schemas, create_enrollment_token},
       .remove = {describe_revoke_enrollment_token_operation(),
                  collect_revoke_enrollment_token_schemas, revoke_enrollment_token}});
}

}  // namespace td::api::mgmt::enrollment
