/*
 * Describes the tenant's user and team endpoints as OpenAPI data; it handles no requests itself.
 * One set of functions returns an `Operation` with its parameters, body and responses, and the
 * other appends the component schemas those operations name. The two halves meet only through
 * strings such as "UserPage" or "TeamCreate", so a renamed component must change in both. The
 * functions keep no state and append without looking for a name already in `out`, so running two
 * of them on one vector can list "User" twice.
 */
#include "td-api/mgmt/access/users_schemas.hpp"

#include <string>
#include <utility>

#include "td-api/mgmt/access/schemas.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/page_parameters.hpp"
#include "td-core/api/users.hpp"

namespace td::api::mgmt::access {

namespace {

using namespace openapi;

// `required` is true because OpenAPI demands it of every path parameter.
Parameter path_uuid(std::string name) {
  return {.name = std::move(name),
          .location = ParameterLocation::path,
          .required = true,
          .description = std::nullopt,
          .schema = typed(Type::string, "uuid")};
}

// Carries the ETag that the get operations declare back to an update, which lists 412 for a failed
// precondition. The header is optional and may be null, so an update without it still fits the
// contract.
Parameter if_match_parameter() {
  return {.name = "If-Match",
          .location = ParameterLocation::header,
          .required = false,
          .description = std::nullopt,
          .schema = or_null(Type::string)};
}

// Declared after a list's own parameters.
void add_page_parameters(std::vector<Parameter>& out) { add_page_query_parameters(out); }

// Takes the response by value and returns it, so it can wrap `json_answer(...)` directly inside an
// initializer list.
Response with_etag(Response response) {
  response.headers.emplace("ETag", Header{typed(Type::string)});
  return response;
}

// Only refers to `component` by name. The schema itself has to be appended by the `*_schemas`
// function that goes with the operation.
Response json_answer(std::string description, std::string_view component) {
  return response_with(std::move(description), "application/json", schema_ref(component));
}

// `email` and `last_login_at` are nullable and also left out of `required`, so a reader of the
// contract must accept both null and absence. The other properties are always present.
ObjectSchema user_schema() {
  ObjectSchema schema;
  schema.properties.set("id", typed(Type::string, "uuid"));
  schema.properties.set("kind", schema_ref("UserKind"));
  schema.properties.set("issuer", typed(Type::string));
  schema.properties.set("subject", typed(Type::string));
  schema.properties.set("email", or_null(Type::string));
  schema.properties.set("display_name", typed(Type::string));
  schema.properties.set("teams", ArraySchema{typed(Type::string), std::nullopt});
  // Built as a local because `typed` gives a bare schema and the description has to be set before
  // the move.
  ObjectSchema disabled = typed(Type::boolean);
  disabled.description = "Membership in this tenant disabled.";
  schema.properties.set("disabled", std::move(disabled));
  schema.properties.set("last_login_at", or_null(Type::string, "date-time"));
  schema.required = {"id", "kind", "issuer", "subject", "display_name", "teams", "disabled"};
  return schema;
}

// One schema serves lists, single answers and updates. `members` stays out of `required`, so an
// answer may leave the members out and still be a valid Team.
ObjectSchema team_schema() {
  ObjectSchema schema;
  schema.properties.set("id", typed(Type::string, "uuid"));
  schema.properties.set("slug", typed(Type::string));
  schema.properties.set("display_name", typed(Type::string));
  schema.properties.set("source", schema_ref("TeamSource"));
  schema.properties.set("external_id", or_null(Type::string));
  schema.properties.set("members", ArraySchema{schema_ref("User"), std::nullopt});
  schema.required = {"id", "slug", "display_name", "source"};
  return schema;
}

// "User" refers to "UserKind", so the two are appended together; without the second the reference
// would dangle.
void add_user_schemas(NamedSchemas& out) {
  out.emplace_back("User", user_schema());
  // The kind of a principal, described once for every area.
  out.emplace_back("UserKind", user_kind_schema());
}

// Appends all that "Team" reaches: `source` needs "TeamSource", and `members` needs "User", which
// in turn needs "UserKind". A new reference in `team_schema` needs its target added here too.
void add_team_schemas(NamedSchemas& out) {
  out.emplace_back("Team", team_schema());
  out.push_back(named_enum_schema<TeamSource>());
  add_user_schemas(out);
}

}  // namespace

// ------------------------------------------------------------------ users

Operation list_users_operation() {
  // A named local rather than a returned initializer, since the page parameters are appended to
  // its vector after `q`.
  Operation op{.id = "listUsers"};
  op.parameters.push_back({.name = "q",
                           .location = ParameterLocation::query,
                           .required = false,
                           .description = std::nullopt,
                           .schema = typed(Type::string)});
  add_page_parameters(op.parameters);
  op.responses = {{"200", json_answer("Members of the tenant, service accounts included (`kind`).",
                                      "UserPage")}};
  return op;
}

// Both causes of a 404 share one response, and its description tells them apart by problem code. A
// new code for a status already listed belongs in that text.
Operation add_local_member_operation() {
  return {.id = "addLocalMember",
          .summary = "Make a local user a member of the tenant.",
          .parameters = {idempotency_key_parameter()},
          .request_body = json_body("AddMember"),
          .responses = {{"201", json_answer("Member added.", "User")},
                        {"404", problem_response("Not found.\n`not_found`: no local user has the "
                                                 "username;\n`auth.local_disabled`: local users "
                                                 "are disabled.")},
                        {"409", problem_response("Conflict (state, base hash, digest).\n"
                                                 "`member.exists`: the user is a member of the "
                                                 "tenant already.")},
                        {"422", problem_response("`user.invalid_username`: `username` is empty "
                                                 "or holds white space.")}}};
}

// The ETag declared here is what `updateMembership` takes as If-Match. The 404 uses the `first`
// half of the shared response, its name, so the reference follows if that name changes.
Operation get_user_operation() {
  return {.id = "getUser",
          .parameters = {id_parameter()},
          .responses = {{"200", with_etag(json_answer("User.", "User"))},
                        {"404", response_ref(not_found_response().first)}}};
}

Operation update_membership_operation() {
  return {.id = "updateMembership",
          .summary =
              "Disable or enable the user's membership in this tenant; the user and other "
              "tenants are unaffected.",
          .parameters = {id_parameter(), if_match_parameter()},
          .request_body = json_body("MembershipUpdate"),
          .responses = {{"200", json_answer("Updated user.", "User")},
                        {"412", response_ref(precondition_failed_response().first)}}};
}

// The page schema refers to "User" by name, so the user schemas must come along with it.
void user_list_schemas(NamedSchemas& out) {
  out.emplace_back("UserPage", page_of("User"));
  add_user_schemas(out);
  add_problem_schemas(out);
}

void add_member_schemas(NamedSchemas& out) {
  ObjectSchema body;
  body.properties.set("username", typed(Type::string));
  body.required = {"username"};
  // The request bodies set `closed`, while User and Team leave it at its default.
  body.closed = true;
  out.emplace_back("AddMember", std::move(body));
  add_user_schemas(out);
  add_problem_schemas(out);
}

void user_schemas(NamedSchemas& out) {
  add_user_schemas(out);
  add_problem_schemas(out);
}

// `disabled` is required because it is the whole change: true disables the membership, false
// enables it again, and an empty object is not valid.
void membership_update_schemas(NamedSchemas& out) {
  ObjectSchema body;
  body.properties.set("disabled", typed(Type::boolean));
  body.required = {"disabled"};
  body.closed = true;
  out.emplace_back("MembershipUpdate", std::move(body));
  add_user_schemas(out);
  add_problem_schemas(out);
}

// ------------------------------------------------------------------ teams

namespace {

// The refusals of a member change that the team's source or the member's
// kind rules out.
Response not_local_team() {
  // Shared by adding and removing a member, so both give the same 409 text.
  return problem_response("`team.not_local`: the members of a directory team come from its "
                          "group, those of an oidc team are synced at login.");
}
Response service_account_member() {
  return problem_response("`team.service_account`: a service account is bound to roles "
                          "directly, never through a team.");
}

}  // namespace

Operation list_teams_operation() {
  Operation op{.id = "listTeams"};
  add_page_parameters(op.parameters);
  op.responses = {{"200", json_answer("Teams.", "TeamPage")}};
  return op;
}

// The slug pattern allows 1 to 63 characters, one leading letter or digit plus up to 62 more: "a"
// and "ops-2" match, "-ops" and "Ops" do not. It stands only in this text, as the "TeamCreate"
// schema types `slug` as a plain string, so a changed rule has to be changed here as well.
Operation create_team_operation() {
  return {.id = "createTeam",
          .parameters = {idempotency_key_parameter()},
          .request_body = json_body("TeamCreate"),
          .responses = {{"201", json_answer("Created.", "Team")},
                        {"409", problem_response("Conflict (state, base hash, digest).\n"
                                                 "`team.exists`: a team with this slug exists.")},
                        {"422", problem_response(
                                    "Validation errors.\n"
                                    "`team.invalid_slug`: `slug` does not match "
                                    "`^[a-z0-9][a-z0-9-]{0,62}$`;\n"
                                    "`team.invalid_display_name`: `display_name` is empty;\n"
                                    "`team.external_id_required`: an oidc team needs the "
                                    "`external_id` of its group.")}}};
}

Operation get_team_operation() {
  return {.id = "getTeam",
          .parameters = {id_parameter()},
          .responses = {{"200", with_etag(json_answer("Team with members.", "Team"))}}};
}

// The 409 concerns a group set by a directory connection, the 422 the values sent, and the 412 the
// If-Match header.
Operation update_team_operation() {
  return {.id = "updateTeam",
          .parameters = {id_parameter(), if_match_parameter()},
          .request_body = json_body("TeamUpdate"),
          .responses = {{"200", json_answer("Updated.", "Team")},
                        {"409", problem_response("`team.synced`: a directory connection sets "
                                                 "this team's group; its `external_id` is not "
                                                 "given here.")},
                        {"412", response_ref(precondition_failed_response().first)},
                        {"422", problem_response(
                                    "`team.invalid_display_name`: `display_name` is empty;\n"
                                    "`team.external_id_required`: an oidc team keeps the "
                                    "`external_id` of its group, which may not be null.")}}};
}

// Here `team.synced` refuses the whole deletion, while in `updateTeam` the same code concerns only
// `external_id`.
Operation delete_team_operation() {
  return {.id = "deleteTeam",
          .parameters = {id_parameter()},
          .responses = {
              {"204", empty_response("Deleted. Fails while spec objects or role binding scopes "
                                     "reference the team.")},
              {"409", problem_response(
                          "Conflict (state, base hash, digest).\n"
                          "`team.synced`: a directory connection maps this team;\n"
                          "`team.in_use`: role bindings are scoped to the team, or spec objects "
                          "are owned by it.")}}};
}

// The member is named by the second path parameter, so there is no request body, and success is a
// 204 without content.
Operation add_team_member_operation() {
  return {.id = "addTeamMember",
          .parameters = {id_parameter(), path_uuid("user_id")},
          .responses = {{"204", empty_response("Added (local teams only).")},
                        {"409", not_local_team()},
                        {"422", service_account_member()}}};
}

Operation remove_team_member_operation() {
  return {.id = "removeTeamMember",
          .parameters = {id_parameter(), path_uuid("user_id")},
          .responses = {{"204", empty_response("Removed (local teams only).")},
                        {"409", not_local_team()},
                        {"422", service_account_member()}}};
}

void team_list_schemas(NamedSchemas& out) {
  out.emplace_back("TeamPage", page_of("Team"));
  add_team_schemas(out);
  add_problem_schemas(out);
}

void team_create_schemas(NamedSchemas& out) {
  ObjectSchema body;
  body.properties.set("slug", typed(Type::string));
  body.properties.set("display_name", typed(Type::string));
  // `or_null` is used with plain types, whereas this is a reference to an enum, so null is offered
  // as a second branch of a one-of. As `source` is not required either, it may be null or absent.
  body.properties.set("source",
                      OneOfSchema{{schema_ref("TeamSourceIn"), typed(Type::null)}, std::nullopt});
  // Cannot be in `required`, because only an oidc team needs it; that case is answered with the
  // 422 `team.external_id_required`.
  body.properties.set("external_id", or_null(Type::string));
  body.required = {"slug", "display_name"};
  body.closed = true;
  out.emplace_back("TeamCreate", std::move(body));
  // `add_team_schemas` brings "TeamSource" for answers but not this input enum, which the body
  // above refers to.
  out.push_back(named_enum_schema<TeamSourceIn>());
  add_team_schemas(out);
  add_problem_schemas(out);
}

void team_schemas(NamedSchemas& out) {
  add_team_schemas(out);
  add_problem_schemas(out);
}

// Nothing is required, so an empty object is a valid update.
void team_update_schemas(NamedSchemas& out) {
  ObjectSchema body;
  body.description = "A team update.";
  // Null keeps the display name, as absent does.
  body.properties.set("display_name", or_null(Type::string));
  // Unlike the display name, null is not the same as absent here: for an oidc team an explicit
  // null leads to `team.external_id_required`.
  body.properties.set("external_id", or_null(Type::string));
  body.closed = true;
  out.emplace_back("TeamUpdate", std::move(body));
  add_team_schemas(out);
  add_problem_schemas(out);
}

// Suits operations whose only JSON bodies are problems, such as `deleteTeam` with its empty 204.
void no_user_schemas(NamedSchemas& out) { add_problem_schemas(out); }

}  // namespace td::api::mgmt::access
