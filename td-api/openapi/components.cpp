/*
 * Builds the OpenAPI parts that several descriptions share: security schemes and requirements,
 * error and acceptance responses, and the component schemas they point to. The Authorization
 * schemes come from one table crossed with the scheme words, and the same naming function serves
 * both building and lookup, so the two cannot drift apart. Responses are name and value pairs, and
 * the problem ones go through a single helper that embeds the problem schema. References are plain
 * names, so a document that uses a schema from here must also add the schemas it refers to.
 */
#include "td-api/openapi/components.hpp"

#include "td-api/http/scheme_words.hpp"
#include "td-api/error.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/record_forms.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::api::openapi {

namespace {

// The Problem schema is embedded in full, so the response does not refer to Problem. It still
// refers to Diagnostic through the `diagnostics` items, and the document needs that component.
NamedResponse problem_response(std::string name, std::string description) {
  return {std::move(name), response_with(std::move(description), std::string(PROBLEM_CONTENT_TYPE),
                                         problem_schema())};
}

// Takes the schema by value and returns it, so a description can be added within a single
// `properties.set` call.
ObjectSchema described(ObjectSchema schema, std::string description) {
  schema.description = std::move(description);
  return schema;
}

// A credential sent in the Authorization header: declared once under each
// scheme word, named by its stem and the word ("vector" and "Token":
// "vectorToken"). The route descriptions name it under the word its agents
// send: "Bearer", or "ApiKey" for the Fleet protocol's keys.
struct AuthorizationCredential {
  // The first half of the scheme's name. Stem and word together must be unique, because
  // security_schemes() emplaces into a map and a second entry of the same name would be dropped
  // silently.
  std::string_view stem;
  // Opens the scheme's description and is followed by ", sent as …", so it carries no closing full
  // stop.
  std::string_view what;
  // Stands between angle brackets in the description: "token" under the word "Bearer" gives
  // `Authorization: Bearer <token>`.
  std::string_view placeholder;
};

// A new row gets a scheme under every word in security_schemes() and is found by
// authorization_scheme_names() without further changes.
constexpr AuthorizationCredential AUTHORIZATION_CREDENTIALS[] = {
    {"apiToken", "An API token (`tdk_…`) of a user or service account", "token"},
    {"mcpAccess",
     "An MCP access token (`tdo_…`) that an OAuth grant issued, taken on `/mcp` only", "token"},
    {"enrollment", "An enrollment token (`tdn_…`)", "token"},
    {"agent", "An enrolled agent's credential", "credential"},
    {"telegraf", "The credential of an enrolled Telegraf agent", "credential"},
    {"vector", "The credential of an enrolled Vector agent", "credential"},
    {"logstash", "The credential of an enrolled Logstash agent", "credential"},
    {"alloy", "The credential of an enrolled Alloy agent", "credential"},
    {"taldrinAgent", "The credential of an enrolled Taldrin agent", "credential"},
    {"connector", "The connector's credential", "credential"},
    {"fleetEnrollment", "The Fleet protocol's enrollment API key", "key"},
    {"fleetAccess", "The Fleet protocol's access API key", "key"},
};

std::string scheme_name(const AuthorizationCredential& credential, std::string_view word) {
  return std::string(credential.stem) + std::string(word);
}

// Compares whole names, so "vectorToken" finds the row of "vector" while the bare stem "vector"
// finds nothing. The pointer refers to the static table and stays valid for the program's life.
const AuthorizationCredential* authorization_credential(std::string_view name) {
  for (const auto& credential : AUTHORIZATION_CREDENTIALS)
    for (auto word : http::CREDENTIAL_SCHEME_WORDS)
      if (name == scheme_name(credential, word)) return &credential;
  return nullptr;
}

}  // namespace

