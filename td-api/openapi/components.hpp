#pragma once
// The response components and component schemas that the agent and
// management descriptions share. Every function builds a fresh value.
//
// An operation documents a status with a shared response by its name only
// (response_ref(unauthorized_response().first)), never by copying it.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-api/openapi/model.hpp"

namespace td::api::openapi {

using NamedResponse = std::pair<std::string, Response>;

// The problem components carry the Problem schema in full under
// "application/problem+json".
NamedResponse unauthorized_response();          // 401
NamedResponse forbidden_response();             // 403
NamedResponse not_found_response();             // 404
NamedResponse conflict_response();              // 409
NamedResponse precondition_failed_response();   // 412
NamedResponse validation_failed_response();     // 422
NamedResponse explore_runner_error_response();  // 502
NamedResponse explore_timeout_response();       // 504
NamedResponse chat_deleted_response();          // 410
NamedResponse login_throttled_response();       // 429, with Retry-After
// "application/json" with a reference to a component schema.
NamedResponse accepted_response();     // 202, the Operation schema and Location
NamedResponse fleet_error_response();  // the Fleet protocol routes' errors
// The body that response carries: statusCode, error, message.
ObjectSchema fleet_error_schema();

// All twelve, for a document's response components.
std::vector<NamedResponse> shared_responses();

// How each credential that an operation's security requirement may name
// is sent, as the server reads it, by name: every credential of the
// Authorization header under each of its scheme words (td-api/http/
// scheme_words.hpp), named by its stem and the word (`apiTokenBearer`,
// `apiTokenToken`, `apiTokenApiKey`; `vectorBearer`, …; the Fleet
// protocol's `fleetAccessApiKey`, …); the TLS client certificate
// `agentMtls`; the session cookie `session` and the `csrfToken` header
// that goes with it on unsafe methods.
std::map<std::string, SecurityScheme> security_schemes();

// How a management operation is called: with an API token, or with the
// session cookie, joined by its CSRF token on a method other than GET,
// HEAD and OPTIONS.
std::vector<SecurityRequirement> management_security(std::string_view method);
// The session cookie alone, with its CSRF token as above.
std::vector<SecurityRequirement> session_security(std::string_view method);

// For the name of a credential sent in the Authorization header, its
// names under each scheme word, in the words' order; empty for any other
// scheme.
std::vector<std::string> authorization_scheme_names(std::string_view name);

// The body of every API error (td-api/error.hpp's Problem); its
// `diagnostics` items refer to the Diagnostic schema.
ObjectSchema problem_schema();

// One validation finding, the items of Problem's `diagnostics`; refers to
// Level, Severity and AgentKind.
ObjectSchema diagnostic_schema();
// Appends Problem, then Diagnostic and the schemas Diagnostic refers to.
void add_problem_schemas(NamedSchemas& schemas);
// Appends the Problem pairs once for every response of the operation whose
// content refers to Problem: what a route's collector gathers for its
// error answers.
void add_problem_schemas_for(const Operation& operation, NamedSchemas& schemas);

// A label selector in the long form; refers to Labels and
// SelectorRequirement.
ObjectSchema selector_schema();
// `Labels`: label key to value, the one schema of that name.
ObjectSchema labels_schema();
// Refers to SelectorOperator.
ObjectSchema selector_requirement_schema();
ObjectSchema selector_operator_schema();
ObjectSchema runner_ref_schema();

// Appends what SelectorRequirement refers to: SelectorOperator. Runs right
// after SelectorRequirement has been added.
void add_selector_requirement_dependencies(NamedSchemas& schemas);

}  // namespace td::api::openapi
