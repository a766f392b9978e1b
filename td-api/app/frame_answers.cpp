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
#include "td-api/openapi/answer_lines.hpp"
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
constexpr const char* OUTSIDE_CALL_REFUSED =
    "too many outside calls of this caller, or of its tenant, are waiting to run, or no thread "
    "for outside calls came free in time";

// Operations that take no database connection, or answer 503 for a reason
// of their own (readiness).
constexpr std::string_view NO_POOL_WAIT[] = {"healthLive",         "healthReady",
                                             "getVersion",         "getMcpResourceMetadata",
                                             "getResourceMetadata", "getAuthorizationServerMetadata"};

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
// describes none; joined to the operation's own answer otherwise, line by
// line (a line of codes the answer already gives causes for joins that
// line), with the problem document beside a body of another kind (an OAuth
// error), so that the frame's codes are listed beside the operation's own,
// each once.
void join_lines(std::string& own, std::string_view frame) {
  for (std::size_t start = 0; start < frame.size();) {
    std::size_t end = frame.find('\n', start);
    if (end == std::string_view::npos) end = frame.size();
    const std::string_view line = frame.substr(start, end - start);
    if (own.find(line) == std::string::npos) join_answer_line(own, line);
    start = end + 1;
  }
}

// The operation's answer under `status`, a shared component it refers to
// written out in its place so that the frame's lines join the operation's
// own copy; null for a reference to another component.
Response* own_answer(Operation& op, const std::string& status) {
  auto at = op.responses.find(status);
  if (at == op.responses.end()) return nullptr;
  if (const auto* ref = std::get_if<Reference>(&at->second)) {
    // A copy: writing the component out replaces the reference it is read
    // from.
    const std::string name = ref->ref.substr(RESPONSE_REF_PREFIX.size());
    for (auto& [shared, response] : shared_responses()) {
      if (shared != name) continue;
      at->second = std::move(response);
      break;
    }
  }
  return std::get_if<Response>(&at->second);
}

// An operation's own 404 that says what is not found in its own words
// gains the code it is answered with.
void name_not_found(Operation& op) {
  auto at = op.responses.find("404");
  if (at == op.responses.end()) return;
  auto* own = std::get_if<Response>(&at->second);
  if (own != nullptr && own->content.find(std::string(PROBLEM_CONTENT_TYPE)) != nullptr &&
      labelled_codes(own->description).empty() &&
      own->description.find("`not_found`") == std::string::npos)
    join_answer_line(own->description, "`not_found`: what the request names is not there.");
}

void add_problem_answer(Operation& op, const std::string& status, Response frame) {
  auto [at, added] = op.responses.try_emplace(status, frame);
  if (added) return;
  auto* own = own_answer(op, status);
  if (own == nullptr) return;
  own->content.set(std::string(PROBLEM_CONTENT_TYPE), Content{schema_ref("Problem")});
  join_lines(own->description, frame.description);
}

Response with_retry_after(Response response) {
  ObjectSchema seconds = typed(Type::integer, "int64");
  seconds.minimum = 0;
  response.headers["Retry-After"] = Header{std::move(seconds)};
  return response;
}

// What the listener refuses in any request's head, before a route sees it.
constexpr const char* FRAMING_REFUSED =
    "`invalid_request`: the head cannot be trusted (HTTP/1.1: a `Transfer-Encoding` that does "
    "not end in `chunked`, no `Host` field or two), and the connection is closed";

// What passes the header bound, on either protocol.
constexpr const char* HEADER_BOUND_REFUSED =
    "`invalid_request`: the head, or the trailer section after the body, is larger than the "
    "server takes (`max_header_bytes`), and so is a chunk line (HTTP/1.1), which over HTTP/1.1 "
    "closes the connection";

// Whether the route reads every path parameter as plain text, which a
// segment fails to be only when it decodes to bytes that are no UTF-8: as
// its handler says, else as the parameters' schemas say.
bool has_only_text_path_parameters(const http::RouteInfo& route) {
  if (route.path_reading != http::PathReading::undeclared)
    return route.path_reading == http::PathReading::text;
  const Operation& op = route.operation;
  return std::ranges::all_of(op.parameters, [](const Parameter& p) {
    if (p.location != ParameterLocation::path) return true;
    const auto* object = p.schema.object();
    return object != nullptr && object->types == std::vector<Type>{Type::string} &&
           !object->format && !object->pattern && object->enumeration.empty();
  });
}