std::map<std::string, SecurityScheme> security_schemes() {
  std::map<std::string, SecurityScheme> out;
  for (const auto& credential : AUTHORIZATION_CREDENTIALS) {
    for (auto word : http::CREDENTIAL_SCHEME_WORDS) {
      // Only "Bearer" is put in lower case for the `scheme` value; the other words keep their
      // spelling there. The scheme's name and its description use the word unchanged in both
      // cases.
      out.emplace(scheme_name(credential, word),
                  SecurityScheme{.type = SecuritySchemeType::http,
                                 .scheme = word == "Bearer" ? "bearer" : std::string(word),
                                 .description = std::string(credential.what) +
                                                ", sent as `Authorization: " + std::string(word) +
                                                " <" + std::string(credential.placeholder) +
                                                ">`."});
    }
  }
  // The schemes from here on are not in the credential table, so authorization_scheme_names()
  // returns an empty list for them.
  out.emplace("agentMtls",
              SecurityScheme{.type = SecuritySchemeType::mutual_tls,
                             .description = "The client certificate of the TLS connection, "
                                            "checked against the tenant's trust anchors."});
  out.emplace("session",
              SecurityScheme{.type = SecuritySchemeType::api_key,
                             .in = ApiKeyLocation::cookie,
                             .name = "td_session",
                             .description = "The session cookie `td_session` that signing in sets."});
  out.emplace("csrfToken",
              SecurityScheme{.type = SecuritySchemeType::api_key,
                             .in = ApiKeyLocation::header,
                             .name = "X-CSRF-Token",
                             .description = "The session's CSRF token (`csrf_token` of `getMe`), "
                                            "sent beside the session cookie on every method but "
                                            "GET, HEAD and OPTIONS."});
  return out;
}

// Schemes within one requirement are all needed together, while the requirements of the list are
// alternatives. The CSRF token therefore joins the session's own requirement; as a second list
// entry it would read as sufficient alone. The method is compared in upper case, so "get" would
// count as unsafe.
std::vector<SecurityRequirement> session_security(std::string_view method) {
  const bool safe = method == "GET" || method == "HEAD" || method == "OPTIONS";
  SecurityRequirement session{{"session", {}}};
  if (!safe) session.emplace("csrfToken", std::vector<std::string>{});
  return {std::move(session)};
}

// The token and the session are separate entries, either of which is enough. For "POST" the result
// is [{apiTokenBearer}, {session, csrfToken}], for "GET" it is [{apiTokenBearer}, {session}].
std::vector<SecurityRequirement> management_security(std::string_view method) {
  std::vector<SecurityRequirement> out = {SecurityRequirement{{"apiTokenBearer", {}}}};
  for (auto& requirement : session_security(method)) out.push_back(std::move(requirement));
  return out;
}

// The word in the given name does not matter: "vectorToken" and "vectorBearer" both return the
// full set of names for "vector".
std::vector<std::string> authorization_scheme_names(std::string_view name) {
  const AuthorizationCredential* credential = authorization_credential(name);
  if (credential == nullptr) return {};
  std::vector<std::string> out;
  for (auto word : http::CREDENTIAL_SCHEME_WORDS) out.push_back(scheme_name(*credential, word));
  return out;
}

// Properties are set in the order in which problem_body() writes the members, and a test compares
// the two lists. A new member belongs at the same place in both.
ObjectSchema problem_schema() {
  ObjectSchema schema;
  schema.description =
      "An RFC 9457 problem document with the error's `code` and, for\n"
      "validation errors, its `diagnostics`.";
  schema.properties.set("type", described(typed(Type::string, "uri-reference"),
                                          "Always `about:blank`: `code` tells the errors apart."));
  schema.properties.set("title", typed(Type::string));
  schema.properties.set("status", typed(Type::integer));
  ObjectSchema code = typed(Type::string);
  code.example = "change_set.digest_mismatch";
  schema.properties.set("code", std::move(code));
  schema.properties.set("detail", typed(Type::string));
  schema.properties.set("diagnostics", ArraySchema{schema_ref("Diagnostic")});
  schema.properties.set("request_id",
                        described(typed(Type::string), "The request's `X-Request-Id`."));
  // `detail`, `diagnostics` and `request_id` stay out of this list, since a problem may come
  // without them.
  schema.required = {"type", "title", "status", "code"};
  return schema;
}

// The four required members are set first, in line with the array form, whose first four values
// must be there. The remaining ones may be left out or null.
ObjectSchema diagnostic_schema() {
  ObjectSchema schema;
  schema.properties.set("level", schema_ref("Level"));
  schema.properties.set("severity", schema_ref("Severity"));
  schema.properties.set("code", described(typed(Type::string),
                                         "Stable machine-readable code, e.g. `spec.unknown_field`."));
  schema.properties.set("message", typed(Type::string));
  // The optional members are never written as null, but every reader of a
  // diagnostic takes null for not given.
  schema.properties.set("file", or_null(Type::string));
  schema.properties.set(
      "path", or_null(Type::string, {},
                      "Key path inside the file, e.g. `spec.instances.\"inputs.cpu\".options.interval`."));
  schema.properties.set("line", nullable(unsigned_32()));
  schema.properties.set("host", or_null(Type::string, {}, "The host it concerns."));
  schema.properties.set("agent_kind", or_null(Type::string, {},
                                              "The agent kind it concerns (an `AgentKind` name)."));
  schema.properties.set("agent_version", or_null(Type::string, {}, "Agent version (L2/L3)."));
  schema.properties.set("artifact_hash", or_null(Type::string));
  schema.properties.set("secret", or_null(Type::string, {},
                                          "The Secret the diagnostic is about (`render.secret_*`)."));
  schema.required = {"level", "severity", "code", "message"};
  return schema;
}

