/*
 * Handles seven routes over a tenant's teams, each in a single tenant transaction that its handler
 * opens first. Reads commit it themselves, while changes hand it to append_audit_and_commit as
 * their last database step, so a change and its audit event share one transaction and an earlier
 * error return leaves it uncommitted. Reading and updating one team both go through
 * load_team_with_members, whose view is the answer as well as the source of the ETag. Adding and
 * removing members share check_team_member_change. The stored source text of a team decides which
 * changes it accepts.
 */
#include "td-api/mgmt/access/teams.hpp"

#include <boost/json/object.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/conditional.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/access/common.hpp"
#include "td-api/mgmt/access/users.hpp"
#include "td-api/mgmt/access/users_schemas.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-core/api/page.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"
#include "td-core/unicode.hpp"

namespace td::api::mgmt::access {

namespace {

// Turns the stored text into the enum shown in answers. Text other than the two directory sources
// reads as local. The checks further down compare the stored text itself, not this enum.
TeamSource team_source(std::string_view stored) {
  if (stored == "oidc") return TeamSource::oidc;
  if (stored == "ldap") return TeamSource::ldap;
  return TeamSource::local;
}

// Leaves members unset, which tells a team whose members were not loaded apart from one that has
// none, where the list is present but empty.
Team team_from_row(const store::TeamRecord& row) {
  return Team{row.id,          row.slug,    row.display_name, team_source(row.source),
              row.external_id, std::nullopt};
}

// Keeps the stored row beside the answer: update_team checks the row's source text, and hashes the
// view for the ETag.
struct LoadedTeam {
  store::TeamRecord row;
  Team view;  // with members
};

// The team with its members by user id, each with all of its team slugs.
ApiResult<LoadedTeam> load_team_with_members(store::Tx& tx, const Uuid& tenant_id,
                                             const Uuid& team_id) {
  // Two levels can fail here: the outer result is a database error, while an empty optional inside
  // it is an unknown team and becomes a 404. The other lookups in this file are read the same way.
  auto row = store::find_team_by_id(tx, tenant_id, team_id);
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::unexpected(make_not_found_error("team"));
  auto ids = store::list_team_member_ids(tx, tenant_id, team_id);
  if (!ids) return std::unexpected(db_error(ids.error()));
  // Slugs for all the members are fetched in one call, before the loop that reads the member rows
  // one by one.
  auto slugs = load_team_slugs_by_user(tx, tenant_id, *ids);
  if (!slugs) return std::unexpected(std::move(slugs.error()));
  Team view = team_from_row(**row);
  // Set before the loop, so that a team without members answers with an empty list rather than an
  // unset one.
  view.members.emplace();
  for (const Uuid& id : *ids) {
    auto member = store::get_tenant_member(tx, tenant_id, id);
    if (!member) return std::unexpected(db_error(member.error()));
    // An id without a member row in the tenant is left out, so the view can hold fewer members
    // than there are ids.
    if (!*member) continue;
    auto found = slugs->find(id);
    // A user missing from the map gets an empty slug list. The slugs are moved out of the map,
    // which works because an id is expected once in the list; a second look at the same id would
    // find them already taken.
    view.members->push_back(user_from_member_row(
        **member, found == slugs->end() ? std::vector<std::string>{} : std::move(found->second)));
  }
  // The row can be moved now because the view was built from its own copies of the fields.
  return LoadedTeam{std::move(**row), std::move(view)};
}

// Accepts 1 to 63 characters of lowercase ASCII letters, digits and hyphens, where the first may
// not be a hyphen. So "a-1" and "a-" pass, while "-a", "A1" and the empty string fail. Keep it in
// step with the pattern quoted in create_team's error.
bool is_valid_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 63) return false;
  // Plain range comparisons keep the test to ASCII and independent of the locale, and bytes of
  // multi-byte characters fail it.
  const auto lower_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // front() needs a non-empty slug, which the length test above has ensured.
  if (!lower_or_digit(slug.front())) return false;
  for (char c : slug)
    if (!lower_or_digit(c) && c != '-') return false;
  return true;
}

// Trims only for the test: a name such as " Ops " passes and is handed to the store with its
// spaces.
bool is_blank(std::string_view text) { return core::trim_white_space(text).empty(); }

// Shared by create_team and update_team, so both report a blank name with the same code.
ApiError blank_display_name() {
  return make_validation_error("team.invalid_display_name", "display_name must not be empty", {});
}
// Used when an oidc team is created without a group id and when an update tries to clear it.
ApiError external_id_required() {
  return make_validation_error("team.external_id_required",
                               "an oidc team needs the external_id of its group", {});
}