// The 400 of the readers that a management request passes (the path, the
// query string, the body, the chat header, the idempotency key), one line
// per code.
void add_bad_request(http::RouteInfo& route, bool tenant, bool post) {
  Operation& op = route.operation;
  std::vector<std::string> reasons;
  const bool page = reads_undeclared_page_query(op.id.value_or(""));
  if (has_path_parameter(op))
    reasons.emplace_back(has_only_text_path_parameters(route)
                             ? "`invalid_request`: a path segment is no UTF-8 text"
                             : "`invalid_request`: a path segment does not read as its parameter");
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
      reasons.emplace_back("`invalid_json`: the body is not JSON");
      reasons.emplace_back("`invalid_body`: the body is not the operation's record");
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
  std::string lines;
  for (const auto& reason : reasons) join_answer_line(lines, reason + ";");
  lines.back() = '.';
  add_problem_answer(op, "400", problem_answer("The request does not read:\n" + lines));
}

// The listener's refusal of an HTTP/1.1 head that names a transfer coding
// it does not take (one it does not know, or any before chunked), with the
// connection closed: what it refused is the request's framing.
Response coding_not_taken() {
  return problem_answer(
      "`invalid_request`: `Transfer-Encoding` names a coding the server does not know, or one "
      "before `chunked` (HTTP/1.1); the connection is closed.");
}

// The server's own failure; where the operation decides access by the
// policies, also their evaluation's.
void add_server_failure(Operation& op, bool decides_access) {
  constexpr const char* INTERNAL =
      "`internal`: the server could not complete the request; the failure is logged.";
  constexpr const char* INTERNAL_OR_POLICIES =
      "`internal`: the server could not complete the request; the failure is logged.\n"
      "`authz.evaluation_failed`: the access policies could not be evaluated; the failure is "
      "logged.";
  add_problem_answer(op, "500", problem_answer(decides_access ? INTERNAL_OR_POLICIES : INTERNAL));
}

