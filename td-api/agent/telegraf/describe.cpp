/*
 * Builds the OpenAPI description of the HTTP routes a Telegraf agent calls: enrollment, config,
 * secrets, heartbeat, telemetry and tap. The describe functions fill an Operation with parameters,
 * body and responses, and point to larger JSON bodies by schema name. The collect functions append
 * the definitions under those same names to a NamedSchemas list, so a name changed on one side
 * must change on the other. Describing a route replaces its response table as a whole but appends
 * its parameters, so running the same function twice on one Operation would list a parameter
 * twice.
 */
#include "td-api/agent/telegraf/describe.hpp"

#include <string>
#include <utility>

#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/answer_lines.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/telemetry/telegraf_telemetry.hpp"
#include "td-core/types/assurance.hpp"

namespace td::api::agent::telegraf {

namespace {

using namespace openapi;

constexpr std::string_view PROBLEM_JSON = "application/problem+json";

// Takes the schema by value and hands it back with the text set, so a description can be attached
// inside a larger expression, as in `described(typed(Type::string), "...")`, without a named
// local.
ObjectSchema described(ObjectSchema schema, std::string text) {
  schema.description = std::move(text);
  return schema;
}

// Builds an error answer whose body refers to the schema named "Problem". The reference carries
// just the name, so a route using this also needs add_problem in its collect function to supply
// the definition.
Response problem_response(std::string description) {
  Response r;
  r.description = std::move(description);
  r.content.set(PROBLEM_JSON, Content{schema_ref("Problem")});
  return r;
}

// Starts an answer with a description and no body. Callers add media types and headers afterwards;
// left as it is, it describes a status without content, as for the heartbeat's 202.
Response plain_response(std::string description) {
  Response r;
  r.description = std::move(description);
  return r;
}

// Refers to the shared 401 answer by its name, the first half of the pair, instead of writing it
// inline. Code that walks the responses therefore meets an entry here that holds no Response.
ResponseOrRef unauthorized() { return response_ref(unauthorized_response().first); }

void add_problem(NamedSchemas& out) { add_problem_schemas(out); }

}  // namespace

// Body of both enrollment answers, 201 and 202; `pending_approval` is a member of it, so the two
// cases share one schema.
ObjectSchema telegraf_enroll_response_schema() {
  ObjectSchema s =
      described(ObjectSchema{}, "The new instance's credential and where it reads its config.");
  s.properties.set("instance_id", typed(Type::string));
  s.properties.set("token",
                   described(typed(Type::string),
                             "`tdt_\u2026`, shown once; goes to TELEGRAF_CONTROLLER_TOKEN."));
  s.properties.set("config_url", typed(Type::string));
  s.properties.set("watch_interval", typed(Type::string));
  s.properties.set("assurance", schema_ref("Assurance"));
  s.properties.set("pending_approval", typed(Type::boolean));
  s.properties.set("env", described(typed(Type::string),
                                    "The same as environment variables for the Telegraf service."));
  // Marks every property set so far as required, which here gives seven names from `instance_id`
  // to `env`. The loop has to stay after the last set call: a property added below it would be
  // documented as optional.
  for (const auto& [name, schema] : s.properties) s.required.push_back(name);
  return s;
}

// The enroll body: only `hostname` is required; the other members may be
// absent or null.
ObjectSchema telegraf_enroll_request_schema() {
  ObjectSchema s;
  s.properties.set("hostname", typed(Type::string));
  // or_null allows an explicit null, while leaving the name out of `required` allows the member to
  // be absent. The two are independent, and the optional members here need both.
  s.properties.set("instance_id", or_null(Type::string, {},
                                          "Optional; re-enrollment of an existing instance."));
  for (const char* name : {"os", "arch", "telegraf_version"})
    s.properties.set(name, or_null(Type::string));
  s.properties.set("tls_cert", or_null(Type::string, {},
                                       "Paths of the identity files on the agent's host, for the "
                                       "env file."));
  s.properties.set("tls_key", or_null(Type::string, {},
                                      "Path of the identity key on the host, for TALDRIN_TLS_KEY."));
  s.required.emplace_back("hostname");
  // Its reader refuses members it does not know.
  s.closed = true;
  return s;
}

// Describes one element of the telemetry batch. Tags are limited to string values, whereas fields
// are left open as to their values and bounded in number alone.
ObjectSchema telegraf_statistic_schema() {
  // A map with free keys: no property is named, and additional_properties gives the schema that
  // each value must meet, here a string.
  ObjectSchema tags;
  tags.property_names = Schema(typed(Type::string));
  tags.additional_properties = Schema(typed(Type::string));
  ObjectSchema s = described(ObjectSchema{},
                             "One statistic of the module's `inputs.internal`, as Telegraf's JSON\n"
                             "serializer writes it. Schema only.");
  s.properties.set("name", described(typed(Type::string),
                                     "`internal_gather`, `internal_process`, `internal_aggregate`,\n"
                                     "`internal_write` or `internal_agent`; other measurements are "
                                     "ignored."));
  // The limit must be set before the next statement moves `tags` into the properties; a change to
  // the local after that would not reach the schema. The same holds for `fields` and `timestamp`
  // below.
  tags.max_properties = telemetry::TELEGRAF_TAG_LIMIT;
  s.properties.set("tags", std::move(tags));
  ObjectSchema fields = typed(Type::object);
  fields.max_properties = telemetry::TELEGRAF_FIELD_LIMIT;
  s.properties.set("fields", std::move(fields));
  ObjectSchema timestamp = described(typed(Type::integer, "int64"), "Unix milliseconds.");
  // The schema keeps its bounds as double. Whole numbers up to 2^53 (about 9.0e15) convert
  // exactly, and present-day Unix milliseconds, around 1.7e12, lie far below that, so the cast
  // does not shift such a bound.
  timestamp.minimum = static_cast<double>(telemetry::TELEGRAF_EARLIEST_MS);
  timestamp.maximum = static_cast<double>(telemetry::TELEGRAF_LATEST_MS);
  s.properties.set("timestamp", std::move(timestamp));
  s.required = {"name", "tags", "fields", "timestamp"};
  return s;
}

// Wraps the statistics in an object with a single required member, `metrics`. The items refer to
// TelegrafStatistic by name, so collect_telemetry_schemas adds that definition next to this one.
ObjectSchema telegraf_telemetry_schema() {
  ObjectSchema s = described(ObjectSchema{}, "A batch of the module's telemetry output. Schema only.");
  ArraySchema metrics{schema_ref("TelegrafStatistic"), std::nullopt};
  // The batch, tag, field and timestamp limits come from the telemetry header's constants instead
  // of being written out here, so a changed constant changes the documented limit with it.
  metrics.max_items = telemetry::TELEGRAF_BATCH_LIMIT;
  s.properties.set("metrics", std::move(metrics));
  s.required = {"metrics"};
  return s;
}

// The heartbeat output's counters, each 0 when absent or null.
ObjectSchema telegraf_statistics_schema() {
  // No name goes into `required`, which is what permits a counter to be absent; or_null permits
  // the explicit null.
  ObjectSchema s;
  for (const char* name : {"errors", "warnings", "metrics"})
    s.properties.set(name, or_null(Type::integer, "int64"));
  return s;
}

// One log line the heartbeat forwards; a text absent or null is empty.
ObjectSchema telegraf_log_schema() {
  ObjectSchema s;
  s.properties.set("time", or_null(Type::string));
  for (const char* name : {"level", "source", "message"})
    s.properties.set(name, or_null(Type::string));
  return s;
}

// The heartbeat body of the heartbeat output. `configurations` is kept as
// it comes, whatever its type.
ObjectSchema telegraf_heartbeat_schema() {
  ObjectSchema any;
  // With its type list emptied the schema asks for no particular type, so an array, an object, a
  // string or null all fit `configurations`.
  any.types.clear();
  ObjectSchema s;
  s.properties.set("id", typed(Type::string));
  s.properties.set("version", or_null(Type::string));
  s.properties.set("schema", or_null(Type::integer, "int64"));
  s.properties.set("hostname", or_null(Type::string));
  // The reference is wrapped so that null is accepted as well as a Statistics object. `logs` below
  // has no such wrapper, because null is refused there.
  s.properties.set("statistics", nullable(schema_ref("Statistics")));
  s.properties.set("configurations", std::move(any));
  // Absent: no logs; null is refused.
  s.properties.set("logs", ArraySchema{.items = schema_ref("Log")});
  s.properties.set("status", or_null(Type::string));
  s.properties.set("last", or_null(Type::integer, "int64"));
  // `id` is the one member a heartbeat must carry. A class-token heartbeat is identified by
  // `hostname`, yet the schema leaves that optional because it describes both kinds of token; the
  // 400 answer covers a missing or invalid name.
  s.required.emplace_back("id");
  return s;
}

// Documents enrollment, which has two successful outcomes: 201 when the instance can fetch its
// config at once and 202 when it must wait for approval. Both offer the same two media types, JSON
// with the fields or plain text with the env file, so a change to one usually belongs in the other
// too.
void describe_telegraf_enroll(Operation& op) {
  op.request_body = json_body("TelegrafEnrollRequest");
  Response created = plain_response("Enrolled. Returns an env file body and its fields.");
  created.content.set("application/json", Content{schema_ref("TelegrafEnrollResponse")});
  created.content.set("text/plain", Content{typed(Type::string)});
  Response pending =
      plain_response("Enrolled but awaiting approval; config requests return 403 until approved.");
  pending.content.set("application/json", Content{schema_ref("TelegrafEnrollResponse")});
  // Asked for in plain text, the pending enrollment too answers the env file.
  pending.content.set("text/plain", Content{typed(Type::string)});
  op.responses = {
      {"201", created},
      {"202", pending},
      {"400", problem_response(
      "Invalid request body or host name.\n`enroll.hostname`: the host name is no valid host "
      "name.")},
      {"401", unauthorized()},
      {"403", problem_response("The tenant's agent limit is reached (`tenant.limit_exceeded`).")},
      {"409", problem_response("Host bound to a different identity (cert mismatch).\n`enroll.identity_mismatch`: the "
      "instance is bound to a different certificate;\n`enroll.replace_token`: an agent with this "
      "id is enrolled, and re-enrolling it needs its `replace_token`.")},
  };
}

// Documents the config download. describe_telegraf_head_config builds on the result, so a
// parameter, status or header added here shows up for HEAD as well.
void describe_telegraf_get_config(Operation& op) {
  op.description =
      "With a class token (enrollment token of mode `class`) the request gets the class default, "
      "unless `host` names a member of the class or its source address resolves to a member "
      "with its own config (agents/telegraf.md, class mode).";
  // `host` is optional because a request without it is still resolved, by source address and then
  // by the class default. Windows expands %COMPUTERNAME% and systemd expands %H, so one service
  // definition can serve many machines.
  op.parameters.push_back(
      {.name = "host",
       .location = ParameterLocation::query,
       .required = false,
       .description =
           "Class tokens only: the machine's host name as its heartbeat reports it, compared "
           "without case (`?host=%COMPUTERNAME%` in a Windows service, `?host=%H` in a systemd "
           "unit). A member of the class with this name gets its config wherever it connects "
           "from; any other name falls back to the source address.",
       .schema = typed(Type::string)});
  Response ok = plain_response("Rendered TOML with the module heartbeat block.");
  ok.content.set("application/toml", Content{typed(Type::string)});
  // Both validators are attached as headers, not as part of the content, and so survive when the
  // HEAD variant drops the bodies.
  ok.headers.emplace("ETag", Header{typed(Type::string)});
  ok.headers.emplace(
      "Last-Modified",
      Header{described(typed(Type::string),
                       "Equals desired_since of the instance (class token: of the member or "
                       "class default the request resolves to); changes only when the served "
                       "artifact changes.")});
  op.responses = {
      {"200", ok},
      {"400", problem_response("Class tokens only: `class.version`: the `User-Agent` carries no "
                               "Telegraf version; `class.address`: the request has no source "
                               "address.")},
      {"401", unauthorized()},
      {"403", problem_response("Pending approval, or quarantined before any config was served. A "
                               "quarantined instance keeps getting the artifact last served to "
                               "it. Class tokens get the class default instead.")},
      {"503", problem_response("No config rendered yet (`config.not_rendered`; retry), or "
                               "configuration needs correction (`config.render_error`; detail "
                               "contains the render diagnostic).")},
  };
}

// HEAD answers with the status and headers of GET but without a body. The GET description
// therefore has to be complete before the bodies are removed.
void describe_telegraf_head_config(Operation& op) {
  describe_telegraf_get_config(op);
  // Inline answers lose their content: 200 drops its TOML body and keeps ETag and Last-Modified.
  // For the 401 entry, which is a reference, get_if yields null and the entry stays untouched.
  for (auto& [status, answer] : op.responses)
    if (auto* response = std::get_if<Response>(&answer)) response->content = {};
}

// Documents the secrets lookup. The success body is described inline, so collect_secrets_schemas
// has nothing to add but the problem schema used by the 403 answer.
void describe_telegraf_secrets(Operation& op) {
  op.summary =
      "Endpoint for Telegraf `secretstores.http`. Returns exactly the secrets this agent may "
      "receive.";
  // Secret names are not known in advance, so the schema names no property and states just that
  // keys and values are strings.
  ObjectSchema map;
  map.property_names = Schema(typed(Type::string));
  map.additional_properties = Schema(typed(Type::string));
  Response ok = plain_response(
      "Key/value map. Every delivered key is audited. Telegraf exits when a referenced key is "
      "missing, so renders reference only secrets the agent may receive.");
  ok.content.set("application/json", Content{std::move(map)});
  op.responses = {
      {"200", ok},
      {"401", unauthorized()},
      {"403", problem_response("Pending approval or quarantined.")},
  };
}

// Documents the heartbeat for both kinds of token. Its error answers differ in form: 400, 403 and
// 409 carry a problem document, 413 carries plain text, and 503 is described with a header and no
// body.
void describe_telegraf_heartbeat(Operation& op) {
  op.description =
      "With a class token, `hostname` identifies the instance; the first heartbeat creates host "
      "and instance. Every heartbeat records its source address.";
  // The artifact hash is optional and may be null here, in contrast to the telemetry route, which
  // requires the header of the same name.
  op.parameters.push_back(
      {.name = "X-Taldrin-Artifact",
       .location = ParameterLocation::header,
       .required = false,
       .description =
           "Artifact hash of the config this agent runs (set in its heartbeat block when served).",
       .schema = or_null(Type::string)});
  op.request_body = json_body("TelegrafHeartbeat");
  Response overloaded = plain_response(
      "Overloaded. Telegraf ignores Retry-After and sends its next heartbeat one interval later.");
  overloaded.headers.emplace("Retry-After", Header{typed(Type::string)});
  // `{limit}` is literal text in the documentation and stands for the route's byte limit; nothing
  // here fills it in.
  Response too_large = plain_response(
      "The body is larger than the route takes, refused in plain text before it "
      "is read: \"request body is larger than {limit} bytes\".");
  too_large.content.set("text/plain", Content{typed(Type::string)});
  op.responses = {
      {"202", plain_response("Accepted.")},
      {"400", problem_response("The heartbeat does not read (`heartbeat.invalid`), its id is "
                               "unset (`heartbeat.id_unset`), or a class heartbeat has no valid "
                               "host name (`heartbeat.hostname`).")},
      {"401", unauthorized()},
      {"403", problem_response("A class heartbeat of a new host while the tenant's agent limit "
                               "is reached (`tenant.limit_exceeded`).")},
      {"409", problem_response("Class token, but the host name belongs to an enrolled "
                               "instance.\n`class.enrolled_host`: the host name belongs to an "
                               "enrolled instance.")},
      {"413", too_large},
      {"503", overloaded},
  };
}

// Documents the telemetry upload. Both headers are required: one ties the samples to the applied
// artifact, and a hash that does not match it is answered 409; the other states the format
// version.
void describe_telegraf_telemetry(Operation& op) {
  op.description =
      "Version-one per-plugin statistics of the module's telemetry output (agents/telegraf.md "
      "\u00a711). Does not update liveness, health or applied state. Samples are accepted only "
      "for plugins of the agent's applied artifact and only with the module's marker tag; "
      "bounded writes are asynchronous and best effort.";
  op.parameters.push_back({.name = "X-Taldrin-Artifact",
                           .location = ParameterLocation::header,
                           .required = true,
                           .description = "Applied artifact hash.",
                           .schema = typed(Type::string)});
  op.parameters.push_back({.name = "X-Taldrin-Telemetry-Version",
                           .location = ParameterLocation::header,
                           .required = true,
                           .description = "Must be 1.",
                           .schema = typed(Type::string)});
  op.request_body = json_body("TelegrafTelemetry");
  op.responses = {
      {"202", plain_response("Queued; storage is best effort. Discarded when the installation has "
                             "no telemetry store.")},
      {"400", problem_response("Invalid telemetry version, body, value or timestamp.")},
      {"401", unauthorized()},
      {"403", problem_response(
                  "Class token, pending approval or telemetry disabled in this artifact.")},
      {"409", problem_response("The supplied artifact is not the agent's applied "
                               "artifact.\n`telemetry.artifact`: `X-Taldrin-Artifact` is not "
                               "the applied artifact.")},
      {"404", problem_response(
                  "The applied artifact cannot be found.\n`not_found`: artifact not found.")},
      {"413", problem_response(
                  "Telemetry exceeds 512 KiB.\n`telemetry.size`: the diagnostics exceed 512 KiB.")},
  };
  // Built apart from the table because it needs a Retry-After header on top of the problem body.
  Response overloaded = problem_response(
      "Telemetry storage saturated, or agent report rate exceeded.");
  overloaded.headers.emplace("Retry-After", Header{typed(Type::string)});
  // Has to follow the assignment of the table above, which replaces the whole map and would
  // discard an entry put in earlier.
  op.responses["503"] = std::move(overloaded);
}

// Documents the poll for the current tap. Reading is not free of effects: the agent's first read
// of a queued tap starts it.
void describe_telegraf_tap_state(Operation& op) {
  op.description =
      "The tap the agent's tap processor runs, polled every 5 s by the module's `inputs.http` "
      "(agents/telegraf.md \u00a712): one line of influx line protocol, `points` empty when none "
      "runs. A queued tap of the agent starts when the agent first reads it.";
  Response ok = plain_response("The tap state.");
  // Plain text, and no schema of it.
  ok.content.set("text/plain", content_without_schema());
  op.responses = {{"200", ok}, {"401", unauthorized()}};
}

// Documents the upload of copied metrics. A batch that arrives after the tap ended or beyond its
// limits is dropped but still answered 204, since another status would make Telegraf send the same
// batch again.
void describe_telegraf_tap_metrics(Operation& op) {
  op.description =
      "Metrics the tap processor copied (agents/telegraf.md \u00a712): redacted again with the "
      "tap's keys and stored within its limits (`max_events`, 4 MiB) while it runs. Every "
      "authenticated batch is answered 204, also one of a tap that ended: Telegraf resends a "
      "batch on any other status.";
  op.request_body = json_body("TelegrafTapBatch");
  op.responses = {
      {"204", plain_response("Taken (stored, or dropped past the tap's end or limits).")},
      {"401", unauthorized()},
  };
}

// Supplies the definitions that describe_telegraf_enroll refers to by name.
void collect_enroll_schemas(NamedSchemas& out) {
  out.emplace_back("TelegrafEnrollRequest", telegraf_enroll_request_schema());
  // One pass for each of the two answers, 201 and 202, that refer to the response schema.
  // Assurance goes along because a property of that schema refers to it. The list thus receives
  // repeated names, and whoever reads it must expect them.
  for (int i = 0; i < 2; ++i) {
    out.emplace_back("TelegrafEnrollResponse", telegraf_enroll_response_schema());
    out.push_back(named_enum_schema<core::Assurance>());
  }
  // One pass for each problem answer of enrollment: 400, 403 and 409. The 401 is not counted,
  // being a reference to the shared answer.
  for (int i = 0; i < 3; ++i) add_problem(out);
}

void collect_get_config_schemas(NamedSchemas& out) {
  for (int i = 0; i < 2; ++i) add_problem(out);
}

void collect_secrets_schemas(NamedSchemas& out) { add_problem(out); }

void collect_telemetry_schemas(NamedSchemas& out) {
  out.emplace_back("TelegrafTelemetry", telegraf_telemetry_schema());
  out.emplace_back("TelegrafStatistic", telegraf_statistic_schema());
  // Once for each of the five problem answers.
  for (int i = 0; i < 5; ++i) add_problem(out);
}

// Statistics and Log are added beside the heartbeat because its `statistics` and `logs` members
// refer to them by these names.
void collect_heartbeat_schemas(NamedSchemas& out) {
  out.emplace_back("TelegrafHeartbeat", telegraf_heartbeat_schema());
  out.emplace_back("Statistics", telegraf_statistics_schema());
  out.emplace_back("Log", telegraf_log_schema());
  add_problem(out);
}

void collect_tap_metrics_schemas(NamedSchemas& out) {
  ObjectSchema batch;
  // Items are plain objects with the four members mentioned in the description alone. They do not
  // use TelegrafStatistic, whose text covers the module's own `inputs.internal` measurements,
  // while a tap copies metrics from the running pipeline.
  batch.properties.set(
      "metrics", ArraySchema{typed(Type::object),
                             "Telegraf's JSON serializer: `name`, `tags`, `fields`, `timestamp`."});
  batch.required = {"metrics"};
  out.emplace_back("TelegrafTapBatch", std::move(batch));
}

}  // namespace td::api::agent::telegraf
