#include "td-api/app/frame_answers.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "td-api/common/endpoint_access.hpp"
#include "td-api/common/idempotency.hpp"
#include "td-api/error.hpp"
#include "td-api/mgmt/tools/handlers.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"

namespace td::api::app {

namespace {

using namespace openapi;
using common::AccessClass;

// Operations of a tenant class whose handlers count nothing, or build no
// tenant context at all.
constexpr std::string_view UNCOUNTED[] = {
    "logout",        "listSessionChoices", "chooseSession", "getMe",
    "getMcpRequest", "approveMcpRequest",  "denyMcpRequest"};

// Operations that authenticate themselves and still build the caller's
// tenant context, counted.
constexpr std::string_view SELF_AUTHENTICATING_TENANT[] = {"mcpMessage"};

// Operations whose handlers read a page query (`limit`, `cursor`) that
// their descriptions do not list as parameters; the query is refused all
// the same.
constexpr std::string_view UNDECLARED_PAGE_QUERY[] = {"listAgentActions", "listConnectionRuns",
                                                      "listHosts", "listTenants"};

bool reads_undeclared_page_query(std::string_view operation_id) {
  return std::ranges::find(UNDECLARED_PAGE_QUERY, operation_id) != std::end(UNDECLARED_PAGE_QUERY);
}

// The routes under the Fleet tag whose handlers answer problem documents:
// the diagnostics uploads.
constexpr std::string_view PROBLEM_ANSWERING_FLEET[] = {"fleetUploadStart", "fleetUploadChunk",
                                                        "fleetUploadFinish"};

// Operations whose handlers seal or open a tenant's secret values, which
// a replica without the secret key refuses.
constexpr std::string_view NEEDS_SECRET_KEY[] = {
    "writeSecretValue",         "stageSecretValue",     "createAuditSink",
    "updateAuditSink",          "createConnection",     "updateConnection",
    "replaceAssistantProviders", "assistantLlmStream",  "getTestEvidence",
    "downloadAgentDiagnostics", "directoryLogin",       "discoverGrafanaCloud",
    "manageGrafanaCloud"};

// Operations whose handlers wait on an outside party (an identity
// provider, a directory, a secret source, a language model, Grafana Cloud,
// the telemetry store, a download) on the outside-call threads.
constexpr std::string_view WAITS_OUTSIDE[] = {
    "oidcLogin",          "oidcCallback",        "directoryLogin",       "getCatalogWasm",
    "rankAgentPipelines", "discoverGrafanaCloud", "manageGrafanaCloud",  "getWindowsInstaller",
    "createAuditSink",    "updateAuditSink",     "createConnection",     "updateConnection",
    "assistantLlmStream", "importCatalogBundle"};

// The 503 of an outside call that could not run (outside_call_refused).
constexpr std::string_view OUTSIDE_CALL_REFUSED =
    "`overloaded`: too many outside calls of this caller, or of its tenant, are waiting to run, "
    "or no thread for outside calls came free in time; `Retry-After` says when to try again.";

// The 503 of an agent request whose client certificate is to be checked
// against a revocation list that could not be fetched then.
constexpr std::string_view CRL_FETCH_REFUSED =
    "`overloaded`: the trust anchor's revocation list could not be fetched: too many of the "
    "tenant's revocation-list fetches are waiting to run, or no thread for outside calls came "
    "free in time; `Retry-After` says when to try again.";

// Operations that take no database connection, or answer 503 for a reason
// of their own (readiness).
constexpr std::string_view NO_POOL_WAIT[] = {"healthLive", "healthReady",
                                             "getMcpResourceMetadata", "getResourceMetadata",
                                             "getAuthorizationServerMetadata"};

// Pushes take their body as it comes, JSON or CSV, and refuse one that
// does not read with their own 422; the frame reads no record of them.
constexpr std::string_view RAW_BODY[] = {"pushInventory", "pushTargets"};

bool reads_raw_body(std::string_view operation_id) {
  return std::ranges::find(RAW_BODY, operation_id) != std::end(RAW_BODY);
}

// Operations whose body is any JSON value, relayed as it is: no record to
// fit and no limit on its keys.
constexpr std::string_view FREE_JSON_BODY[] = {"assistantLlmStream"};

bool reads_free_json_body(std::string_view operation_id) {
  return std::ranges::find(FREE_JSON_BODY, operation_id) != std::end(FREE_JSON_BODY);
}

bool is_tenant_class(AccessClass access) {
  return access != AccessClass::public_ && access != AccessClass::platform;
}

bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool has_json_body(const Operation& op) {
  if (!op.request_body) return false;
  for (const auto& [type, content] : op.request_body->content)
    if (type == "application/json" || type.ends_with("+json")) return true;
  return false;
}

bool has_query(const Operation& op, std::string_view name = {}) {
  return std::ranges::any_of(op.parameters, [&](const Parameter& p) {
    return p.location == ParameterLocation::query && (name.empty() || p.name == name);
  });
}

// A path parameter, which a path segment can fail to be: a UUID or a
// number it does not spell, or text at all when it decodes to bytes that
// are no UTF-8.
bool has_path_parameter(const Operation& op) {
  return std::ranges::any_of(
      op.parameters, [](const Parameter& p) { return p.location == ParameterLocation::path; });
}

void add_if_missing(Operation& op, std::string status, ResponseOrRef response) {
  op.responses.try_emplace(std::move(status), std::move(response));
}

Response problem_answer(std::string text) {
  return response_with(std::move(text), std::string(PROBLEM_CONTENT_TYPE), schema_ref("Problem"));
}

// The frame's problem answer under `status`: added when the operation
// describes none; joined to the operation's own answer otherwise, with the
// problem document beside a body of another kind (an OAuth error), so that
// the frame's codes are listed beside the operation's own.
void add_problem_answer(Operation& op, const std::string& status, Response frame) {
  auto [at, added] = op.responses.try_emplace(status, frame);
  if (added) return;
  auto* own = std::get_if<Response>(&at->second);
  if (own == nullptr) return;
  own->content.set(std::string(PROBLEM_CONTENT_TYPE), Content{schema_ref("Problem")});
  if (own->description.find(frame.description) == std::string::npos)
    own->description += "\n" + frame.description;
}

Response with_retry_after(Response response) {
  ObjectSchema seconds = typed(Type::integer, "int64");
  seconds.minimum = 0;
  response.headers["Retry-After"] = Header{std::move(seconds)};
  return response;
}

// What the listener refuses in any request's head, before a route sees it.
constexpr const char* FRAMING_REFUSED =
    "`invalid_request`: the head cannot be trusted (HTTP/1.1): a `Transfer-Encoding` that does "
    "not end in `chunked`, no `Host` field or two; the connection is closed";

// What passes the header bound, on either protocol.
constexpr const char* HEADER_BOUND_REFUSED =
    "`invalid_request`: the head, or the trailer section after the body, is larger than the "
    "server takes (`max_header_bytes`), and so is a chunk line (HTTP/1.1); over HTTP/1.1 the "
    "connection is closed";

// The 400 of the readers that a management request passes (the path, the
// query string, the body, the chat header, the idempotency key).
void add_bad_request(Operation& op, bool tenant, bool post) {
  std::vector<std::string> reasons;
  const bool page = reads_undeclared_page_query(op.id.value_or(""));
  if (has_path_parameter(op))
    reasons.emplace_back("`invalid_request`: a path segment does not read as its parameter");
  if (page || has_query(op))
    reasons.emplace_back("`invalid_query`: the query string does not read");
  if (page || has_query(op, "cursor"))
    reasons.emplace_back("`invalid_cursor`: the cursor does not decode");
  if (has_query(op, "selector"))
    reasons.emplace_back("`selector.invalid`: the label selector does not parse");
  if (has_json_body(op) && !reads_raw_body(op.id.value_or(""))) {
    // A free body has no record to fit and no limit on its keys.
    const bool record = !reads_free_json_body(op.id.value_or(""));
    constexpr std::string_view text_limit =
        "a text over 256 KiB (1 MiB as the value of a `content` member)";
    if (record) {
      reasons.emplace_back(
          "`invalid_json`, `invalid_body`: the body is not JSON, or not the operation's record");
      reasons.push_back(fmt::format("`limits`: the body nests deeper than 32, holds {} or more "
                                    "object keys than the operation takes",
                                    text_limit));
    } else {
      reasons.emplace_back("`invalid_json`: the body is not JSON");
      reasons.push_back(
          fmt::format("`limits`: the body nests deeper than 32 or holds {}", text_limit));
    }
  }
  if (tenant)
    reasons.emplace_back(
        "`assistant.invalid_chat`: `X-Assistant-Chat` names no chat of the caller");
  if (post)
    reasons.emplace_back("`idempotency_key`: `Idempotency-Key` is longer than 255 characters");
  reasons.emplace_back(FRAMING_REFUSED);
  reasons.emplace_back(HEADER_BOUND_REFUSED);
  std::string text = "The request does not read:";
  for (const auto& reason : reasons) text += "\n" + reason + ";";
  text.back() = '.';
  add_problem_answer(op, "400", problem_answer(std::move(text)));
}

// The listener's refusal of an HTTP/1.1 head that names a transfer coding
// it does not take (one it does not know, or any before chunked), with the
// connection closed: what it refused is the request's framing.
Response coding_not_taken() {
  return problem_answer(
      "`invalid_request`: `Transfer-Encoding` names a coding the server does not know, or one "
      "before `chunked` (HTTP/1.1); the connection is closed.");
}

void add_server_failure(Operation& op) {
  add_problem_answer(op, "500",
                     problem_answer("`internal`: the server could not complete the request; the "
                                    "failure is logged."));
}

bool listed(std::span<const std::string_view> ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

// The listener's 413 for a body larger than the whole budget of bodies in
// memory: it could never be held, so it is refused for good.
constexpr std::string_view OVER_BUDGET =
    "`too_large`: the body is larger than `max_buffered_body_bytes`, the most the server holds "
    "of request bodies in memory; sent again, it is refused again.";

// The listener's 503 for a body it cannot take at the moment.
constexpr const char* BODY_REFUSED_FOR_LOAD =
    "`overloaded`: too many request bodies are being read, or held in memory, to take this "
    "one now; `Retry-After` says when to try again.";

// The 503 of a management operation: the secret key missing, for the
// operations that need it; a database connection that did not come free
// in time (or work the database turned away for load), for every operation
// that waits for one. An operation's own 503 gains both.
void add_unavailable(Operation& op, std::string_view id) {
  std::vector<std::string> reasons;
  if (listed(NEEDS_SECRET_KEY, id))
    reasons.emplace_back(
        "`secrets.unavailable`: the secret key is not loaded on this replica.");
  const bool pool = !listed(NO_POOL_WAIT, id);
  if (pool)
    reasons.emplace_back(
        "`overloaded`: no database connection came free in time, or the database turned the "
        "work away for load; `Retry-After` says when to try again.");
  const bool outside = listed(WAITS_OUTSIDE, id);
  if (outside) reasons.emplace_back(OUTSIDE_CALL_REFUSED);
  // The listener's refusals of a body for load.
  const bool body = op.request_body.has_value();
  if (body) reasons.emplace_back(BODY_REFUSED_FOR_LOAD);
  if (reasons.empty()) return;
  std::string text;
  for (const auto& reason : reasons) text += (text.empty() ? "" : "\n") + reason;
  Response answer = problem_answer(text);
  if (pool || outside || body) answer = with_retry_after(std::move(answer));
  auto [at, added] = op.responses.try_emplace("503", answer);
  if (added) return;
  auto* own = std::get_if<Response>(&at->second);
  if (own == nullptr) return;
  own->description += "\n" + text;
  own->content.set(std::string(PROBLEM_CONTENT_TYPE), Content{schema_ref("Problem")});
  own->headers.merge(answer.headers);
}

// Operations of the agent listener that take no database connection.
constexpr std::string_view AGENT_NO_POOL_WAIT[] = {"fleetStatus", "fleetUpgradePgpKey"};

// The 503 of an agent operation: a database connection that did not come
// free in time (or work the database turned away for load), for every
// operation that waits for one, in the Fleet protocol's body where its
// handlers answer so; every place for a request body taken, for every
// operation that reads one, as a problem document. An operation's own 503
// gains them; one that is the overload answer itself keeps its text.
void add_agent_unavailable(Operation& op, bool fleet_errors) {
  const std::string id = op.id.value_or("");
  const bool pool = !listed(AGENT_NO_POOL_WAIT, id);
  std::vector<std::string> reasons;
  if (pool)
    reasons.emplace_back(
        "`overloaded`: no database connection came free in time, or the database turned the "
        "work away for load; `Retry-After` says when to try again.");
  // Authenticating the agent checks its client certificate, if it has
  // one, against its trust anchor's revocation list.
  if (pool) reasons.emplace_back(CRL_FETCH_REFUSED);
  if (op.request_body) reasons.emplace_back(BODY_REFUSED_FOR_LOAD);
  if (reasons.empty()) return;
  auto [at, added] = op.responses.try_emplace("503", Response{});
  auto* answer = std::get_if<Response>(&at->second);
  if (answer == nullptr) return;
  const bool own_overload = !added && answer->description.starts_with("Overloaded");
  for (std::size_t i = own_overload && pool ? 1 : 0; i < reasons.size(); ++i)
    if (answer->description.find(reasons[i]) == std::string::npos)
      answer->description += (answer->description.empty() ? "" : "\n") + reasons[i];
  if (pool && fleet_errors && !own_overload)
    answer->content.set("application/json", Content{schema_ref("FleetError")});
  if (op.request_body || !fleet_errors)
    answer->content.set(std::string(PROBLEM_CONTENT_TYPE), Content{schema_ref("Problem")});
  answer->headers.merge(with_retry_after({}).headers);
}

bool takes_idempotency_key(const http::RouteInfo& route) {
  return route.method == "POST" &&
         std::ranges::find(common::IDEMPOTENCY_EXEMPT_PATHS, route.path) ==
             std::end(common::IDEMPOTENCY_EXEMPT_PATHS);
}

}  // namespace

bool charges_tenant_rate(std::string_view operation_id) {
  if (std::ranges::find(SELF_AUTHENTICATING_TENANT, operation_id) !=
      std::end(SELF_AUTHENTICATING_TENANT))
    return true;
  if (std::ranges::find(UNCOUNTED, operation_id) != std::end(UNCOUNTED)) return false;
  const auto* rule = common::endpoint_access_table(operation_id);
  return rule != nullptr && is_tenant_class(rule->access);
}

void describe_management_frame_answers(http::RouteInfo& route) {
  Operation& op = route.operation;
  const std::string id = op.id.value_or("");
  const auto* rule = common::endpoint_access_table(id);
  const bool credentialed = rule != nullptr && rule->access != AccessClass::public_;
  const bool tenant = rule != nullptr && is_tenant_class(rule->access);
  const bool post = takes_idempotency_key(route);
  add_bad_request(op, tenant, post);
  if (credentialed) {
    add_if_missing(op, "401", response_ref(unauthorized_response().first));
    add_if_missing(op, "403", response_ref(forbidden_response().first));
    // An operation's own 403 gains the refusals of the access rules.
    if (auto* own = std::get_if<Response>(&op.responses.at("403"))) {
      std::string text;
      if (own->description.find("`authz.denied`") == std::string::npos)
        text += "`authz.denied`: the caller's roles do not allow it.";
      if (!is_safe_method(route.method) &&
          own->description.find("`auth.csrf`") == std::string::npos)
        text += std::string(text.empty() ? "" : "\n") +
                "`auth.csrf`: a session cookie without its CSRF token (`X-CSRF-Token`).";
      if (!text.empty()) add_problem_answer(op, "403", problem_answer(text));
    }
  }
  // A tenant that is being deleted is no longer found.
  if (tenant) add_if_missing(op, "404", response_ref(not_found_response().first));
  if (post)
    add_problem_answer(op, "409",
                       problem_answer("`idempotency.in_progress`: a request with the same "
                                      "`Idempotency-Key` is still running."));
  if (op.request_body) {
    // A keyed body keeps to the keyed bound, whatever the operation
    // takes.
    constexpr std::string_view KEYED =
        "`too_large`: with an `Idempotency-Key`, the body is larger than 8 MiB (8388608 bytes), "
        "which a keyed request keeps to whatever the operation takes.";
    // A body the listener holds in memory (every one but a catalog
    // bundle's, which goes to a file) keeps to the server's budget of them.
    const bool held = !mgmt::tools::is_catalog_bundle_upload(route.method, route.path);
    std::string text = "`too_large`: the body is larger than the operation takes.";
    if (post) text += "\n" + std::string(KEYED);
    if (held) text += "\n" + std::string(OVER_BUDGET);
    auto [at, added] = op.responses.try_emplace("413", problem_answer(text));
    if (auto* own = std::get_if<Response>(&at->second); own != nullptr && !added) {
      const auto amend = [&](std::string_view line) {
        if (own->description.find(line) != std::string::npos) return;
        own->description += "\n" + std::string(line);
        own->content.set(std::string(PROBLEM_CONTENT_TYPE), Content{schema_ref("Problem")});
      };
      if (post && own->description.find("Idempotency-Key") == std::string::npos) amend(KEYED);
      if (held) amend(OVER_BUDGET);
    }
  }
  add_problem_answer(op, "501", coding_not_taken());
  if (charges_tenant_rate(id)) {
    constexpr std::string_view RATE =
        "`tenant.limit_exceeded`: the tenant's request rate (`api_rate` requests a second on "
        "this replica) is used up; `Retry-After` says when to try again.";
    auto [at, added] =
        op.responses.try_emplace("429", with_retry_after(problem_answer(std::string(RATE))));
    // An operation's own 429 (too many live views) gains the rate's.
    if (auto* own = std::get_if<Response>(&at->second); own != nullptr && !added) {
      own->description += "\n" + std::string(RATE);
      own->headers.merge(with_retry_after({}).headers);
    }
  }
  add_server_failure(op);
  add_unavailable(op, id);
  add_problem_schemas(route.schemas);
}

void describe_agent_frame_answers(http::RouteInfo& route) {
  Operation& op = route.operation;
  // The Fleet protocol's own error body stands for the refusals of its
  // handlers; the diagnostics uploads under the same tag answer problem
  // documents, as every other agent route does.
  const bool fleet = std::ranges::find(op.tags, "agent-fleet") != op.tags.end();
  const bool fleet_errors =
      fleet && std::ranges::find(PROBLEM_ANSWERING_FLEET, op.id.value_or("")) ==
                   std::end(PROBLEM_ANSWERING_FLEET);
  const bool authenticated =
      op.security &&
      std::ranges::any_of(*op.security, [](const SecurityRequirement& r) { return !r.empty(); });
  if (authenticated)
    add_if_missing(
        op, "401",
        response_ref(fleet_errors ? fleet_error_response().first : unauthorized_response().first));
  // The body gate refuses a body over the route's limit before any handler
  // runs, with a problem document on every route.
  if (op.request_body) {
    add_if_missing(op, "413",
                   problem_answer("`invalid_body`: the body is larger than the route takes, or "
                                  "than `max_buffered_body_bytes`, the most the server holds of "
                                  "request bodies in memory."));
    // The gate's refusal for load, beside an answer of the route's own.
    Response busy = with_retry_after(problem_answer(BODY_REFUSED_FOR_LOAD));
    auto [at, added] = op.responses.try_emplace("503", busy);
    if (auto* own = std::get_if<Response>(&at->second); own != nullptr && !added) {
      own->description += "\n" + busy.description;
      own->content.set(std::string(PROBLEM_CONTENT_TYPE), Content{schema_ref("Problem")});
      own->headers.merge(busy.headers);
    }
  }
  // The agent body reader's refusal of a body it cannot read, on every
  // route that reads a JSON record (the Fleet protocol's own are its own).
  if (!fleet_errors && has_json_body(op))
    add_problem_answer(op, "400",
                       problem_answer("`invalid_body`: the body does not read: a gzip coding "
                                      "that does not inflate, no JSON, or not the operation's "
                                      "record."));
  // The path reader refuses a segment that is not its parameter's type in
  // plain text, as no layer of the agent listener rewrites it; so are the
  // heads the listener cannot trust.
  const auto add_plain = [&](const std::string& status, std::string_view text) {
    auto [at, added] = op.responses.try_emplace(status, Response{.description = std::string(text)});
    if (auto* response = std::get_if<Response>(&at->second)) {
      if (!added) response->description += "\n" + std::string(text);
      response->content.set("text/plain", Content{typed(Type::string)});
    }
  };
  // A query string that does not read is refused with a problem document
  // (a HEAD answer carries no body).
  if (!fleet && has_query(op)) {
    constexpr std::string_view QUERY_REFUSED = "`invalid_query`: the query string does not read.";
    auto [at, added] =
        op.responses.try_emplace("400", Response{.description = std::string(QUERY_REFUSED)});
    if (auto* response = std::get_if<Response>(&at->second)) {
      if (!added && response->description.find("`invalid_query`") == std::string::npos)
        response->description += "\n" + std::string(QUERY_REFUSED);
      if (route.method != "HEAD")
        response->content.set(std::string(PROBLEM_CONTENT_TYPE), Content{schema_ref("Problem")});
    }
  }
  if (!fleet_errors && has_path_parameter(op))
    add_plain("400", "A path segment that does not read as its parameter is refused in plain text.");
  add_plain("400",
            "A head the listener cannot trust (HTTP/1.1: a `Transfer-Encoding` that does not end "
            "in `chunked`, no `Host` field or two) is refused in plain text, and the connection "
            "closed.");
  add_plain("400",
            "A head, or a trailer section after the body, larger than the server takes "
            "(`max_header_bytes`), and a chunk line as large (HTTP/1.1), are refused in plain "
            "text; over HTTP/1.1 the connection is closed.");
  add_plain("501",
            "A `Transfer-Encoding` that names a coding the server does not know, or one before "
            "`chunked` (HTTP/1.1), is refused in plain text, and the connection closed.");
  if (!fleet_errors)
    add_server_failure(op);
  else if (authenticated)
    // A failure behind the credential check (the database) is written in
    // the protocol's body.
    add_if_missing(op, "500", response_ref(fleet_error_response().first));
  add_agent_unavailable(op, fleet_errors);
  add_problem_schemas(route.schemas);
}

}  // namespace td::api::app
