/*
 * Builds the OpenAPI description of the Logstash agent endpoints. Schema builders return the JSON
 * shapes, the add_ functions register them under component names, and the describe_ functions fill
 * in an operation's parameters, body and responses. The two sides meet through strings alone: an
 * operation or schema points at a component with schema_ref, and an add_ function has to register
 * exactly that name for the reference to resolve. Renaming a component therefore means changing
 * both places. Registration keeps order and repeats, and the tests compare the full list of names.
 */
#include "td-api/agent/logstash/describe.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "td-api/agent/logstash/records.hpp"
#include "td-api/agent/logstash/tap.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/types/assurance.hpp"

namespace td::api::agent::logstash {

using namespace openapi;

namespace {

ObjectSchema string_schema() { return typed(Type::string); }
ObjectSchema string_schema(std::string description) {
  return with_text(typed(Type::string), std::move(description));
}
// The second argument of `typed` is the schema's format, here "double".
ObjectSchema double_schema(std::string description) {
  return with_text(typed(Type::number, "double"), std::move(description));
}

// Adds null to the type list instead of using a oneOf, so the document shows
// `"type":["string","null"]`. This says the value may be null; whether the member may be absent is
// decided separately, in object_of.
ObjectSchema string_or_null() {
  ObjectSchema schema = typed(Type::string);
  schema.types.push_back(Type::null);
  return schema;
}
ObjectSchema string_or_null(std::string description) {
  return with_text(string_or_null(), std::move(description));
}

// For answers without a body: `content` stays empty, so the document shows the description alone.
Response described_only(std::string description) {
  Response response;
  response.description = std::move(description);
  return response;
}

// Sets a required request body with JSON as its single media type, replacing a body set earlier.
void json_body(http::Operation& operation, Schema schema) {
  RequestBody body;
  body.content.set("application/json", Content{std::move(schema)});
  body.required = true;
  operation.request_body = std::move(body);
}

// The first half of the pair names the shared response; the document then holds
// `#/components/responses/Unauthorized` instead of a copy in each operation.
Reference unauthorized() { return response_ref(unauthorized_response().first); }

// Problem with the schemas it refers to.
void add_problem(NamedSchemas& out) { add_problem_schemas(out); }

// Assurance follows because the response schema refers to it by name.
void add_enroll_response(NamedSchemas& out) {
  out.emplace_back("LogstashEnrollResponse", logstash_enroll_response_schema());
  out.push_back(named_enum_schema<core::Assurance>());
}

}  // namespace

ObjectSchema logstash_enroll_request_schema() {
  // A trailing `false` makes a member optional; without it the member is required. Here `hostname`
  // alone is required, and each of the others may be absent or null.
  ObjectSchema body = object_of(
      {{"hostname", string_schema()},
       {"instance_id", string_or_null("Optional; re-enrollment of an existing instance."), false},
       {"os", string_or_null("Operating system; Logstash is enrolled on `linux`."), false},
       {"arch", string_or_null(), false},
       {"logstash_version", string_or_null(), false},
       {"ca_file",
        string_or_null("A CA bundle on the host for the agent listener's certificate, set as\n"
                       "the config loader's `SSL_CERT_FILE`."),
        false}});
  // Its reader refuses any other member.
  body.closed = true;
  return body;
}

ObjectSchema logstash_enroll_response_schema() {
  // No member is marked `false`, so all eight are required. Both the 201 and the 202 answer use
  // this schema, so a client can expect `pending_approval` and the token in either.
  return with_text(
      object_of(
          {{"instance_id", string_schema()},
           {"token", string_schema("`tdl_\u2026`, shown once; a segment of `config_url`.")},
           {"config_url",
            string_schema("The URL Logstash loads its pipeline from; it carries the token.")},
           {"poll_interval", string_schema()},
           {"assurance", schema_ref("Assurance")},
           {"pending_approval", typed(Type::boolean)},
           {"settings_block", string_schema("The managed block of /etc/logstash/logstash.yml.")},
           {"environment", string_schema("The managed block of /etc/default/logstash or "
                                         "/etc/sysconfig/logstash.")}}),
      "The new instance's credential and the files enrollment changes on the host.");
}

// One pipeline of the node statistics, as the reader takes it: counts are
// whole numbers of 0 or more, a plugin has its `id`, and of the optional
// members only the texts and `last_error` may be null.
static ObjectSchema logstash_pipeline_stats_schema() {
  // Makes a new schema for each member that needs one. The unsigned type is what rules out
  // negative counts.
  const auto count = [] { return integer_schema<std::uint64_t>(); };
  // Null joins the object type, so `last_error` may be absent, null, or an object whose `message`
  // may itself be absent or null.
  ObjectSchema last_error = object_of({{"message", string_or_null(), false}});
  last_error.types.push_back(Type::null);
  ObjectSchema reloads =
      object_of({{"successes", count(), false},
                 {"failures", count(), false},
                 {"last_error", std::move(last_error), false},
                 {"last_success_timestamp", string_or_null(), false},
                 {"last_failure_timestamp", string_or_null(), false}});
  // `events` is optional but not nullable: `{"id":"a"}` fits, `{"id":"a","events":null}` does not.
  ObjectSchema plugin = object_of(
      {{"id", typed(Type::string)},
       {"name", string_or_null(), false},
       {"events", object_of({{"in", count(), false}, {"out", count(), false}}), false}});
  // A map, not a fixed object: any group name is a valid key and each value is an array of
  // plugins. `{"inputs":[{"id":"a"}]}` fits, while `{"inputs":[{"name":"a"}]}` fails for the
  // missing `id`.
  ObjectSchema plugins = typed(Type::object);
  plugins.description = "Plugin group (`inputs`, `filters`, `outputs`, …) to its plugins.";
  plugins.property_names = typed(Type::string);
  plugins.additional_properties = ArraySchema{std::move(plugin), std::nullopt};
  return object_of({{"hash", string_or_null(), false},
                    {"ephemeral_id", string_or_null(), false},
                    {"reloads", std::move(reloads), false},
                    {"plugins", std::move(plugins), false}});
}

ObjectSchema logstash_stats_schema() {
  // The same map shape, keyed by pipeline id. The pipeline schema is embedded here rather than
  // referred to by name, so the heartbeat route has no further component to register for it. All
  // its members are optional, so `{"main":{}}` fits.
  ObjectSchema pipelines = typed(Type::object);
  pipelines.description = "Per pipeline id: its `hash`, `ephemeral_id`, `reloads` and `plugins`.";
  pipelines.property_names = typed(Type::string);
  pipelines.additional_properties = logstash_pipeline_stats_schema();
  // The three colours stand in the description, not in an enum, so the schema accepts any other
  // text as well as null.
  ObjectSchema status = string_or_null();
  status.description = "`green`, `yellow` or `red`.";
  // A document with `version` and no `id` is taken: neither is required on
  // its own.
  return with_text(object_of({{"id", string_or_null("The node's persistent id."), false},
                              {"name", string_or_null(), false},
                              {"ephemeral_id", string_or_null(), false},
                              {"version", string_or_null(), false},
                              {"status", std::move(status), false},
                              {"pipelines", std::move(pipelines), false}}),
                   "The pruned `/_node/stats` document of the agent (docs/agents/logstash.md\n"
                   "\u00a77). Unknown fields are ignored.");
}

ObjectSchema logstash_tap_state_schema() {
  // `tap` is both optional and nullable, so an answer without a tap may leave it out or send null;
  // `etag` is required either way. The tap itself is a reference, which is why the route registers
  // LogstashTap next to this schema.
  return with_text(
      object_of({{"etag", string_schema("Changes whenever `tap` does.")},
                 {"tap", OneOfSchema{{schema_ref("LogstashTap"), typed(Type::null)}, std::nullopt},
                  false}}),
      "The tap the runtime runs (agents/logstash.md \u00a711).");
}

ObjectSchema logstash_tap_schema() {
  ArraySchema points{string_schema(), "Plugin ids and `into:<output id>`."};
  // The two integer members take their bounds from the C++ type of the LogstashTap field passed
  // in, so changing a field's type there changes the published range. For `limit` the document
  // shows 0 to 4294967295. All eight members are required.
  return object_of(
      {{"id", typed(Type::string, "uuid")},
       {"points", std::move(points)},
       {"seconds_left", double_schema("Until the tap ends, by the agent's own clock.")},
       {"interval", double_schema("Sampling interval in seconds.")},
       {"limit", integer_schema(&LogstashTap::limit, "Events per point and interval.")},
       {"rate", double_schema("The share of events sampled at the input point.")},
       {"max_events", integer_schema(&LogstashTap::max_events)},
       {"redact", ArraySchema{string_schema(), std::nullopt}}});
}

ObjectSchema logstash_tap_record_schema() {
  // `event` accepts any JSON value, null included, but is required like the other two:
  // `"event":null` fits and a record without `event` does not.
  return object_of(
      {{"tap", with_text(typed(Type::string, "uuid"), "The tap's id.")},
       {"point", string_schema("The point: a plugin id or `into:<output id>`.")},
       {"event", with_text(any_value(), "The event's fields, redacted by the runtime.")}});
}

// Registers in order of use: the request, the two success answers, then one Problem group for each
// of the 400, 403 and 409 answers. Names repeat on purpose, and the test counts them.
void add_logstash_enroll_schemas(NamedSchemas& out) {
  out.emplace_back("LogstashEnrollRequest", logstash_enroll_request_schema());
  add_enroll_response(out);  // 201
  add_enroll_response(out);  // 202
  for (int i = 0; i < 3; ++i) add_problem(out);
}

// One Problem group each for 403 and 503. The 200 answer is plain text and needs no component.
void add_logstash_get_config_schemas(NamedSchemas& out) {
  for (int i = 0; i < 2; ++i) add_problem(out);
}

// The Problem group belongs to the 400 answer; 202 and 503 are described without a body.
void add_logstash_heartbeat_schemas(NamedSchemas& out) {
  out.emplace_back("LogstashStats", logstash_stats_schema());
  add_problem(out);
}

// LogstashTap has to come along because LogstashTapState refers to it. No Problem group: besides
// 200 there is just the shared 401 reference.
void add_logstash_tap_state_schemas(NamedSchemas& out) {
  out.emplace_back("LogstashTapState", logstash_tap_state_schema());
  out.emplace_back("LogstashTap", logstash_tap_schema());
}

// Registers one record. The list around it is written inline in the operation's request body and
// has no name of its own.
void add_logstash_tap_events_schemas(NamedSchemas& out) {
  out.emplace_back("LogstashTapRecord", logstash_tap_record_schema());
  add_problem(out);
}

// Leaves the operation's description unset; the document test expects the enroll operation to have
// neither description nor summary.
void describe_logstash_enroll(http::Operation& operation) {
  json_body(operation, schema_ref("LogstashEnrollRequest"));
  operation.responses["201"] = response_with(
      "Enrolled. Returns the block for logstash.yml and the environment of the stock unit "
      "(agents/logstash.md \u00a72).",
      "application/json", schema_ref("LogstashEnrollResponse"));
  // Same schema as 201, so the status code and `pending_approval` are what tell a waiting instance
  // from an approved one.
  operation.responses["202"] =
      response_with("Enrolled but awaiting approval; config requests return 403 until approved.",
                    "application/json", schema_ref("LogstashEnrollResponse"));
  operation.responses["400"] = problem_response(
      "Invalid request body or host name, a Windows host (`logstash.os`), or a bound client "
      "certificate whose key is not RSA (`logstash.cert_key`): Logstash's http output reads RSA "
      "keys only.\n`enroll.hostname`: the host name is no valid host name.");
  operation.responses["401"] = unauthorized();
  operation.responses["403"] =
      problem_response("The tenant's agent limit is reached (`tenant.limit_exceeded`).");
  operation.responses["409"] =
      problem_response("Host bound to a different identity (cert mismatch).\n`enroll.identity_mismatch`: the "
      "instance is bound to a different certificate;\n`enroll.replace_token`: an agent with this "
      "id is enrolled, and re-enrolling it needs its `replace_token`.");
}

void describe_logstash_get_config(http::Operation& operation) {
  operation.description =
      "Fetched by Logstash's remote config loader every `config.reload.interval`. The loader "
      "sends no headers, so the agent's token is a path segment. Logstash keeps the pipeline it "
      "runs on any status other than 200, so errors are never answered with 200 "
      "(agents/logstash.md \u00a73).";
  // One requirement that names no scheme: the token is in the path.
  operation.security = std::vector<SecurityRequirement>{SecurityRequirement{}};
  // The name has to match the `{token}` segment of the route's path, and OpenAPI demands
  // `required` for a path parameter.
  Parameter token;
  token.name = "token";
  token.location = ParameterLocation::path;
  token.required = true;
  token.description = "The agent's `tdl_\u2026` token.";
  token.schema = string_schema();
  operation.parameters.push_back(std::move(token));
  // The answer is a config file, not JSON, so its schema is a bare string under text/plain.
  operation.responses["200"] = response_with(
      "The desired artifact in the Logstash config language, with the caller's token, the "
      "artifact hash and the secret values the agent may receive filled in. A secret delivery is "
      "audited when the instance is first served the artifact.",
      "text/plain", string_schema());
  operation.responses["401"] = unauthorized();
  operation.responses["403"] = problem_response(
      "Pending approval, or quarantined before any config was served. A quarantined instance "
      "keeps getting the artifact last served to it.");
  operation.responses["503"] = problem_response(
      "No config rendered yet (`config.not_rendered`; a first request waits up to 15 s for the "
      "first render), or a referenced secret is not deliverable to the agent or no Logstash "
      "string can hold its value (`config.secret_unavailable`).");
}

void describe_logstash_heartbeat(http::Operation& operation) {
  operation.description =
      "Sent by the `http` output of the module-owned heartbeat every heartbeat interval; the "
      "output does not retry. Every heartbeat records its source address.";
  // `required` is left at its default, so the header is optional; its schema also admits null.
  Parameter artifact;
  artifact.name = "X-Taldrin-Artifact";
  artifact.location = ParameterLocation::header;
  artifact.description =
      "Artifact hash of the config this agent runs (set in its heartbeat output when served).";
  artifact.schema = string_or_null();
  operation.parameters.push_back(std::move(artifact));
  json_body(operation, schema_ref("LogstashStats"));
  operation.responses["202"] = described_only("Accepted.");
  operation.responses["400"] =
      problem_response("Not a Logstash stats document (`heartbeat.invalid`).");
  operation.responses["401"] = unauthorized();
  // Held in a local so the Retry-After header can be added before the response is moved into the
  // operation. Without content, the document shows just the description and the header.
  Response overloaded =
      described_only("Overloaded. The heartbeat is dropped; the next one follows.");
  overloaded.headers["Retry-After"] = Header{string_schema()};
  operation.responses["503"] = std::move(overloaded);
}

void describe_logstash_tap_state(http::Operation& operation) {
  operation.description =
      "The tap the agent's tap runtime runs, long-polled (agents/logstash.md \u00a711): a queued "
      "tap of the agent starts when the runtime first sees it.";
  // Neither parameter sets a location, and both come out as `"in":"query"`, the default. They are
  // pushed in the order in which the document lists them, which the test compares.
  Parameter have;
  have.name = "have";
  have.description =
      "The `etag` of the previous answer: the answer waits up to 20 s for a\nchange.";
  have.schema = string_schema();
  Parameter wait;
  wait.name = "wait";
  wait.description = "Seconds to wait for a change, at most 20; default 0.";
  // The bounds come from the type of LogstashTapQuery::wait, so the schema's maximum is
  // 18446744073709551615; the limit of 20 seconds is stated in the description alone.
  wait.schema = integer_schema(&LogstashTapQuery::wait);
  operation.parameters.push_back(std::move(have));
  operation.parameters.push_back(std::move(wait));
  operation.responses["200"] =
      response_with("The tap, or none.", "application/json", schema_ref("LogstashTapState"));
  operation.responses["401"] = unauthorized();
}

void describe_logstash_tap_events(http::Operation& operation) {
  operation.description =
      "Events the tap runtime admitted (agents/logstash.md \u00a711): redacted again with the "
      "tap's keys and stored within its limits (`max_events`, 4 MiB) until it ends.";
  // The body is an inline array of references, with nullopt for no description. A single record
  // outside a list does not fit it.
  json_body(operation, ArraySchema{schema_ref("LogstashTapRecord"), std::nullopt});
  operation.responses["202"] = described_only("Stored, or dropped past the tap's end or limits.");
  operation.responses["400"] = problem_response("Not a list of records (`tap.invalid`).");
  operation.responses["401"] = unauthorized();
  // The 4 MiB in this text and in the description above are literals, so a changed limit has to be
  // edited in both.
  operation.responses["413"] = problem_response(
      "Larger than 4 MiB.\n`tap.size`: the tapped events exceed 4 MiB.");
}

}  // namespace td::api::agent::logstash
