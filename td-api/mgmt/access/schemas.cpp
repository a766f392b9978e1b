/*
 * Builds the API descriptions of the token, role binding and service account routes. Operations
 * name their body and answer schemas only by reference, while the collectors append the schemas
 * behind those names to a list the caller owns. The two meet only through the strings, so a
 * reference added to an operation needs an entry of the same name in the collector registered with
 * its route. No state is kept between calls. A collector may append one name twice:
 * token_create_schemas adds Role for the request body and again for ApiToken.
 */
#include "td-api/mgmt/access/schemas.hpp"

#include <string>
#include <utility>

#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/api/access.hpp"
#include "td-core/types/role.hpp"

namespace td::api::mgmt::access {

namespace {

using namespace openapi;

constexpr const char* IDEMPOTENCY_KEY_TEXT =
    "Kept 24 h per principal and tenant (see the API conventions).";
constexpr const char* ITEMS_TEXT = "An unpaginated list (bounded by configuration).";

// A list of roles or null: the type list array and null.
Schema role_list_or_null(std::string text) {
  // The flag puts null into the type list itself, giving "type":["array","null"], so the text can
  // sit on the array and no wrapper is needed around it.
  return ArraySchema{schema_ref("Role"), std::move(text), true};
}

// Wraps an element schema in an object with the one required member items. The description goes on
// this outer object, hence the nullopt for the array. Callers here pass the whole element schema
// and not a reference, so its fields are written out inside the list; the same builder also makes
// the named entry, which keeps both copies equal.
ObjectSchema items_of(Schema element) {
  ObjectSchema list = with_text(ObjectSchema{}, ITEMS_TEXT);
  list.properties.set("items", ArraySchema{std::move(element), std::nullopt});
  list.required = {"items"};
  return list;
}

// The three members that may be null (roles, expires_at, last_used_at) are also the ones left out
// of required, so a reader of a token has to accept them as null and as absent. The object stays
// open because ApiTokenCreated extends it.
ObjectSchema api_token_schema() {
  ObjectSchema schema;
  schema.properties.set("id", typed(Type::string, "uuid"));
  schema.properties.set("name", typed(Type::string));
  schema.properties.set("prefix", typed(Type::string));
  schema.properties.set("owner", schema_ref("ActorRef"));
  schema.properties.set(
      "roles", role_list_or_null("The roles the token is restricted to; null for all of the "
                                 "owner's."));
  schema.properties.set("expires_at", or_null(Type::string, "date-time"));
  schema.properties.set("last_used_at", or_null(Type::string, "date-time"));
  schema.properties.set("revoked", typed(Type::boolean));
  schema.required = {"id", "name", "prefix", "owner", "revoked"};
  return schema;
}

// The references follow directly behind ApiToken; the tests read the three entries after it, so
// nothing may be put between these two calls.
void add_token_view_schemas(NamedSchemas& out) {
  out.emplace_back("ApiToken", api_token_schema());
  add_api_token_references(out);
}

// An enumeration with the single value true narrows the boolean: true matches, false does not.
ObjectSchema true_schema() {
  ObjectSchema schema = typed(Type::boolean);
  schema.enumeration.emplace_back(true);
  return schema;
}

// Each alternative requires its own key, and a one-of accepts exactly one match. {"owner":"web"}
// matches one alternative; {} matches none because of required; {"tenant":false} matches none
// because True refuses false; and {"tenant":true,"owner":"web"} matches two, since the
// alternatives are open, and is refused as well.
Schema role_binding_scope_schema() {
  ObjectSchema tenant;
  // An all-of with one element carries a description next to a reference, as schema_ref takes just
  // the name.
  tenant.properties.set("tenant", AllOfSchema{{schema_ref("True")}, "The whole tenant."});
  tenant.required = {"tenant"};
  ObjectSchema owner;
  owner.properties.set("owner", with_text(typed(Type::string), "Team slug."));
  owner.required = {"owner"};
  ObjectSchema selector;
  selector.properties.set("selector", schema_ref("Selector"));
  selector.required = {"selector"};
  return OneOfSchema{{std::move(tenant), std::move(owner), std::move(selector)},
                     "Where a binding applies: the whole tenant, the hosts a team owns, or\n"
                     "the hosts a selector matches."};
}

// Both time limits come with a boolean: expired belongs to expires_at and due to review_due. The
// booleans are required while the times may be null or absent, so a client can read the state of a
// binding that has no limit at all.
ObjectSchema role_binding_schema() {
  ObjectSchema schema;
  schema.properties.set("id", typed(Type::string, "uuid"));
  schema.properties.set("subject_kind", AllOfSchema{{schema_ref("SubjectKind")},
                                                    "`user` includes service accounts."});
  schema.properties.set("subject_id", typed(Type::string, "uuid"));
  schema.properties.set("role", schema_ref("Role"));
  schema.properties.set("scope", schema_ref("RoleBindingScope"));
  schema.properties.set("created_at", typed(Type::string, "date-time"));
  schema.properties.set(
      "expires_at", or_null(Type::string, "date-time", "From then on the binding grants nothing."));
  schema.properties.set(
      "expired",
      with_text(typed(Type::boolean), "Expired: listed until deleted or extended by a review."));
  schema.properties.set("review_due",
                        or_null(Type::string, "date-time", "When the binding is due for review."));
  schema.properties.set(
      "due", with_text(typed(Type::boolean), "The review is due (`review_due` has passed)."));
  schema.properties.set("reviewed_by",
                        or_null(Type::string, "uuid", "The admin of the last review."));
  schema.properties.set("reviewed_at", or_null(Type::string, "date-time"));
  // Eight of the twelve members. The four left out (expires_at, review_due, reviewed_by,
  // reviewed_at) are those that may be null; a new member that may be null belongs to them.
  schema.required = {"id",    "subject_kind", "subject_id", "role",
                     "scope", "created_at",   "expired",    "due"};
  return schema;
}

// Follows the references down from RoleBinding: it names SubjectKind, Role and RoleBindingScope,
// and the scope in turn names True and Selector. A new reference in one of the builders above
// needs its entry here, which then serves the list, create and review routes together.
void add_role_binding_schemas(NamedSchemas& out) {
  out.emplace_back("RoleBinding", role_binding_schema());
  out.emplace_back("SubjectKind", subject_kind_schema());
  out.push_back(named_enum_schema<core::Role>());
  out.emplace_back("RoleBindingScope", role_binding_scope_schema());
  out.emplace_back("True", true_schema());
  out.emplace_back("Selector", selector_schema());
  out.emplace_back("Labels", labels_schema());
  out.emplace_back("SelectorRequirement", selector_requirement_schema());
  add_selector_requirement_dependencies(out);
}

// The description may be absent but not null, whereas owner may be either. The create body
// differs: there description may be null too.
ObjectSchema service_account_schema() {
  ObjectSchema schema;
  schema.properties.set("id", typed(Type::string, "uuid"));
  schema.properties.set("name", typed(Type::string));
  schema.properties.set("description", typed(Type::string));
  schema.properties.set("owner", or_null(Type::string, std::nullopt, "Slug of the owning team."));
  schema.properties.set("created_at", typed(Type::string, "date-time"));
  schema.required = {"id", "name", "created_at"};
  return schema;
}

}  // namespace

// The values come from the enum type, so this file holds no second list of them to keep in step.
ObjectSchema subject_kind_schema() { return enum_schema<api::SubjectKind>(); }

void add_api_token_references(NamedSchemas& out) {
  // The shared ActorRef, so that every area registers the same schema.
  out.emplace_back("ActorRef", actor_ref_schema());
  // The helper returns name and schema as one pair, with the name Role taken from the enum, so it
  // is pushed whole where the neighbours spell their names out.
  out.push_back(named_enum_schema<core::Role>());
  out.emplace_back("UserKind", user_kind_schema());
}

// Used by the creates of role bindings and service accounts. The token creates leave it out, and
// their 201 text says what follows: a retry creates another token.
Parameter idempotency_key_parameter() {
  return {.name = "Idempotency-Key",
          .location = ParameterLocation::header,
          .required = false,
          .description = IDEMPOTENCY_KEY_TEXT,
          .schema = or_null(Type::string)};
}

// Sets nothing but the description, so no content type or schema is documented; this fits the 204
// answers, which have no body in HTTP.
Response empty_response(std::string description) {
  Response response;
  response.description = std::move(description);
  return response;
}

// ---------------------------------------------------------------- tokens

Operation list_tokens_operation() {
  return {.id = "listTokens",
          .responses = {{"200", response_with("Tokens of the caller (admins see all).",
                                              "application/json", schema_ref("Items_ApiToken"))}}};
}

namespace {

// A create's answers: the new token, or a refusal of its fields.
Responses token_created_responses() {
  // Shared by the tenant and the platform create, so both of their collectors have to supply
  // ApiTokenCreated. The 422 is written out here and not taken from the shared validation answer
  // because it lists the codes of token creation.
  return {{"201",
           response_with("Created. The token value is returned once; a retry creates another "
                         "token.",
                         "application/json", schema_ref("ApiTokenCreated"))},
          {"422", problem_response("Validation errors.\n"
                                   "`token.invalid_name`: `name` is not 1 to 255 characters;\n"
                                   "`token.expired`: `expires_at` is in the past;\n"
                                   "`token.roles_not_held`: the owner does not hold a role "
                                   "the token names.")}};
}

}  // namespace

// The string given to json_body has to equal the name under which token_create_schemas appends the
// body.
Operation create_token_operation() {
  return {.id = "createToken",
          .request_body = json_body("TokenCreate"),
          .responses = token_created_responses()};
}

Operation revoke_token_operation() {
  return {.id = "revokeToken",
          .parameters = {id_parameter()},
          .responses = {{"204", empty_response("Revoked.")}}};
}

void token_list_schemas(NamedSchemas& out) {
  add_token_view_schemas(out);
  out.emplace_back("Items_ApiToken", items_of(api_token_schema()));
  add_problem_schemas(out);
}

// Collects the request body, the answer and what both refer to. Only name is required; leaving out
// roles, or sending null, means all of the owner's roles.
void token_create_schemas(NamedSchemas& out) {
  ObjectSchema create;
  create.properties.set("name", typed(Type::string));
  create.properties.set("service_account_id", or_null(Type::string, "uuid"));
  create.properties.set("roles",
                        role_list_or_null("Act with at most these of the owner's roles (default "
                                          "all)."));
  create.properties.set("expires_at", or_null(Type::string, "date-time"));
  create.required = {"name"};
  // A closed schema refuses unknown members, so a misspelt key such as "role" is an error instead
  // of being dropped, which would quietly give a token all roles.
  create.closed = true;
  out.emplace_back("TokenCreate", std::move(create));
  out.push_back(named_enum_schema<core::Role>());
  ObjectSchema secret;
  secret.properties.set("token", with_text(typed(Type::string), "Shown once."));
  secret.required = {"token"};
  // An all-of demands that the answer match both parts: the fields of ApiToken and the extra token
  // member. This works only while ApiToken is open; closed, it would refuse token as an unknown
  // member and no answer could match.
  out.emplace_back("ApiTokenCreated", AllOfSchema{{schema_ref("ApiToken"), std::move(secret)},
                                                  "A new token with its secret, shown once."});
  add_token_view_schemas(out);
  add_problem_schemas(out);
}

// Answers with the same list schema as listTokens, so the names token_list_schemas collects cover
// it.
Operation list_platform_tokens_operation() {
  return {.id = "listPlatformTokens",
          .summary = "Platform tokens: API tokens of platform admins that act across tenants.",
          .responses = {{"200", response_with("Every platform token, newest first.",
                                              "application/json", schema_ref("Items_ApiToken"))}}};
}

// The body has no roles and no service_account_id: a platform token belongs to the caller and
// carries all the rights, so neither can be chosen.
Operation create_platform_token_operation() {
  return {.id = "createPlatformToken",
          .summary = "An API token of the caller for the platform API (tenants, catalog "
                     "imports), with all of a platform admin's rights.",
          .request_body = json_body("PlatformTokenCreate"),
          .responses = token_created_responses()};
}

// The 404 points to a shared answer. The helper returns a pair, and its first half is the name to
// refer to, so the name is not spelled again here.
Operation revoke_platform_token_operation() {
  return {.id = "revokePlatformToken",
          .parameters = {id_parameter()},
          .responses = {{"204", empty_response("Revoked.")},
                        {"404", response_ref(not_found_response().first)}}};
}

// Adds its own body and leaves the rest to token_create_schemas, which brings ApiTokenCreated and
// the problem schemas; they must not be dropped from there on the tenant route's account alone.
void platform_token_create_schemas(NamedSchemas& out) {
  ObjectSchema create;
  create.properties.set("name", typed(Type::string));
  create.properties.set("expires_at", or_null(Type::string, "date-time"));
  create.required = {"name"};
  create.closed = true;
  out.emplace_back("PlatformTokenCreate", std::move(create));
  token_create_schemas(out);
}

// ---------------------------------------------------------- role bindings

Operation list_role_bindings_operation() {
  // The due filter is wider than the due member of a binding: by its text it also takes expired
  // ones. A binding that has expired but has no review_due is found by the filter while its own
  // due is false.
  return {.id = "listRoleBindings",
          .parameters = {{.name = "subject_id",
                          .location = ParameterLocation::query,
                          .required = false,
                          .description = std::nullopt,
                          .schema = typed(Type::string, "uuid")},
                         {.name = "due",
                          .location = ParameterLocation::query,
                          .required = false,
                          .description = "Only bindings to review: due or expired.",
                          .schema = typed(Type::boolean)}},
          .responses = {{"200", response_with("Role bindings.", "application/json",
                                              schema_ref("Items_RoleBinding"))}}};
}

// Both refusals refer to shared answers, whereas the token and service account creates write
// theirs out with their own codes.
Operation create_role_binding_operation() {
  return {.id = "createRoleBinding",
          .parameters = {idempotency_key_parameter()},
          .request_body = json_body("RoleBindingCreate"),
          .responses = {
              {"201", response_with("Created.", "application/json", schema_ref("RoleBinding"))},
              {"409", response_ref(conflict_response().first)},
              {"422", response_ref(validation_failed_response().first)}}};
}

Operation delete_role_binding_operation() {
  return {.id = "deleteRoleBinding",
          .parameters = {id_parameter()},
          .responses = {{"204", empty_response("Deleted.")}}};
}

// The one operation in this file that documents a 403. It answers with the whole binding, so
// RoleBinding and its references are collected along with the body.
Operation review_role_binding_operation() {
  return {
      .id = "reviewRoleBinding",
      .parameters = {id_parameter()},
      .request_body = json_body("RoleBindingReview"),
      .responses = {
          {"200", response_with(
                      "Reviewed: the binding with the reviewer, the next due date and its expiry.",
                      "application/json", schema_ref("RoleBinding"))},
          {"403", response_ref(forbidden_response().first)},
          {"422", response_ref(validation_failed_response().first)}}};
}

void role_binding_list_schemas(NamedSchemas& out) {
  add_role_binding_schemas(out);
  out.emplace_back("Items_RoleBinding", items_of(role_binding_schema()));
  add_problem_schemas(out);
}

// The caller sets only these six members. As the body is closed, sending back a listed binding
// with its id, created_at or expired is refused.
void role_binding_create_schemas(NamedSchemas& out) {
  ObjectSchema create;
  create.properties.set("subject_kind", AllOfSchema{{schema_ref("SubjectKind")},
                                                    "`user` includes service accounts."});
  create.properties.set("subject_id", typed(Type::string, "uuid"));
  create.properties.set("role", schema_ref("Role"));
  create.properties.set("scope", schema_ref("RoleBindingScope"));
  create.properties.set("expires_at",
                        or_null(Type::string, "date-time",
                                "From then on the binding grants nothing; in the future."));
  create.properties.set("review_due",
                        or_null(Type::string, "date-time", "When the binding is due for review."));
  create.required = {"subject_kind", "subject_id", "role", "scope"};
  create.closed = true;
  out.emplace_back("RoleBindingCreate", std::move(create));
  add_role_binding_schemas(out);
  add_problem_schemas(out);
}

// Nothing is required, so {} is a valid review, but absent does not mean the same for both
// members. By their texts {} keeps the expiry and sets no further review, while
// {"expires_at":null} removes the expiry and likewise ends the reviews. To keep a review cycle
// going, review_due has to be sent each time.
void role_binding_review_schemas(NamedSchemas& out) {
  ObjectSchema review;
  review.properties.set(
      "review_due",
      or_null(Type::string, "date-time", "The next review; null or absent: no further review."));
  review.properties.set(
      "expires_at", or_null(Type::string, "date-time",
                            "The new expiry, in the future; null removes it, absent keeps it."));
  review.closed = true;
  out.emplace_back("RoleBindingReview", std::move(review));
  add_role_binding_schemas(out);
  add_problem_schemas(out);
}

// ------------------------------------------------------- service accounts

Operation list_service_accounts_operation() {
  return {.id = "listServiceAccounts",
          .responses = {{"200", response_with("Service accounts.", "application/json",
                                              schema_ref("Items_ServiceAccount"))}}};
}

// The codes in the 409 and 422 texts are the ones create_service_account returns in
// service_accounts.cpp; a code changed there has to be changed here by hand.
Operation create_service_account_operation() {
  return {.id = "createServiceAccount",
          .parameters = {idempotency_key_parameter()},
          .request_body = json_body("SaCreate"),
          .responses = {
              {"201", response_with("Created.", "application/json", schema_ref("ServiceAccount"))},
              {"409", problem_response("Conflict (state, base hash, digest).\n"
                                       "`service_account.exists`: a service account of this name "
                                       "exists.")},
              {"422", problem_response("Validation errors.\n"
                                       "`service_account.invalid_name`: `name` is not a valid "
                                       "name;\n"
                                       "`service_account.unknown_team`: `owner` names no team of "
                                       "the caller.")}}};
}

// The 409 stands for a delete the database refuses over a foreign key, which the handler turns
// into service_account.in_use.
Operation delete_service_account_operation() {
  return {.id = "deleteServiceAccount",
          .summary = "Delete a service account with its tokens and role bindings.",
          .description =
              "409 `service_account.in_use` once the account has acted (schema.md "
              "`service_account`).",
          .parameters = {id_parameter()},
          .responses = {{"204", empty_response("Deleted.")},
                        {"409", problem_response("Conflict (state, base hash, digest).\n"
                                                 "`service_account.in_use`: the account has "
                                                 "acted and is referenced.")}}};
}

void service_account_list_schemas(NamedSchemas& out) {
  out.emplace_back("ServiceAccount", service_account_schema());
  out.emplace_back("Items_ServiceAccount", items_of(service_account_schema()));
  add_problem_schemas(out);
}

// Only name is required. The owner is given as a slug, which the handler resolves to a team id
// before storing; null or absent leaves the account without a team.
void service_account_create_schemas(NamedSchemas& out) {
  ObjectSchema create;
  create.properties.set("name", typed(Type::string));
  create.properties.set("description", or_null(Type::string));
  create.properties.set("owner", or_null(Type::string, std::nullopt, "Team slug."));
  create.required = {"name"};
  create.closed = true;
  out.emplace_back("SaCreate", std::move(create));
  out.emplace_back("ServiceAccount", service_account_schema());
  add_problem_schemas(out);
}

// For routes that answer without a record. The problem schemas still go in, because a delete can
// be refused with a problem, such as the 409 of deleteServiceAccount.
void no_schemas(NamedSchemas& out) { add_problem_schemas(out); }

}  // namespace td::api::mgmt::access
