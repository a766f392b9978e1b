/*
 * Builds the API description of the Alloy endpoints as data: operations get their bodies,
 * parameters and answers, and component lists get the schemas those refer to. The two sides meet
 * only by name: an operation writes schema_ref with a name, and an add function must register a
 * schema under the same name, or the reference stays unresolved in the document. The
 * remote-configuration methods share binary_exchange and answer errors as ConnectError, while
 * enrollment, heartbeat and tap intake use the problem form or the shared unauthorized response.
 * Nothing here handles a request, so a handler whose statuses change needs its description changed
 * by hand.
 */
#include "td-api/agent/alloy/describe.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/types/assurance.hpp"

namespace td::api::agent::alloy {

using namespace openapi;

namespace {

ObjectSchema string_schema() { return typed(Type::string); }

// Errors of the service are JSON even though its successful answers are binary, hence the media
// type differs from the one in binary_exchange.
Response connect_error(std::string description) {
  return response_with(std::move(description), "application/json", schema_ref("ConnectError"));
}

// The 201 and 202 answers of enrollment have the same two forms, so both are built here: the JSON
// fields, or the bootstrap as plain text when the caller asks for it.
Response enrolled(std::string description) {
  Response response =
      response_with(std::move(description), "application/json", schema_ref("AlloyEnrollResponse"));
  // Added after the JSON form, and the order counts: the description test expects application/json
  // first and text/plain second.
  response.content.set("text/plain", Content{string_schema()});
  return response;
}

// Fills in what the three service methods have in common: the required binary body and the answers
// 200, 401 and 415. Callers add their own 400, and GetConfig also 403 and 503. Answers are set by
// status, so a caller that assigns one of the common three afterwards replaces it.
void binary_exchange(Operation& operation, std::string success) {
  RequestBody body;
  body.content.set("application/proto", Content{schema_ref("Binary")});
  body.required = true;
  operation.request_body = std::move(body);
  operation.responses["200"] =
      response_with(std::move(success), "application/proto", schema_ref("Binary"));
  // Written inline rather than as the shared unauthorized response, because the service refuses in
  // the ConnectError form and not as a problem document.
  operation.responses["401"] = connect_error("Unknown credential (`unauthenticated`).");
  operation.responses["415"] = connect_error("Not the binary codec.");
}

}  // namespace

// Only hostname must be sent; the members marked false may be left out. The text members among
// those also accept null, whereas beyla is a plain boolean and so is described as true, false or
// absent.
ObjectSchema describe_alloy_enroll_request_schema() {
  const auto text_or_null = [](std::optional<std::string> description = std::nullopt) {
    return or_null(Type::string, std::nullopt, std::move(description));
  };
  ObjectSchema body = object_of(
      {{"hostname", string_schema()},
       {"instance_id", text_or_null("Optional; re-enrollment of an existing instance."), false},
       {"os", text_or_null("Operating system, `linux` or `windows`."), false},
       {"arch", text_or_null(), false},
       {"alloy_version", text_or_null(), false},
       {"ca_file",
        text_or_null("A CA file on the host for the agent listener's certificate, written\n"
                     "into the bootstrap."),
        false},
       {"beyla",
        with_text(typed(Type::boolean),
                  "The host grants Alloy the capabilities `beyla.ebpf` needs (Linux):\n"
                  "the drop-in gets them, the instance the agent label `alloy.beyla`."),
        false}});
  // Its reader refuses any other member.
  body.closed = true;
  return body;
}

// No member is marked optional. What does not apply on Windows, default_env and drop_in, is
// described as an empty string and not as a missing member, so a client can read all of them
// without a check for presence.
ObjectSchema describe_alloy_enroll_response_schema() {
  return object_of(
      {{"instance_id", string_schema()},
       {"token", with_text(string_schema(), "`tdy_\xE2\x80\xA6`, shown once; inline in the bootstrap.")},
       {"url", with_text(string_schema(), "remotecfg's `url`.")},
       {"poll_interval", string_schema()},
       {"assurance", schema_ref("Assurance")},
       {"pending_approval", typed(Type::boolean)},
       {"bootstrap",
        with_text(string_schema(), "remotecfg-only bootstrap; /etc/alloy/taldrin.alloy on Linux.")},
       {"flags",
        ArraySchema{string_schema(),
                    "The agent's command-line flags (stability level, community components)."}},
       {"default_env", with_text(string_schema(), "Lines for /etc/default/alloy; empty on Windows.")},
       {"drop_in",
        with_text(string_schema(),
                  "Body of /etc/systemd/system/alloy.service.d/taldrin.conf; empty on Windows.")}},
      "The new instance's credential and the files enrollment puts on the host.");
}

ObjectSchema binary_schema() { return typed(Type::string, "binary"); }

// The codes are listed in prose, each in backquotes, instead of as an enum. A test looks up the
// code of every status from 400 to 599 in this text, so a code added to the error frame must be
// added here too, with no line break inside its quotes.
ObjectSchema describe_connect_error_schema() {
  return object_of(
      {{"code", with_text(string_schema(),
                          "`unauthenticated`, `permission_denied`, `invalid_argument`,\n"
                          "`not_found`, `already_exists`, `unavailable`, `resource_exhausted` "
                          "or\n`internal`.")},
       {"message", string_schema()}},
      "A Connect error: the body Alloy's client reads its message from.");
}

// Assurance is registered along with the request and response because the response schema refers
// to it by name; the problem schemas serve the 400, 403 and 409 answers.
void add_alloy_enroll_schemas(NamedSchemas& out) {
  out.emplace_back("AlloyEnrollRequest", describe_alloy_enroll_request_schema());
  out.emplace_back("AlloyEnrollResponse", describe_alloy_enroll_response_schema());
  out.push_back(named_enum_schema<core::Assurance>());
  add_problem_schemas(out);
}

// No problem schemas are added, since the service methods describe their errors as ConnectError.
void add_alloy_service_schemas(NamedSchemas& out) {
  out.emplace_back("Binary", binary_schema());
  out.emplace_back("ConnectError", describe_connect_error_schema());
}

// Binary is also registered by the service methods. Both take it from binary_schema(), so the one
// name has the same definition in either list; a change for one endpoint alone would need a new
// name.
void add_alloy_heartbeat_schemas(NamedSchemas& out) {
  out.emplace_back("Binary", binary_schema());
  add_problem_schemas(out);
}

// The tap operation describes its bodies inline with empty object schemas and has no component of
// its own to register.
void add_alloy_tap_schemas(NamedSchemas& out) { add_problem_schemas(out); }

// Sets no description for the operation, and the description test expects it to have none. The
// same instance can be answered 201 or 202 with equal bodies; only the status and its text tell
// that approval is still awaited.
void describe_alloy_enroll_operation(Operation& operation) {
  RequestBody body;
  body.content.set("application/json", Content{schema_ref("AlloyEnrollRequest")});
  body.required = true;
  operation.request_body = std::move(body);
  operation.responses["201"] = enrolled(
      "Enrolled. Returns the bootstrap config (with `Accept: text/plain`) or its fields with the "
      "environment lines and the systemd drop-in (agents/alloy.md §2).");
  operation.responses["202"] = enrolled(
      "Enrolled but awaiting approval; GetConfig answers `permission_denied` until approved.");
  const Schema problem = schema_ref("Problem");
  operation.responses["400"] =
      response_with("Invalid request body or host name.\n`enroll.hostname`: the host name is "
                    "no valid host name.",
                    "application/problem+json", problem);
  // A reference to the shared response, not a copy. The test checks that it resolves to the name
  // Unauthorized.
  operation.responses["401"] = response_ref(unauthorized_response().first);
  operation.responses["403"] =
      response_with("The tenant's agent limit is reached (`tenant.limit_exceeded`).",
                    "application/problem+json", problem);
  operation.responses["409"] = response_with("Host bound to a different identity (cert mismatch).\n`enroll.identity_mismatch`: the "
      "instance is bound to a different certificate;\n`enroll.replace_token`: an agent with this "
      "id is enrolled, and re-enrolling it needs its `replace_token`.",
                                             "application/problem+json", problem);
}

void describe_alloy_register_collector_operation(Operation& operation) {
  operation.description =
      "Called by Alloy's remotecfg at start and when its arguments change; a failure stops the "
      "service at start, so a pending or quarantined instance registers too. Its `id` must be the "
      "instance's (`instance_id` of the enrollment). Records `collector.version` and "
      "`collector.os`.";
  binary_exchange(operation, "Registered (an empty RegisterCollectorResponse).");
  // Two causes share this status, matching the handler: a body that does not decode, and a decoded
  // id that differs from the authenticated instance's.
  operation.responses["400"] = connect_error(
      "Not a RegisterCollectorRequest, or an `id` that is not the instance's "
      "(`invalid_argument`).");
}

void describe_alloy_get_config_operation(Operation& operation) {
  operation.description =
      "Polled by Alloy's remotecfg every `poll_frequency` (agents/alloy.md §3). Answers "
      "`not_modified` while the request's `hash` is the instance's artifact, otherwise the "
      "artifact with the caller's token and the secret values it may receive filled in, as "
      "`content` with the artifact's hash. Never waits: Alloy's client has no timeout. An "
      "APPLIED `remote_config_status` with the served hash, or an `effective_config` with any "
      "`hash`, proves the content of `hash` loaded (it becomes the applied artifact and a "
      "recorded failure is cleared). A FAILED `remote_config_status` with the served hash is a "
      "failed reload unless that hash is the one last proven loaded (then it records nothing) "
      "or its `error_message` is a failed call's: "
      "Alloy reports a poll that failed with the Connect error of that call, a Connect code, a "
      "colon and the transport's text (`unavailable: Post \"…/GetConfig\": dial tcp …: "
      "connect: connection refused`, `deadline_exceeded: …`), which records nothing and leaves "
      "a recorded failure's text as it is (agents/alloy.md §3). A poll with neither keeps what "
      "was reported last.";
  binary_exchange(operation, "A GetConfigResponse.");
  operation.responses["400"] = connect_error("Not a GetConfigRequest (`invalid_argument`).");
  // This and the 503 are set after binary_exchange, which knows only the answers common to all
  // three methods.
  operation.responses["403"] = connect_error(
      "Pending approval, or quarantined before any config was served (`permission_denied`). A "
      "quarantined instance keeps getting the artifact last served to it.");
  operation.responses["503"] = connect_error(
      "No config rendered yet (`config.not_rendered`), or a referenced secret is not deliverable "
      "to the agent (`config.secret_unavailable`); Alloy keeps the config it runs "
      "(`unavailable`).");
}

void describe_alloy_unregister_collector_operation(Operation& operation) {
  operation.description = "Called by Alloy when it shuts down; recorded in the instance's facts.";
  binary_exchange(operation, "An empty UnregisterCollectorResponse.");
  // Only an undecodable body is named. A foreign id is no cause here, since the handler does not
  // compare it.
  operation.responses["400"] =
      connect_error("Not an UnregisterCollectorRequest (`invalid_argument`).");
}

// Does not go through binary_exchange: remote write has another media type, its success is a 204
// without a body, and its errors are problem documents.
void describe_alloy_heartbeat_operation(Operation& operation) {
  operation.description =
      "Prometheus remote write v1 (snappy, protobuf) of the module-owned heartbeat pipeline: "
      "Alloy's build info, the health of the rendered components and the remotecfg load state "
      "(agents/alloy.md §7).";
  RequestBody body;
  body.content.set("application/x-protobuf", Content{schema_ref("Binary")});
  body.required = true;
  operation.request_body = std::move(body);
  // Content is left empty on purpose of the status: a 204 carries no body, and the test checks
  // that none is described.
  Response accepted;
  accepted.description = "Accepted.";
  operation.responses["204"] = std::move(accepted);
  operation.responses["400"] =
      response_with("Not a remote write request (`heartbeat.invalid`); the writer drops it.",
                    "application/problem+json", schema_ref("Problem"));
  operation.responses["401"] = response_ref(unauthorized_response().first);
  Response overloaded;
  overloaded.description = "Overloaded. The writer retries with backoff.";
  // The overloaded answer has a header but no body.
  overloaded.headers.emplace("Retry-After", Header{string_schema()});
  operation.responses["503"] = std::move(overloaded);
}

void describe_alloy_tap_records_operation(Operation& operation) {
  operation.description =
      "OTLP/HTTP JSON of the tap branch served with the config (agents/alloy.md §12): data "
      "points, log records and spans, each stamped with `taldrin_tap`, the index of its tap "
      "point. Redacted again with the tap's keys and stored within its limits (`max_events`, "
      "4 MiB) while it runs. Every authenticated request is answered 200 with an empty OTLP "
      "response.";
  // The order of the two calls is the order in the document, and the test reads session at index 0
  // and signal at index 1.
  operation.parameters.push_back(path_parameter("session", typed(Type::string, "uuid")));
  operation.parameters.push_back(
      path_parameter("signal", string_schema(), "`metrics`, `logs` or `traces`."));
  RequestBody body;
  // An empty object schema: the body is declared as a JSON object with no members spelled out.
  body.content.set("application/json", Content{ObjectSchema{}});
  body.required = true;
  operation.request_body = std::move(body);
  // Stored and dropped records get the same answer, so a sender cannot tell from the status
  // whether its data was kept.
  operation.responses["200"] =
      response_with("Taken (stored, or dropped past the tap's end or limits).", "application/json",
                    ObjectSchema{});
  operation.responses["401"] = response_ref(unauthorized_response().first);
}

}  // namespace td::api::agent::alloy