bool listed(std::span<const std::string_view> ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

// The listener's 413 for a body larger than the whole budget of bodies in
// memory: it could never be held, so it is refused for good.
constexpr const char* OVER_BUDGET =
    "the body is larger than `max_buffered_body_bytes`, the most the server holds of request "
    "bodies in memory, which sent again is refused again";

// The 503 of a management operation: the secret key missing, for the
// operations that need it; a database connection that did not come free
// in time (or work the database turned away for load), for every operation
// that waits for one; an outside call that could not run, for every
// operation that waits on an outside party; a body the listener cannot take at the moment, for every
// operation that reads one. An operation's own 503 gains them.
struct LoadReasons {
  bool pool = false;
  bool outside = false;
  bool body = false;
  // An answer larger than a connection's bound while what all connections
  // hold unsent leaves no room for it (HTTP/2).
  bool answers = false;
};

std::string unavailable_text(bool secret_key, LoadReasons why) {
  std::string text;
  if (secret_key) text = "`secrets.unavailable`: the secret key is not loaded on this replica.";
  std::vector<std::string> load;
  if (why.pool)
    load.emplace_back("no database connection came free in time, or the database turned the "
                      "work away for load");
  if (why.outside) load.emplace_back(OUTSIDE_CALL_REFUSED);
  if (why.body)
    load.emplace_back("too many request bodies are being read, or held in memory, to take this "
                      "one now");
  if (why.answers)
    load.emplace_back("too many answers are waiting for their clients to take them (HTTP/2) to "
                      "make one as large as this operation's have been");
  if (!load.empty()) {
    std::string line = "`overloaded`: " + load.front();
    for (std::size_t i = 1; i < load.size(); ++i) line += "; or " + load[i];
    join_answer_line(text, line + "; `Retry-After` says when to try again.");
  }
  return text;
}

void add_unavailable(Operation& op, std::string_view id) {
  const LoadReasons why{.pool = !listed(NO_POOL_WAIT, id),
                        .outside = listed(WAITS_OUTSIDE, id),
                        .body = op.request_body.has_value(),
                        .answers = !listed(NO_POOL_WAIT, id)};
  const std::string text = unavailable_text(listed(NEEDS_SECRET_KEY, id), why);
  if (text.empty()) return;
  Response answer = problem_answer(text);
  if (why.pool || why.outside || why.body) answer = with_retry_after(std::move(answer));
  auto [at, added] = op.responses.try_emplace("503", answer);
  if (added) return;
  auto* own = std::get_if<Response>(&at->second);
  if (own == nullptr) return;
  join_lines(own->description, text);
  own->content.set(std::string(PROBLEM_CONTENT_TYPE), Content{schema_ref("Problem")});
  own->headers.merge(answer.headers);
}

// Agent operations that deliver Secrets: the policies decide which the
// agent may receive, and their values open with the secret key.
constexpr std::string_view DELIVERS_SECRETS[] = {
    "telegrafGetConfig",    "telegrafSecrets",     "vectorGetConfig",
    "logstashGetConfig",    "alloyGetConfig",      "connectorVectorConfig",
    "taldrinAgentGetConfig", "taldrinAgentCasePoll", "taldrinAgentExplorePoll",
    "fleetCheckin"};

// Whether the operation's access is decided by the policies at its door
// or by its handler: every one but those open to anyone, a caller's own
// things, and those whose handlers only filter what they show.
bool decides_access(const common::EndpointAccess* rule) {
  return rule != nullptr && rule->access != AccessClass::public_ &&
         rule->access != AccessClass::personal && rule->access != AccessClass::filtered;
}

// Agent enrollments by an enrollment token, which may be a class token.
constexpr std::string_view ENROLLS_WITH_TOKENS[] = {"telegrafEnroll", "vectorEnroll",
                                                    "logstashEnroll", "alloyEnroll",
                                                    "taldrinAgentEnroll"};

// Agent operations that answer any body as they answer a good one: no
// reader refuses it.
constexpr std::string_view TAKES_ANY_BODY[] = {"telegrafTapMetrics"};

// Operations of the agent listener that take no database connection.
constexpr std::string_view AGENT_NO_POOL_WAIT[] = {"fleetStatus", "fleetUpgradePgpKey"};

// The 503 of an agent operation: a database connection that did not come
// free in time (or work the database turned away for load), for every
// operation that waits for one, in the Fleet protocol's body where its
// handlers answer so; every place for a request body taken, for every
// operation that reads one, as a problem document. An operation's own 503
// gains them; one that is the overload answer itself keeps its text.
void add_agent_unavailable(Operation& op, bool fleet_errors, bool secret_key) {
  const std::string id = op.id.value_or("");
  const bool pool = !listed(AGENT_NO_POOL_WAIT, id);
  const bool body = op.request_body.has_value();
  if (!pool && !body && !secret_key) return;
  auto [at, added] = op.responses.try_emplace("503", Response{});
  auto* answer = std::get_if<Response>(&at->second);
  if (answer == nullptr) return;
  const bool own_overload = !added && answer->description.starts_with("Overloaded");
  const bool load = pool && !own_overload;
  join_lines(answer->description,
             unavailable_text(secret_key,
                              {.pool = load, .body = body, .answers = load}));
  if (pool && fleet_errors && !own_overload)
    answer->content.set("application/json", Content{schema_ref("FleetError")});
  if (body || secret_key || !fleet_errors)
    answer->content.set(std::string(PROBLEM_CONTENT_TYPE), Content{schema_ref("Problem")});
  answer->headers.merge(with_retry_after({}).headers);
}

// What a connection's settings are refused for, by every operation that
// checks them.
constexpr const char* CONNECTION_REFUSALS =
    "`connection.kind`: the kind is not one the server takes, or not the connection's;\n"
    "`connection.name`: `name` is no valid name;\n"
    "`connection.config`: the settings do not read as the kind's;\n"
    "`connection.credential`: the kind needs a credential, and none is given;\n"
    "`connection.label_key`: a key of `label_keys` is no label key, or a built-in one;\n"
    "`connection.limits`: `limits` do not read;\n"
    "`connection.grant`, `connection.team`: a Secret source's grant or team does not read, or "
    "names no team of the caller;\n"
    "`connection.prefix`: the prefix is no valid one;\n"
    "`connection.unavailable`: the service the settings name did not answer;\n"
    "`egress.denied`: the egress rules refuse the address;\n"
    "`grafana.config`, `grafana.discovery`, `grafana.credential`, `grafana.management`: "
    "Grafana Cloud refuses the settings or the token.";

// What Grafana Cloud's discovery and management are refused for.
constexpr const char* GRAFANA_REFUSALS =
    "`grafana.url`: the URL is no Grafana Cloud URL;\n"
    "`grafana.credential`: the token does not read;\n"
    "`grafana.discovery`: Grafana Cloud did not tell the stacks;\n"
    "`grafana.management`: the token does not manage the stack.";

// A Grafana Cloud connection's change lock, held by a provider operation.
#define GRAFANA_BUSY "`grafana.busy`: a Cloud provider operation is running; retry shortly."

constexpr const char* ROLLOUT_STATE = "`rollout.state`: the rollout's state does not allow it.";

// What the codes that handlers give say, each once: the first line that
// names a code (alone, or among the codes it lists before its colon) is its
// text wherever an operation gives it.
constexpr std::string_view CODE_LINES[] = {
    "`connection.exists`: a connection of this name exists;\n"
     "`connection.key_taken`: another connection owns a label key of `label_keys`;\n"
     "`connection.owners_taken`: another inventory connection sets the hosts' owners.",
    CONNECTION_REFUSALS,
    CONNECTION_REFUSALS,
    "`connection.disabled`: the connection is disabled.",
    CONNECTION_REFUSALS,
    "`grafana.resources_active`: the Grafana Cloud connection's provider resources are still "
     "active.",
    "`connection.run_not_held`: the run is not held for a decision;\n"
     "`targets.gone`: the held run's target set no longer exists;\n" GRAFANA_BUSY,
    "`connection.run_not_held`: the run is not held for a decision;\n" GRAFANA_BUSY,
    "`connection.kind`: the connection is no Grafana Cloud connection.",
    GRAFANA_REFUSALS,
    GRAFANA_BUSY,
    "`grafana.draft`: the change set is no draft;\n"
     "`grafana.writer_pending`: another change set adds the writer's Secret, or the writer is "
     "not made yet;\n"
     "`grafana.export_pending`: another open change set already sends the Layer's signal to the stack.",
    "`grafana.connection`: the connection is no enabled Grafana Cloud connection;\n"
     "`grafana.signal`: the signal does not fit the filters, or the stack does not provide it;\n"
     "`grafana.export`: the filters mix measurements, components and labels;\n"
     "`grafana.inputs`: the inputs are more than 64, or do not read;\n"
     "`grafana.labels`: more than ten static label values;\n"
     "`grafana.layer`: no such Layer, the draft deletes it, or it is invalid or no Layer.",
    GRAFANA_REFUSALS,
    "`connection.disabled`: the connection is disabled.",
    "`connection.kind`: the connection is no inventory connection;\n"
     "`inventory.encoding`: the body is not UTF-8;\n"
     "`inventory.parse`: the body holds a NUL, or does not read as records.",
    "`connection.disabled`: the connection is disabled.",
    "`targets.source`: the target set is not pushed, or its connection is no inventory "
     "connection;\n"
     "`targets.encoding`: the body is not UTF-8;\n"
     "`targets.parse`: the body holds a NUL, or does not read as records;\n"
     "`targets.max`: more records than the set takes.",
    "`host.invalid_selector`: `selector` does not parse;\n"
     "`host.unknown_team`: `owner` names no team of the caller.",
    "`label.invalid`: the labels do not read as labels, or set built-in ones;\n"
     "`host.unknown_team`: `owner` names no team of the caller.",
    "`zone.invalid_cidr`: `cidr` is no CIDR block;\n"
     "`label.invalid`: the labels do not read as labels, or set built-in ones.",
    "`rollout.active`: a rollout of the same scope is active.",
    "`rollout.policy`: the rollout policy refuses the rollout;\n"
     "`rollout.unknown_revision`: the revision does not exist;\n"
     "`rollout.not_newer`: the revision is not newer than the one rolled out;\n"
     "`rollout.unknown_secret`: a Secret it names does not exist.",
    ROLLOUT_STATE,
    ROLLOUT_STATE,
    ROLLOUT_STATE,
    ROLLOUT_STATE,
    ROLLOUT_STATE,
    ROLLOUT_STATE,
    "`rollout.reason`: the action needs a reason, and none is given.",
    "`pin.invalid`: the pin does not read;\n"
     "`pin.unknown_agent`: the agent does not exist;\n"
     "`pin.unknown_revision`: the revision does not exist;\n"
     "`pin.unknown_secret`: a Secret it names does not exist.",
    "`role_binding.invalid`: the binding does not read;\n"
     "`role_binding.invalid_scope`: `scope` is no valid scope;\n"
     "`role_binding.invalid_selector`: the scope's selector does not parse;\n"
     "`role_binding.unknown_subject`: the subject is no member of the tenant;\n"
     "`role_binding.unknown_team`: the team does not exist;\n"
     "`role_binding.expired`: `expires_at` is in the past.",
    "`role_binding.expired`: `expires_at` is not in the future;\n"
     "`role_binding.review_due`: `review_due` is not in the future.",
    "`authz.denied`: the caller is the binding's own user.",
    "`change_set.state`: the change set is not a draft;\n"
     "`change_set.digest_mismatch`: the change set changed.",
    "`change_set.not_validated`: the change set is not validated at its digest.",
    "`change_set.state`: the change set is not in review;\n"
     "`change_set.digest_mismatch`: the change set changed.",
    "`action.pending`: an action of the agent is pending.",
    "`action.unsupported`: the agent's kind or version does not take it.",
    "`tap.invalid`: the tap does not read.",
    "`diagnostics.state`: the bundle is not ready.",
    "`audit_sink.invalid_start`: the sink's start is no point of the chain;\n"
     "`audit_sink.credential`: the sink's credential does not read;\n"
     "`egress.denied`: the egress rules refuse the address.",
    "`trust_anchor.invalid_crl_url`: the CRL URL is no http(s) URL;\n"
     "`egress.denied`: the egress rules refuse the CRL URL.",
    "`assistant.provider`: a provider does not read;\n"
     "`assistant.egress`: the egress rules refuse a provider's address.",
    "`assistant.unknown_model`: the model is none of the tenant's.",
    "`explore.invalid`: the request does not read.",
    "`explore.invalid`: the request does not read.",
    "`tenant.limit_exceeded`: the tenant's chat bytes are used up.",
    "`auth.platform_session_required`: the caller is not bound to a tenant, and the session "
     "has chosen neither a tenant nor the platform yet.",
    "`too_large`: the body is larger than 4 MiB.",
    "`too_large`: the answer is larger than 8 MiB.",
    "`too_large`: the request is larger than the route takes.",
    "`audit_sink.invalid_config`: the sink's settings do not read.",
    "`mcp.disabled`: the tenant does not let MCP clients connect.",
    "`conflict.concurrent`: another request took the `idempotency_key` at the same time; retry.",
    "`spec.invalid`: the Test's `timeout` is no duration.",
    "`test.module_file`: a module file is not a TestModule under `test-modules/`.",
};

// The codes of handlers under the shared answers (a conflict, a refusal of
// the fields, a not-found or a forbidden answer) or beside an operation's
// own, each with the answer it joins, where the census of the sources
// below does not reach them yet.
struct HandlerCodes {
  std::string_view id;
  std::string_view status;
  std::string_view lines;
};

constexpr HandlerCodes HANDLER_CODES[] = {
    {"createConnection", "409",
     "`connection.exists`: a connection of this name exists;\n"
     "`connection.key_taken`: another connection owns a label key of `label_keys`;\n"
     "`connection.owners_taken`: another inventory connection sets the hosts' owners."},
    {"createConnection", "422", CONNECTION_REFUSALS},
    {"updateConnection", "422", CONNECTION_REFUSALS},
    {"runConnection", "409", "`connection.disabled`: the connection is disabled."},
    {"runConnection", "422", CONNECTION_REFUSALS},
    {"deleteConnection", "409",
     "`grafana.resources_active`: the Grafana Cloud connection's provider resources are still "
     "active."},
    {"applyConnectionRun", "409",
     "`connection.run_not_held`: the run is not held for a decision;\n"
     "`targets.gone`: the held run's target set no longer exists;\n" GRAFANA_BUSY},
    {"discardConnectionRun", "409",
     "`connection.run_not_held`: the run is not held for a decision;\n" GRAFANA_BUSY},
    {"getGrafanaCloudConnection", "422",
     "`connection.kind`: the connection is no Grafana Cloud connection."},
    {"discoverGrafanaCloud", "422", GRAFANA_REFUSALS},
    {"manageGrafanaCloud", "409", GRAFANA_BUSY},
    {"exportToGrafanaCloud", "409",
     "`grafana.draft`: the change set is no draft;\n"
     "`grafana.writer_pending`: another change set adds the writer's Secret, or the writer is "
     "not made yet;\n"
     "`grafana.export_pending`: another open change set already sends the Layer's signal to the stack."},
    {"exportToGrafanaCloud", "422",
     "`grafana.connection`: the connection is no enabled Grafana Cloud connection;\n"
     "`grafana.signal`: the signal does not fit the filters, or the stack does not provide it;\n"
     "`grafana.export`: the filters mix measurements, components and labels;\n"
     "`grafana.inputs`: the inputs are more than 64, or do not read;\n"
     "`grafana.labels`: more than ten static label values;\n"
     "`grafana.layer`: no such Layer, the draft deletes it, or it is invalid or no Layer."},
    {"manageGrafanaCloud", "422", GRAFANA_REFUSALS},
    {"pushInventory", "409", "`connection.disabled`: the connection is disabled."},
    {"pushInventory", "422",
     "`connection.kind`: the connection is no inventory connection;\n"
     "`inventory.encoding`: the body is not UTF-8;\n"
     "`inventory.parse`: the body holds a NUL, or does not read as records."},
    {"pushTargets", "409", "`connection.disabled`: the connection is disabled."},
    {"pushTargets", "422",
     "`targets.source`: the target set is not pushed, or its connection is no inventory "
     "connection;\n"
     "`targets.encoding`: the body is not UTF-8;\n"
     "`targets.parse`: the body holds a NUL, or does not read as records;\n"
     "`targets.max`: more records than the set takes."},
    {"setHostOwners", "422",
     "`host.invalid_selector`: `selector` does not parse;\n"
     "`host.unknown_team`: `owner` names no team of the caller."},
    {"updateHost", "422",
     "`label.invalid`: the labels do not read as labels, or set built-in ones;\n"
     "`host.unknown_team`: `owner` names no team of the caller."},
    {"createNetworkZone", "422",
     "`zone.invalid_cidr`: `cidr` is no CIDR block;\n"
     "`label.invalid`: the labels do not read as labels, or set built-in ones."},
    {"createRollout", "409", "`rollout.active`: a rollout of the same scope is active."},
    {"createRollout", "422",
     "`rollout.policy`: the rollout policy refuses the rollout;\n"
     "`rollout.unknown_revision`: the revision does not exist;\n"
     "`rollout.not_newer`: the revision is not newer than the one rolled out;\n"
     "`rollout.unknown_secret`: a Secret it names does not exist."},
    {"pauseRollout", "409", ROLLOUT_STATE},
    {"resumeRollout", "409", ROLLOUT_STATE},
    {"advanceRollout", "409", ROLLOUT_STATE},
    {"abortRollout", "409", ROLLOUT_STATE},
    {"approveRolloutStage", "409", ROLLOUT_STATE},
    {"startRolloutStage", "409", ROLLOUT_STATE},
    {"startRolloutStage", "422", "`rollout.reason`: the action needs a reason, and none is given."},
    {"createPin", "422",
     "`pin.invalid`: the pin does not read;\n"
     "`pin.unknown_agent`: the agent does not exist;\n"
     "`pin.unknown_revision`: the revision does not exist;\n"
     "`pin.unknown_secret`: a Secret it names does not exist."},
    {"createRoleBinding", "422",
     "`role_binding.invalid`: the binding does not read;\n"
     "`role_binding.invalid_scope`: `scope` is no valid scope;\n"
     "`role_binding.invalid_selector`: the scope's selector does not parse;\n"
     "`role_binding.unknown_subject`: the subject is no member of the tenant;\n"
     "`role_binding.unknown_team`: the team does not exist;\n"
     "`role_binding.expired`: `expires_at` is in the past."},
    {"reviewRoleBinding", "422",
     "`role_binding.expired`: `expires_at` is not in the future;\n"
     "`role_binding.review_due`: `review_due` is not in the future."},
    {"reviewRoleBinding", "403", "`authz.denied`: the caller is the binding's own user."},
    {"submitChangeSet", "409",
     "`change_set.state`: the change set is not a draft;\n"
     "`change_set.digest_mismatch`: the change set changed."},
    {"submitChangeSet", "422",
     "`change_set.not_validated`: the change set is not validated at its digest."},
    {"createReview", "409",
     "`change_set.state`: the change set is not in review;\n"
     "`change_set.digest_mismatch`: the change set changed."},
    {"createAgentAction", "409", "`action.pending`: an action of the agent is pending."},
    {"createAgentAction", "422", "`action.unsupported`: the agent's kind or version does not take it."},
    {"startAgentTap", "422", "`tap.invalid`: the tap does not read."},
    {"downloadAgentDiagnostics", "409", "`diagnostics.state`: the bundle is not ready."},
    {"createAuditSink", "422",
     "`audit_sink.invalid_start`: the sink's start is no point of the chain;\n"
     "`audit_sink.credential`: the sink's credential does not read;\n"
     "`egress.denied`: the egress rules refuse the address."},
    {"createTrustAnchor", "422",
     "`trust_anchor.invalid_crl_url`: the CRL URL is no http(s) URL;\n"
     "`egress.denied`: the egress rules refuse the CRL URL."},
    {"replaceAssistantProviders", "422",
     "`assistant.provider`: a provider does not read;\n"
     "`assistant.egress`: the egress rules refuse a provider's address."},
    {"assistantLlmStream", "422", "`assistant.unknown_model`: the model is none of the tenant's."},
    {"openExploreSession", "422", "`explore.invalid`: the request does not read."},
    {"exploreDo", "422", "`explore.invalid`: the request does not read."},
    {"commitChat", "403", "`tenant.limit_exceeded`: the tenant's chat bytes are used up."},
    {"getOperation", "403",
     "`auth.platform_session_required`: the caller is not bound to a tenant, and the session "
     "has chosen neither a tenant nor the platform yet."},
    {"connectorSessionResult", "413", "`too_large`: the body is larger than 4 MiB."},
    {"taldrinAgentExploreAnswer", "413", "`too_large`: the answer is larger than 8 MiB."},
    {"taldrinAgentPostResults", "413", "`too_large`: the request is larger than the route takes."},
    {"createAuditSink", "422", "`audit_sink.invalid_config`: the sink's settings do not read."},
    {"mcpMessage", "403", "`mcp.disabled`: the tenant does not let MCP clients connect."},
    {"startSuiteRun", "409",
     "`conflict.concurrent`: another request took the `idempotency_key` at the same time; retry."},
    {"tryTest", "400", "`spec.invalid`: the Test's `timeout` is no duration."},
    {"tryTest", "422",
     "`test.module_file`: a module file is not a TestModule under `test-modules/`."},
};

// The codes each operation's handler, and the functions it calls, can
// give, with the detail the source gives each (empty when it is made at
// run time): written by the code census from the sources.
struct GivenCode {
  std::string_view id;
  std::uint16_t status;
  std::string_view code;
  std::string_view detail;
};

constexpr GivenCode GIVEN_CODES[] = {
#include "td-api/app/given_codes.inc"
};

// The text of a code: its line among CODE_LINES, else the detail its
// source gives it, else the status's title.
std::string code_text(const GivenCode& given) {
  const std::string named = "`" + std::string(given.code) + "`";
  for (std::string_view lines : CODE_LINES) {
    for (std::size_t start = 0; start < lines.size();) {
      std::size_t end = lines.find('\n', start);
      if (end == std::string_view::npos) end = lines.size();
      std::string_view line = lines.substr(start, end - start);
      start = end + 1;
      const std::size_t colon = line.find("`: ");
      if (colon == std::string_view::npos) continue;
      const std::string_view codes = line.substr(0, colon + 1);
      if (codes.find(named) == std::string_view::npos) continue;
      std::string text(line.substr(colon + 3));
      if (text.ends_with(';')) text.back() = '.';
      return text;
    }
  }
  if (!given.detail.empty()) return std::string(given.detail) + ".";
  return std::string(status_title(given.status)) + ".";
}

// Whether the operation's answer under `status` names `code`: in its own
// description, or in the shared answer it refers to.
bool names_code(const Operation& op, const std::string& status, std::string_view code) {
  auto at = op.responses.find(status);
  if (at == op.responses.end()) return false;
  const std::string named = "`" + std::string(code) + "`";
  if (const auto* own = std::get_if<Response>(&at->second))
    return own->description.find(named) != std::string::npos;
  const auto& ref = std::get<Reference>(at->second);
  const std::string name = ref.ref.substr(RESPONSE_REF_PREFIX.size());
  for (const auto& [shared, response] : shared_responses())
    if (shared == name) return response.description.find(named) != std::string::npos;
  return false;
}

// Every code the operation's handler can give, under its status, where the
// operation does not name it already.
void add_handler_codes(Operation& op) {
  for (const auto& codes : HANDLER_CODES)
    if (op.id == codes.id)
      add_problem_answer(op, std::string(codes.status), problem_answer(std::string(codes.lines)));
  for (const auto& given : GIVEN_CODES) {
    if (op.id != given.id) continue;
    const std::string status = std::to_string(given.status);
    if (names_code(op, status, given.code)) continue;
    add_problem_answer(
        op, status,
        problem_answer("`" + std::string(given.code) + "`: " + code_text(given)));
  }
}

bool takes_idempotency_key(const http::RouteInfo& route) {
  return route.method == "POST" &&
         std::ranges::find(common::IDEMPOTENCY_EXEMPT_PATHS, route.path) ==
             std::end(common::IDEMPOTENCY_EXEMPT_PATHS);
}

// The `Idempotency-Key` header of an operation that keeps its answers by
// key, declared where its own description does not.
void declare_idempotency_key(Operation& op) {
  const bool declared = std::ranges::any_of(op.parameters, [](const Parameter& p) {
    return p.location == ParameterLocation::header && p.name == "Idempotency-Key";
  });
  if (declared) return;
  op.parameters.push_back({.name = "Idempotency-Key",
                           .location = ParameterLocation::header,
                           .required = false,
                           .description = "Kept 24 h per principal and tenant (see the API "
                                          "conventions).",
                           .schema = or_null(Type::string)});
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
  if (post) declare_idempotency_key(op);
  add_bad_request(route, tenant, post);
  if (credentialed) {
    add_if_missing(op, "401", response_ref(unauthorized_response().first));
    // The refusals of the caller's context and of the access rules, beside
    // an operation's own (the shared answer's, written out, when it has
    // none).
    add_if_missing(op, "403", response_ref(forbidden_response().first));
    const Response* own = own_answer(op, "403");
    std::string text;
    const auto refusal = [&](std::string_view code, std::string_view line) {
      if (own != nullptr && own->description.find("`" + std::string(code) + "`:") != std::string::npos)
        return;
      text += (text.empty() ? "" : "\n") + std::string(line);
    };
    if (rule->access == AccessClass::platform) {
      refusal("auth.platform_session_required",
              "`auth.platform_session_required`: the session has chosen neither a tenant nor the "
              "platform yet; open a platform session for the platform API.");
      refusal("authz.denied",
              "`authz.denied`: the caller is no platform admin, or a tenant's token or one with a "
              "role list.");
    } else {
      if (decides_access(rule))
        refusal("authz.denied", "`authz.denied`: the caller's roles do not allow it.");
      refusal("auth.no_tenant", "`auth.no_tenant`: the session is bound to no tenant; choose one.");
      refusal("tenant.suspended", "`tenant.suspended`: the tenant is suspended.");
    }
    if (!is_safe_method(route.method))
      refusal("auth.csrf", "`auth.csrf`: a session cookie without its CSRF token (`X-CSRF-Token`).");
    if (!text.empty()) add_problem_answer(op, "403", problem_answer(text));
  }
  // A tenant that is being deleted is no longer found.
  if (tenant) add_if_missing(op, "404", response_ref(not_found_response().first));
  if (post) {
    add_problem_answer(op, "409",
                       problem_answer("`idempotency.in_progress`: a request with the same "
                                      "`Idempotency-Key` is still running."));
    add_problem_answer(op, "422",
                       problem_answer("`idempotency.mismatch`: the `Idempotency-Key` was used "
                                      "with a different request."));
  }
  {
    // One line of `too_large`: the operation's bound (a body sent to an
    // operation that reads none is held to the listener's bound all the
    // same); a keyed body keeps to the keyed bound, whatever the operation
    // takes; a body the listener holds in memory (every one but a catalog
    // bundle's, which goes to a file) keeps to the server's budget of them.
    const bool held = !mgmt::tools::is_catalog_bundle_upload(route.method, route.path);
    std::string text =
        op.request_body
            ? "`too_large`: the body is larger than the operation takes"
            : "`too_large`: the operation reads no body, and one sent is refused when it is "
              "larger than the listener takes (a body of more than 65536 bytes needs a caller "
              "the server knows)";
    if (post)
      text += "; with an `Idempotency-Key`, the body is larger than 8 MiB (8388608 bytes), which "
              "a keyed request keeps to whatever the operation takes";
    if (held) text += std::string("; or ") + OVER_BUDGET;
    text += ".";
    auto [at, added] = op.responses.try_emplace("413", problem_answer(text));
    if (auto* own = std::get_if<Response>(&at->second); own != nullptr && !added) {
      own->content.set(std::string(PROBLEM_CONTENT_TYPE), Content{schema_ref("Problem")});
      if (post && own->description.find("Idempotency-Key") == std::string::npos)
        join_answer_line(own->description,
                         "`too_large`: with an `Idempotency-Key`, the body is larger than 8 MiB "
                         "(8388608 bytes), which a keyed request keeps to whatever the "
                         "operation takes.");
      if (held && own->description.find("max_buffered_body_bytes") == std::string::npos)
        join_answer_line(own->description, std::string("`too_large`: ") + OVER_BUDGET + ".");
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
      join_answer_line(own->description, RATE);
      own->headers.merge(with_retry_after({}).headers);
    }
  }
  name_not_found(op);
  add_server_failure(op, decides_access(rule));
  add_unavailable(op, id);
  // Last, so that a code the frame names is not named again.
  add_handler_codes(op);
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
    add_problem_answer(op, "413",
                       problem_answer("`invalid_body`: the body is larger than the route takes, "
                                      "or than `max_buffered_body_bytes`, the most the server "
                                      "holds of request bodies in memory."));
    // The gate's refusal for load is among the 503's (add_agent_unavailable).
  }
  // An agent that may not do what it asks (pending approval, quarantined,
  // or what its artifact does not allow) is refused `authz.denied`, under
  // an operation's own 403 that says when.
  if (auto at = op.responses.find("403"); at != op.responses.end() && !fleet_errors) {
    auto* own = std::get_if<Response>(&at->second);
    if (own != nullptr && own->content.find(std::string(PROBLEM_CONTENT_TYPE)) != nullptr &&
        labelled_codes(own->description).empty() &&
        own->description.find("`tenant.limit_exceeded`") == std::string::npos)
      join_answer_line(own->description,
                       "`authz.denied`: the agent may not, for the reason above.");
  }
  name_not_found(op);
  // A class token is a credential, but it enrolls no agent.
  if (listed(ENROLLS_WITH_TOKENS, op.id.value_or("")))
    add_problem_answer(op, "401",
                       problem_answer("`enroll.class_token`: the token is a class token, which "
                                      "enrolls no agent."));
  // The agent body reader's refusal of a body it cannot read, on every
  // route that reads a JSON record (the Fleet protocol's own are its own).
  if (!fleet_errors && has_json_body(op) && !listed(TAKES_ANY_BODY, op.id.value_or("")))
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
    add_server_failure(op, listed(DELIVERS_SECRETS, op.id.value_or("")));
  else if (authenticated)
    // A failure behind the credential check (the database) is written in
    // the protocol's body.
    add_if_missing(op, "500", response_ref(fleet_error_response().first));
  add_agent_unavailable(op, fleet_errors, listed(DELIVERS_SECRETS, op.id.value_or("")));
  // Last, so that a code the frame names is not named again; the Fleet
  // protocol's own answers keep their body.
  if (!fleet_errors) add_handler_codes(op);
  add_problem_schemas(route.schemas);
}

}  // namespace td::api::app
