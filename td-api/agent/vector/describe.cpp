/*
 * Builds the API description of five Vector routes: enrollment, config fetch, tap events,
 * heartbeat and telemetry. The describe functions write parameters, bodies and responses into an
 * operation passed to them, while the add functions append the component schemas that such
 * operations point to. The two sides meet only through name strings: a schema_ref to VectorEvent
 * relies on an entry registered under exactly that name, so a rename has to be made in both
 * places. The code produces description data and checks no request itself, so limits and error
 * codes in the texts must be kept in step with the handlers by hand.
 */
#include "td-api/agent/vector/describe.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/types/assurance.hpp"

namespace td::api::agent::vector {

using namespace openapi;

namespace {

// Without an argument the description stays unset, which is different from an empty one.
ObjectSchema text(std::optional<std::string> description = {}) {
  ObjectSchema schema = typed(Type::string);
  schema.description = std::move(description);
  return schema;
}

// The JSON answer or, on request, the bare bootstrap text.
Response enrolled(std::string description) {
  // Both success answers of enrollment are built here, so the JSON and TOML forms stay the same
  // for 201 and 202.
  Response response =
      response_with(std::move(description), "application/json", schema_ref("VectorEnrollResponse"));
  response.content.set("application/toml", Content{typed(Type::string)});
  return response;
}

}  // namespace

ObjectSchema vector_enroll_request_schema() {
  ObjectSchema schema;
  schema.properties.set("hostname", typed(Type::string));
  schema.properties.set(
      "instance_id", or_null(Type::string, {}, "Optional; re-enrollment of an existing instance."));
  schema.properties.set(
      "os", or_null(Type::string, {}, "Operating system, including `linux` and `windows`."));
  schema.properties.set("arch", or_null(Type::string));
  schema.properties.set("vector_version", or_null(Type::string));
  schema.properties.set("ca_file",
                        or_null(Type::string, {},
                                "A CA file on the host for the agent listener's certificate, "
                                "written\ninto the bootstrap."));
  // Only hostname has to be present. The other five members may be left out or sent as null, since
  // each is declared with or_null.
  schema.required = {"hostname"};
  // The reader refuses every other member.
  schema.closed = true;
  return schema;
}

ObjectSchema vector_enroll_response_schema() {
  ObjectSchema schema;
  schema.description = "The new instance's credential and the files enrollment puts on the host.";
  schema.properties.set("instance_id", text());
  schema.properties.set("token", text("`tdv_\xE2\x80\xA6`, shown once; inline in the bootstrap."));
  schema.properties.set("config_url", text());
  schema.properties.set("poll_interval", text());
  schema.properties.set("assurance", schema_ref("Assurance"));
  schema.properties.set("pending_approval", typed(Type::boolean));
  schema.properties.set("bootstrap",
                        text("Provider-only bootstrap; /etc/vector/taldrin.toml on Linux."));
  schema.properties.set("default_env", text("Line for /etc/default/vector; empty on Windows."));
  schema.properties.set(
      "drop_in",
      text("Body of /etc/systemd/system/vector.service.d/taldrin.conf; empty on Windows."));
  // Takes the names from the properties set so far, so a property added below this loop would not
  // become required. Members described as empty on Windows are still required: default_env is then
  // an empty string, not a missing member.
  for (const auto& [name, property] : schema.properties) schema.required.push_back(name);
  return schema;
}

// A counter's or gauge's sample: an object with a numeric `value`, or null.
Schema vector_sample_schema() {
  // The null alternative lets an event carry "counter": null, while an empty object fits neither
  // member because value is required inside the object.
  ObjectSchema sample;
  sample.properties.set("value", typed(Type::number));
  sample.required = {"value"};
  return OneOfSchema{.members = {std::move(sample), typed(Type::null)}};
}

// A Vector event as the heartbeat reader takes it: a metric event when it
// reads as one, otherwise a log event. Unknown members are ignored in both.
Schema vector_event_schema() {
  // Only name is required here, so an event with neither counter nor gauge still fits the metric
  // form.
  ObjectSchema metric;
  metric.description = "A metric event of `internal_metrics` (`build_info`, "
                       "`component_errors_total`, `uptime_seconds`).";
  ObjectSchema tags = typed(Type::object);
  // Tag names are open, so they are described by a rule instead of a list: {"kind": "sink"} fits,
  // while {"port": 1} does not, because the value is no string.
  tags.property_names = typed(Type::string);
  tags.additional_properties = typed(Type::string);
  metric.properties.set("name", with_text(typed(Type::string), "Metric events."));
  metric.properties.set("namespace", or_null(Type::string));
  metric.properties.set("timestamp", or_null(Type::string));
  metric.properties.set("tags", std::move(tags));
  metric.properties.set("counter", vector_sample_schema());
  metric.properties.set("gauge", vector_sample_schema());
  metric.required = {"name"};

  // This form gets no required members, which makes it the catch-all for events that do not read
  // as metrics.
  ObjectSchema log;
  log.description = "A log event of `internal_logs`.";
  ObjectSchema metadata = typed(Type::object);
  metadata.properties.set("level", typed(Type::string));
  ObjectSchema component = or_null(Type::object, {},
                                    "The logging component.");
  for (const char* member : {"component_id", "component_kind", "component_type"})
    component.properties.set(member, or_null(Type::string));
  log.properties.set("message", with_text(typed(Type::string), "Log events."));
  log.properties.set("timestamp", or_null(Type::string));
  log.properties.set("host", or_null(Type::string));
  log.properties.set("metadata", std::move(metadata));
  log.properties.set("vector", std::move(component));
  // The error can be of any JSON type, so the schema puts no constraint on it and only adds a
  // description.
  log.properties.set("error", with_text(any_value(), "The logged error, as Vector gives it."));

  // The two forms are not exclusive. {"name": "build_info"} is a metric event, and it also fits
  // the log form, which requires nothing and is not closed. The overlapping flag records this, and
  // it must stay as long as the log form has no required member to tell it apart.
  return OneOfSchema{
      .members = {std::move(metric), std::move(log)},
      .description = "A Vector event as the heartbeat sink's `json` codec encodes it: a metric\n"
                     "event, or else a log event. Unknown members are ignored.",
      .overlapping = true};
}

void add_vector_enroll_schemas(NamedSchemas& out) {
  out.emplace_back("VectorEnrollRequest", vector_enroll_request_schema());
  // Once for each of the two answers that carry it, and Problem once for
  // each problem answer.
  for (int i = 0; i < 2; ++i) {
    out.emplace_back("VectorEnrollResponse", vector_enroll_response_schema());
    // The response schema refers to Assurance by name only, so the enum is registered together
    // with it.
    out.push_back(named_enum_schema<core::Assurance>());
  }
  for (int i = 0; i < 3; ++i) add_problem_schemas(out);
}

// The single set of problem schemas belongs to the 400 answer. The 503 of the heartbeat is a bare
// response and brings none.
void add_vector_heartbeat_schemas(NamedSchemas& out) {
  out.emplace_back("VectorEvent", vector_event_schema());
  add_problem_schemas(out);
}

void add_vector_telemetry_schemas(NamedSchemas& out) {
  out.emplace_back("VectorEvent", vector_event_schema());
  for (int i = 0; i < 5; ++i) add_problem_schemas(out);
}

void describe_vector_enroll(http::Operation& operation) {
  RequestBody body;
  body.content.set("application/json", Content{schema_ref("VectorEnrollRequest")});
  body.required = true;
  operation.request_body = std::move(body);
  // The literal is split after \xA7 because a hex escape takes in every hex digit that follows:
  // joined with the 2 it would read as \xA72, which does not fit in a char. The other section
  // signs in these texts are split for the same reason.
  operation.responses["201"] = enrolled(
      "Enrolled. Returns the bootstrap config (with `Accept: application/toml`) or its fields "
      "with the systemd drop-in (agents/vector.md \xC2\xA7"
      "2).");
  operation.responses["202"] =
      enrolled("Enrolled but awaiting approval; config requests return 403 until approved.");
  operation.responses["400"] = problem_response(
      "Invalid request body or host name.\n`enroll.hostname`: the host name is no valid host "
      "name.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["403"] =
      problem_response("The tenant's agent limit is reached (`tenant.limit_exceeded`).");
  // Two different refusals share this status, so the text has to name both codes for a client to
  // tell them apart.
  operation.responses["409"] =
      problem_response("Host bound to a different identity (cert mismatch).\n`enroll.identity_mismatch`: the "
      "instance is bound to a different certificate;\n`enroll.replace_token`: an agent with this "
      "id is enrolled, and re-enrolling it needs its `replace_token`.");
}

void describe_vector_get_config(http::Operation& operation) {
  operation.description =
      "Polled by Vector's http provider every `poll_interval_secs`. Vector ignores the status "
      "code, so every error answers with a JSON body, which does not parse as TOML, and the "
      "agent keeps the config it runs (agents/vector.md \xC2\xA7"
      "3).";
  // Success is the one answer described as TOML here. The description above relies on that
  // difference: an error body must not parse as a configuration, or the agent would not keep the
  // one it runs.
  operation.responses["200"] = response_with(
      "Rendered TOML of the desired artifact with the caller's token, the artifact hash and the "
      "secret values the agent may receive filled in. A secret delivery is audited when the "
      "instance is first served the artifact.",
      "application/toml", typed(Type::string));
  operation.responses["401"] = unauthorized_ref();
  operation.responses["403"] = problem_response(
      "Pending approval, or quarantined before any config was served. A quarantined instance "
      "keeps getting the artifact last served to it.");
  // Covers two conditions with separate codes: one where no config has been rendered yet, and one
  // where a config refers to a secret that cannot be delivered.
  operation.responses["503"] = problem_response(
      "No config rendered yet (`config.not_rendered`; a first request waits up to 15 s for the "
      "first render), or a referenced secret is not deliverable to the agent "
      "(`config.secret_unavailable`).");
}

void describe_vector_tap_events(http::Operation& operation) {
  operation.description =
      "Events of the tap branch served with the config (agents/vector.md \xC2\xA7"
      "12): `{\"taldrin_tap\": i, \"log\"|\"metric\": \xE2\x80\xA6}`, `i` the tapped stream. "
      "Redacted again with the tap's keys and stored within its limits (`max_events`, 4 MiB) "
      "while it runs. Every authenticated request is answered 202: Vector logs an error for any "
      "other status.";
  // The name is the link to the placeholder in the route's path, so it has to match the path
  // template. A path parameter is by nature required.
  Parameter session;
  session.name = "session";
  session.location = ParameterLocation::path;
  session.required = true;
  session.schema = typed(Type::string, "uuid");
  operation.parameters.push_back(std::move(session));
  // An empty schema accepts any array item. The shape of an event is given only in the
  // description's prose, so this operation does not refer to VectorEvent.
  operation.request_body = json_array_body(ObjectSchema{});
  // There is no 400 or 413 beside this: events past the tap's end or limits are dropped, and the
  // request still gets 202. Missing authentication is the only other outcome described.
  operation.responses["202"] =
      bare_response("Taken (stored, or dropped past the tap's end or limits).");
  operation.responses["401"] = unauthorized_ref();
}

void describe_vector_heartbeat(http::Operation& operation) {
  operation.description =
      "Sent by the `http` sink of the module-owned heartbeat pipeline, one batch per heartbeat "
      "interval. Every heartbeat records its source address.";
  // The header is optional here and may be null, whereas the telemetry route demands the same
  // header as a plain string.
  operation.parameters.push_back(header_parameter(
      "X-Taldrin-Artifact", false, or_null(Type::string),
      "Artifact hash of the config this agent runs (set in its heartbeat sink when "
      "served)."));
  operation.request_body = json_array_body(schema_ref("VectorEvent"));
  operation.responses["202"] = bare_response("Accepted.");
  operation.responses["400"] =
      problem_response("Not a JSON array of Vector events (`heartbeat.invalid`).");
  operation.responses["401"] = unauthorized_ref();
  // Held in a local so that Retry-After can be added before the response is moved into the map.
  Response overloaded = bare_response("Overloaded. Vector's http sink retries with backoff.");
  overloaded.headers.emplace("Retry-After", Header{typed(Type::string)});
  operation.responses["503"] = std::move(overloaded);
}

void describe_vector_telemetry(http::Operation& operation) {
  operation.description =
      "Optional version-one component diagnostics. Does not update liveness, health or applied "
      "state. Samples are accepted only for the agent's applied artifact; bounded writes are "
      "asynchronous and best effort.";
  operation.parameters.push_back(
      header_parameter("X-Taldrin-Artifact", true, typed(Type::string), "Applied artifact hash."));
  // The schema says only that this is a string. The fixed value 1 appears in the description and
  // in the 400 text, so a new version means changing both.
  operation.parameters.push_back(
      header_parameter("X-Taldrin-Telemetry-Version", true, typed(Type::string), "Must be 1."));
  // Shares the heartbeat's event schema, which is wider than what this route takes: a log event
  // fits the schema, yet the 400 text limits the body to scalar metrics.
  operation.request_body = json_array_body(schema_ref("VectorEvent"));
  operation.responses["202"] = bare_response(
      "Queued; storage is best effort. Discarded when the installation has no telemetry store.");
  // Three codes share this status, one each for the version header, the content coding and the
  // contents of the body.
  operation.responses["400"] = problem_response(
      "Invalid diagnostics version, body, scalar metric, component identity or timestamp.\n"
      "`telemetry.version`: `X-Taldrin-Telemetry-Version` is not 1; `telemetry.encoding`: the "
      "body has a content coding; `telemetry.invalid`: the body, a scalar metric, a component "
      "identity or a timestamp is not one of the artifact's bounded absolute Vector scalar "
      "metrics.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["403"] =
      problem_response("Pending approval or diagnostics disabled in this artifact.");
  operation.responses["409"] =
      problem_response("The supplied artifact is not the agent's applied "
                               "artifact.\n`telemetry.artifact`: `X-Taldrin-Artifact` is not "
                               "the applied artifact.");
  operation.responses["404"] = problem_response(
      "The applied artifact cannot be found.\n`not_found`: artifact not found.");
  operation.responses["413"] = problem_response(
      "Diagnostics exceed 512 KiB.\n`telemetry.size`: the diagnostics exceed 512 KiB.");
  // Unlike the heartbeat's 503, this one has a problem body besides Retry-After, and it covers
  // both saturated storage and an agent that reports too often.
  Response overloaded = problem_response(
      "Diagnostics storage saturated, or agent report rate exceeded.");
  overloaded.headers.emplace("Retry-After", Header{typed(Type::string)});
  operation.responses["503"] = std::move(overloaded);
}

}  // namespace td::api::agent::vector