// For audit details, where an absent text is written as an explicit null instead of leaving the
// key out.
boost::json::value text_or_null(const std::optional<std::string>& text) {
  if (text) return boost::json::value(*text);
  return nullptr;
}

// Answers one page of teams without their members. The cursor holds a slug, so a page continues
// from the slug at which the one before it stopped.
HandlerAnswer list_teams(TenantAuth& auth, const core::api::PageQuery& page_query) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto after = common::decode_page_cursor(page_query.cursor);
  if (!after) return std::unexpected(std::move(after.error()));
  const std::size_t size = core::api::page_size(page_query);
  // The number of rows to fetch is derived from the page size by fetch_limit.
  // finish_page_with_cursor must be given that same size, not the fetch limit, to cut the page and
  // decide on a next cursor.
  auto rows = store::list_teams_page(*tx, auth.tenant_id(), *after,
                                     static_cast<std::int64_t>(common::fetch_limit(size)));
  if (!rows) return std::unexpected(db_error(rows.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  // The lambda picks the slug as the cursor key, so it has to stay the column that list_teams_page
  // orders and continues by.
  auto page = common::finish_page_with_cursor(
      std::move(*rows), size, [](const store::TeamRecord& row) { return row.slug; });
  core::api::Page<Team> out;
  out.next_cursor = std::move(page.next_cursor);
  for (const auto& row : page.items) out.items.push_back(team_from_row(row));
  return common::json_record_response(out);
}

// Answers the team with its members and an ETag computed over that same view. update_team computes
// its own from an equally loaded view, so a client can send this value back in If-Match.
HandlerAnswer get_team(TenantAuth& auth, const Uuid& id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto team = load_team_with_members(*tx, auth.tenant_id(), id);
  if (!team) return std::unexpected(std::move(team.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  return common::set_etag_header(common::json_record_response(team->view),
                                 common::record_etag(team->view));
}

// Checks the body first, then whether the slug is taken, and only then inserts. The answer is a
// 201 without an ETag; a client gets one by reading the team.
HandlerAnswer create_team(TenantAuth& auth, const TeamCreate& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (!is_valid_slug(body.slug))
    return std::unexpected(make_validation_error("team.invalid_slug",
                                                 "slug must match ^[a-z0-9][a-z0-9-]{0,62}$", {}));
  if (is_blank(body.display_name)) return std::unexpected(blank_display_name());
  // A body that names no source makes a local team, the one kind whose members can be changed
  // through these routes.
  const TeamSourceIn source = body.source.value_or(TeamSourceIn::local);
  // Members of an oidc team come from a group at login, so the team must name that group; a
  // missing and an empty id are refused alike.
  if (source == TeamSourceIn::oidc && (!body.external_id || body.external_id->empty()))
    return std::unexpected(external_id_required());
  // Looking the slug up first lets a taken one be answered with a 409 that names it, instead of a
  // plain database error from the insert.
  auto existing = store::find_team_by_slug(*tx, auth.tenant_id(), body.slug);
  if (!existing) return std::unexpected(db_error(existing.error()));
  if (*existing)
    return std::unexpected(
        make_api_error_with_detail(409, "team.exists", "team " + body.slug + " exists"));
  // This text is what gets stored, and later checks compare it with literals such as "oidc" and
  // "local", so the enum's texts and those literals must agree.
  const std::string source_text(core::enum_text(source));
  auto row = store::insert_team(*tx, auth.tenant_id(), Uuid::v7(), body.slug, body.display_name,
                                source_text, body.external_id);
  if (!row) return std::unexpected(db_error(row.error()));
  Team view = team_from_row(*row);
  // A new team has no members, so the empty list is filled in here without another query, giving
  // the view the same shape as a loaded team.
  view.members.emplace();
  boost::json::object details;
  details["slug"] = row->slug;
  details["source"] = source_text;
  details["external_id"] = text_or_null(body.external_id);
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "team.create", "team",
                                                     row->id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return common::json_record_response(view, 201);
}

// Changes the display name, the external id or both, provided the client's If-Match fits the team
// as it is now. All checks come before the write, and the answer carries the new ETag.
HandlerAnswer update_team(TenantAuth& auth, const Uuid& id, const http::Headers& headers,
                          const TeamUpdate& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // An absent name means no change and passes; only a name that was sent and is blank is refused.
  if (body.display_name && is_blank(*body.display_name))
    return std::unexpected(blank_display_name());
  // The full load is needed even though only the row changes, because the ETag covers the members
  // too.
  auto current = load_team_with_members(*tx, auth.tenant_id(), id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (auto matched = common::check_if_match_header(headers, common::record_etag(current->view));
      !matched)
    return std::unexpected(std::move(matched.error()));
  // Tests presence rather than value, so even an explicit null is refused for a directory team.
  // Its display name can still be changed.
  if (current->row.source == "ldap" && body.external_id.present)
    return std::unexpected(
        make_api_error(409, "team.synced", "a directory connection sets this team's group"));
  // An oidc team may be pointed at another group but not left without one. A local team passes
  // here and may have its external id cleared.
  if (current->row.source == "oidc" && body.external_id.is_null())
    return std::unexpected(external_id_required());
  // Presence travels beside the value because an empty value alone is ambiguous: false with no
  // value leaves the column as it is, true with no value clears it, and true with text sets it.
  if (auto updated = store::update_team(*tx, auth.tenant_id(), id, body.display_name,
                                        body.external_id.present, body.external_id.value);
      !updated)
    return std::unexpected(db_error(updated.error()));
  // Loaded again inside the same transaction, so that the body and the ETag describe the team
  // after the update. Reusing the earlier view would hand the client an ETag that is already
  // stale.
  auto team = load_team_with_members(*tx, auth.tenant_id(), id);
  if (!team) return std::unexpected(std::move(team.error()));
  // Null in these details stands for a field that was not sent and, for external_id, also for one
  // that was cleared.
  boost::json::object details;
  details["display_name"] = text_or_null(body.display_name);
  details["external_id"] = text_or_null(body.external_id.value);
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "team.update", "team",
                                                     id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return common::set_etag_header(common::json_record_response(team->view),
                                 common::record_etag(team->view));
}

// Deletes a team only while no role binding is scoped to it and no spec object is owned by it.
// Local and oidc teams can be deleted; a directory team has to lose its mapping first.
HandlerAnswer delete_team(TenantAuth& auth, const Uuid& id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto team = store::find_team_by_id(*tx, auth.tenant_id(), id);
  if (!team) return std::unexpected(db_error(team.error()));
  if (!*team) return std::unexpected(make_not_found_error("team"));
  // Taken before the delete because the object count, the error messages and the audit event all
  // need it.
  const std::string slug = (*team)->slug;
  if ((*team)->source == "ldap")
    return std::unexpected(make_api_error(
        409, "team.synced", "a directory connection maps this team; remove the mapping first"));
  // Bindings are counted by the team's id but spec objects by its slug, so both keys are needed.
  // Both counts are read before either is judged, and bindings are reported first: with 2 bindings
  // and 3 objects the answer mentions only the 2 bindings.
  auto bindings = store::count_role_bindings_scoped_to_team(*tx, auth.tenant_id(), id);
  if (!bindings) return std::unexpected(db_error(bindings.error()));
  auto objects = store::count_spec_objects_owned_by_team(*tx, auth.tenant_id(), slug);
  if (!objects) return std::unexpected(db_error(objects.error()));
  if (*bindings > 0)
    return std::unexpected(make_api_error_with_detail(
        409, "team.in_use",
        std::to_string(*bindings) + " role binding(s) are scoped to team " + slug));
  if (*objects > 0)
    return std::unexpected(make_api_error_with_detail(
        409, "team.in_use",
        std::to_string(*objects) + " spec object(s) are owned by team " + slug));
  if (auto deleted = store::delete_team(*tx, auth.tenant_id(), id); !deleted)
    return std::unexpected(db_error(deleted.error()));
  boost::json::object details;
  details["slug"] = slug;
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "team.delete", "team",
                                                     id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return no_content();
}

// What both member changes check, in this order: the team, the user's
// membership of the tenant (disabled or not), the team's source, the
// account's kind.
ApiResult<store::TeamRecord> check_team_member_change(store::Tx& tx, const Uuid& tenant_id,
                                                      const Uuid& team_id, const Uuid& user_id) {
  // The two lookups come first, so an unknown team or user is answered with a 404 whatever the
  // team's source is.
  auto team = store::find_team_by_id(tx, tenant_id, team_id);
  if (!team) return std::unexpected(db_error(team.error()));
  if (!*team) return std::unexpected(make_not_found_error("team"));
  auto member = store::find_tenant_member(tx, tenant_id, user_id);
  if (!member) return std::unexpected(db_error(member.error()));
  if (!*member) return std::unexpected(make_not_found_error("user"));
  // Tested apart from the other sources only for its message; the status and code are the same as
  // below.
  if ((*team)->source == "ldap")
    return std::unexpected(
        make_api_error(409, "team.not_local", "members of directory teams come from their group"));
  // Compares with "local" instead of listing the synced sources, so any other stored source is
  // refused as well.
  if ((*team)->source != "local")
    return std::unexpected(
        make_api_error(409, "team.not_local", "members of oidc teams are synced at login"));
  // Applies to removals too, since both member changes run through this function.
  if ((*member)->kind == "service")
    return std::unexpected(make_validation_error(
        "team.service_account", "service accounts are bound directly, not through teams", {}));
  // Hands the row back so the callers can put the team's slug in the audit event without a second
  // lookup.
  return std::move(**team);
}

// Both member events name the team by slug and the user by id; the team's own id goes in as the
// audited object.
boost::json::object member_details(const store::TeamRecord& team, const Uuid& user_id) {
  boost::json::object details;
  details["slug"] = team.slug;
  details["user_id"] = user_id.to_string();
  return details;
}

HandlerAnswer add_team_member(TenantAuth& auth, const Uuid& team_id, const Uuid& user_id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto team = check_team_member_change(*tx, auth.tenant_id(), team_id, user_id);
  if (!team) return std::unexpected(std::move(team.error()));
  // Adding a member twice changes nothing and is no error.
  if (auto added = store::add_team_member(*tx, auth.tenant_id(), team_id, user_id); !added)
    return std::unexpected(db_error(added.error()));
  // The store's result is not looked at beyond failure, so adding an existing member still writes
  // an audit event.
  if (auto audited = common::append_audit_and_commit(
          std::move(*tx), auth, "team.member_add", "team", team_id, member_details(*team, user_id));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return no_content();
}

// Unlike adding, removing is not repeatable: the second removal of the same user is a 404.
HandlerAnswer remove_team_member(TenantAuth& auth, const Uuid& team_id, const Uuid& user_id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto team = check_team_member_change(*tx, auth.tenant_id(), team_id, user_id);
  if (!team) return std::unexpected(std::move(team.error()));
  auto removed = store::remove_team_member(*tx, auth.tenant_id(), team_id, user_id);
  if (!removed) return std::unexpected(db_error(removed.error()));
  // The count of removed rows tells whether the user was in the team. Checking it before the audit
  // call keeps a removal that did nothing out of the audit log.
  if (*removed != 1) return std::unexpected(make_not_found_error("team member"));
  if (auto audited =
          common::append_audit_and_commit(std::move(*tx), auth, "team.member_remove", "team",
                                          team_id, member_details(*team, user_id));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return no_content();
}

using TeamId = PathParam<"id", Uuid>;
using MemberId = PathParam<"user_id", Uuid>;

}  // namespace

// The routes share one context step, which produces the TenantAuth their handlers receive. The
// types given to tenant_work follow the order of the handler's parameters after auth, and the
// names inside PathParam must match the placeholders in the path.
void add_team_routes(http::Router& router, const std::shared_ptr<state::AppState>& state) {
  auto context = admin_context_step(state);
  router.route("GET", "/api/v1/teams", list_teams_operation(), USERS_TAG, team_list_schemas,
               tenant_work<QueryParams<core::api::PageQuery>>(context, list_teams));
  router.route("POST", "/api/v1/teams", create_team_operation(), USERS_TAG, team_create_schemas,
               tenant_work<JsonBody<TeamCreate>>(context, create_team));
  router.route("GET", "/api/v1/teams/{id}", get_team_operation(), USERS_TAG, team_schemas,
               tenant_work<TeamId>(context, get_team));
  router.route("PATCH", "/api/v1/teams/{id}", update_team_operation(), USERS_TAG,
               team_update_schemas,
               tenant_work<TeamId, RequestHeaders, JsonBody<TeamUpdate>>(context, update_team));
  router.route("DELETE", "/api/v1/teams/{id}", delete_team_operation(), USERS_TAG, no_user_schemas,
               tenant_work<TeamId>(context, delete_team));
  // TeamId and MemberId both yield a Uuid, so swapping them here would still compile and would
  // pass the user's id as the team's.
  router.route("PUT", "/api/v1/teams/{id}/members/{user_id}", add_team_member_operation(),
               USERS_TAG, no_user_schemas, tenant_work<TeamId, MemberId>(context, add_team_member));
  router.route("DELETE", "/api/v1/teams/{id}/members/{user_id}", remove_team_member_operation(),
               USERS_TAG, no_user_schemas,
               tenant_work<TeamId, MemberId>(context, remove_team_member));
}

}  // namespace td::api::mgmt::access