// Appends without looking for entries already there, so calling it twice gives each name twice.
// AgentKind is named only in the description text of `agent_kind`, not by a schema reference.
void add_problem_schemas(NamedSchemas& schemas) {
  schemas.emplace_back("Problem", problem_schema());
  // Readers take a diagnostic as its object or as the array of its
  // members' values in order, of which the first four must be there.
  schemas.emplace_back("Diagnostic", record_forms<core::Diagnostic>(diagnostic_schema()));
  schemas.push_back(named_enum_schema<core::Level>());
  schemas.push_back(named_enum_schema<core::Severity>());
  schemas.push_back(named_enum_schema<core::AgentKind>());
}

// Two matching responses append the five schemas twice, ten entries in all. Answers that are not a
// Response held in place, such as references to shared components, are passed over.
void add_problem_schemas_for(const Operation& operation, NamedSchemas& schemas) {
  const Schema problem = schema_ref("Problem");
  for (const auto& [status, answer] : operation.responses) {
    const auto* response = std::get_if<Response>(&answer);
    if (response == nullptr) continue;
    for (const auto& [type, content] : response->content) {
      // Matches the reference only. A response made by problem_response() holds the schema in
      // full, which is not equal to it, and so adds nothing here.
      if (content.schema == problem) {
        add_problem_schemas(schemas);
        // One match is enough for a response: without this, a second content type that refers to
        // Problem would append the set again.
        break;
      }
    }
  }
}

// The second line has the "`code`: cause." form, so labelled_codes() reads `auth.unauthenticated`
// from it, and join_answer_line() can add another cause of the same code to it.
NamedResponse unauthorized_response() {
  return problem_response("Unauthorized",
                          "Missing or invalid credentials.\n`auth.unauthenticated`: no "
                          "credential, or one that is unknown, expired or revoked, or whose user "
                          "is disabled.");
}

NamedResponse forbidden_response() {
  return problem_response("Forbidden",
                          "Not allowed.\n`authz.denied`: the caller's roles do not allow it.");
}

NamedResponse not_found_response() {
  return problem_response("NotFound",
                          "Not found.\n`not_found`: the caller's tenant holds no such thing, or "
                          "the tenant is being deleted.");
}

NamedResponse conflict_response() {
  return problem_response("Conflict", "Conflict (state, base hash, digest).");
}

NamedResponse precondition_failed_response() {
  return problem_response("PreconditionFailed",
                          "If-Match did not match.\n`precondition_failed`: `If-Match` names "
                          "another entity tag than the current one.");
}

NamedResponse validation_failed_response() {
  return problem_response("ValidationFailed", "Validation errors.");
}

NamedResponse explore_runner_error_response() {
  return problem_response("ExploreRunnerError",
                          "`explore.runner_error`: the runner could not handle the request "
                          "(browser unavailable, session lost); `detail` says why.");
}

// Only `explore.timeout` is labelled here: `explore.runner_unavailable` has no colon after it, so
// labelled_codes() does not report it.
NamedResponse explore_timeout_response() {
  return problem_response("ExploreTimeout",
                          "`explore.timeout`: the runner did not answer in time "
                          "(`explore.runner_unavailable` when it did not even claim the "
                          "request within 15 s).");
}

// The code stands in parentheses without a colon, so labelled_codes() finds none in this
// description.
NamedResponse chat_deleted_response() {
  return problem_response("ChatDeleted", "The chat was deleted (`chat.deleted`).");
}

NamedResponse login_throttled_response() {
  NamedResponse named = problem_response(
      "LoginThrottled",
      "`auth.throttled`: too many failed logins for the username or from the client address "
      "(how-it-works.md §14); `Retry-After` says when to try again.");
  // The header counts whole seconds, and zero is allowed.
  ObjectSchema seconds = typed(Type::integer, "int64");
  seconds.minimum = 0;
  named.second.headers.emplace("Retry-After", Header{std::move(seconds)});
  return named;
}

// Refers to the Operation schema by name, which the document must supply; no function here adds
// it.
NamedResponse accepted_response() {
  NamedResponse named{"Accepted", response_with("Accepted; poll the operation.", "application/json",
                                                schema_ref("Operation"))};
  named.second.headers.emplace("Location", Header{typed(Type::string)});
  return named;
}

NamedResponse fleet_error_response() {
  return {"FleetError",
          response_with("Fleet-style error body.", "application/json", schema_ref("FleetError"))};
}

ObjectSchema fleet_error_schema() {
  ObjectSchema schema;
  // The answer's HTTP status, an unsigned 16-bit number.
  schema.properties.set("statusCode", integer_schema<std::uint16_t>());
  schema.properties.set("error", typed(Type::string));
  schema.properties.set("message", typed(Type::string));
  schema.required = {"statusCode", "error", "message"};
  return schema;
}

// The list holds plain function pointers, so each builder must take no arguments and return a
// NamedResponse. The order is kept in the result and is checked against the test's table, so a new
// builder needs a row at the same position there.
std::vector<NamedResponse> shared_responses() {
  std::vector<NamedResponse> all;
  for (auto build : {unauthorized_response, forbidden_response, not_found_response,
                     conflict_response, precondition_failed_response, validation_failed_response,
                     explore_runner_error_response, explore_timeout_response, chat_deleted_response,
                     login_throttled_response, accepted_response, fleet_error_response}) {
    all.push_back(build());
  }
  return all;
}

// Keys are free and each value must be a string: {"env": "prod"} fits, {"env": 1} does not.
ObjectSchema labels_schema() {
  ObjectSchema schema = typed(Type::object);
  schema.description = "Label key to value.";
  schema.property_names = typed(Type::string);
  schema.additional_properties = typed(Type::string);
  return schema;
}

// Nothing is required, so an empty object fits as well. Labels and SelectorRequirement must be
// among the document's schemas for the references to resolve.
ObjectSchema selector_schema() {
  ObjectSchema schema;
  schema.description = "A label selector in the long form (docs/spec-format.md).";
  schema.properties.set("matchLabels", schema_ref("Labels"));
  schema.properties.set("matchExpressions", ArraySchema{schema_ref("SelectorRequirement")});
  return schema;
}

ObjectSchema selector_requirement_schema() {
  ObjectSchema schema;
  schema.properties.set("key", typed(Type::string));
  schema.properties.set("operator", schema_ref("SelectorOperator"));
  schema.properties.set("values", ArraySchema{typed(Type::string)});
  schema.required = {"key", "operator"};
  // The operators that compare with values need at least one.
  ObjectSchema without_values = any_value();
  // This describes what must not match. "In" with `values` [] matches and is refused; "In" with
  // ["linux"] has one item, over the maximum of zero, so it does not match and is taken. "Exists"
  // is outside this enumeration and is taken with or without values.
  ObjectSchema with_values = any_value();
  for (const char* op : {"In", "NotIn", "Glob", "NotGlob"}) with_values.enumeration.emplace_back(op);
  without_values.properties.set("operator", std::move(with_values));
  ArraySchema none{any_value(), std::nullopt};
  none.max_items = 0;
  // A property's schema applies only when the property is present, so "In" with no `values` at all
  // also matches the refused form.
  without_values.properties.set("values", std::move(none));
  // Without this, an object that lacks `operator` would match the refused form too, as an absent
  // property passes its schema.
  without_values.required = {"operator"};
  schema.refused = std::move(without_values);
  return schema;
}

// The spellings must agree with those listed in selector_requirement_schema(), or its rule on
// empty `values` would no longer apply to the renamed operator.
ObjectSchema selector_operator_schema() {
  ObjectSchema schema = typed(Type::string);
  for (const char* op : {"In", "NotIn", "Exists", "DoesNotExist", "Glob", "NotGlob", "Gt", "Lt"}) {
    schema.enumeration.emplace_back(op);
  }
  return schema;
}

ObjectSchema runner_ref_schema() {
  ObjectSchema schema;
  schema.properties.set("id", typed(Type::string, "uuid"));
  schema.properties.set("name", described(typed(Type::string), "Host name."));
  schema.required = {"id", "name"};
  return schema;
}

// The operator schema refers to nothing further, so this one entry completes what
// SelectorRequirement needs.
void add_selector_requirement_dependencies(NamedSchemas& schemas) {
  schemas.emplace_back("SelectorOperator", selector_operator_schema());
}

}  // namespace td::api::openapi
