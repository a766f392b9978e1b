/*
 * Fills in the OpenAPI description of the three relayed Vector requests; it serves none of them.
 * Each request has an add function, which appends named schemas to the component list, and a
 * describe function, which sets the text, parameters and responses of one operation. The two are
 * tied by name only: an operation that refers to "VectorEvent" needs the add function that
 * registers a schema under that very name. The error codes and limits are quoted as prose, so a
 * change in how the requests are handled has to be repeated here by hand.
 */
#include "td-api/agent/connector/relay_describe.hpp"

#include <string>
#include <utility>

#include "td-api/agent/vector/describe.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"

namespace td::api::agent::connector {

using namespace openapi;

namespace {

// The default text suits the two requests that carry a batch; the config request has none and
// passes its own wording. The header is declared as required and as a UUID string in all three.
Parameter instance_header(std::string description = "The instance the batch is from.") {
  return header_parameter("X-Taldrin-Instance", true, typed(Type::string, "uuid"),
                          std::move(description));
}

// Registers the event schema first and then appends the problem schemas the given number of times;
// a count of 0 would leave just the event schema. The name must stay equal to the one passed to
// schema_ref for the request bodies.
void add_vector_events_and_problems(NamedSchemas& out, int problems) {
  out.emplace_back("VectorEvent", vector::vector_event_schema());
  for (int i = 0; i < problems; ++i) add_problem_schemas(out);
}

}  // namespace

// No event schema is added, since the config operation has no request body and refers to none.
void add_connector_vector_config_schemas(NamedSchemas& out) {
  for (int i = 0; i < 3; ++i) add_problem_schemas(out);
}

void add_connector_vector_heartbeat_schemas(NamedSchemas& out) {
  add_vector_events_and_problems(out, 2);
}

void add_connector_vector_telemetry_schemas(NamedSchemas& out) {
  add_vector_events_and_problems(out, 5);
}

void describe_connector_vector_config(http::Operation& operation) {
  operation.description =
      "The config of an instance the connector relays: as `GET /agent/v1/vector/config` serves "
      "it, except that the token placeholder of the heartbeat and diagnostics sinks stays for the "
      "connector to fill in with the pod's own token. Secrets are delivered with the connector's "
      "assurance. The connector caches the answer and serves it while Taldrin is unreachable.";
  // Parameters are appended while responses are assigned by status, so describing the same
  // operation twice would list this header twice but keep one entry for each status.
  operation.parameters.push_back(instance_header("The instance the request is for."));
  // Built as a local so that the TOML content can be attached before the response is moved into
  // the map.
  Response config =
      bare_response("Rendered TOML with the artifact hash and the secret values filled in.");
  // The schema is a plain string: the TOML is documented as text and its structure is not
  // described.
  config.content.set("application/toml", Content{typed(Type::string)});
  operation.responses["200"] = std::move(config);
  // The first line sums up the status; the text after the line break gives the error code in
  // backticks with its cause.
  operation.responses["400"] = problem_response(
      "No instance named.\n`connector.instance`: `X-Taldrin-Instance` names no instance.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["403"] = problem_response(
      "Not an instance of this connector, pending approval, or quarantined before any config was "
      "served.");
  operation.responses["503"] = problem_response(
      "No config rendered yet (`config.not_rendered`), or a referenced secret is not deliverable "
      "(`config.secret_unavailable`).");
}

void describe_connector_vector_heartbeat(http::Operation& operation) {
  operation.description =
      "A heartbeat batch of an instance, relayed unchanged with its `X-Taldrin-Artifact` header; "
      "recorded as `POST /agent/v1/vector/heartbeat` records it, without zone labels.";
  operation.parameters.push_back(instance_header());
  // Optional and nullable here, unlike in the telemetry request, so a heartbeat may come without
  // naming an artifact.
  operation.parameters.push_back(
      header_parameter("X-Taldrin-Artifact", false, or_null(Type::string),
                       "Artifact hash of the config the instance runs."));
  operation.request_body = json_array_body(schema_ref("VectorEvent"));
  operation.responses["202"] = bare_response("Accepted.");
  operation.responses["400"] = problem_response(
      "No instance named, or not a JSON array of Vector events.\n"
      "`connector.instance`: `X-Taldrin-Instance` names no instance; `heartbeat.invalid`: the "
      "body is not a JSON array of Vector events.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["403"] = problem_response("Not an instance of this connector.");
  // This 503 has no problem body, only the Retry-After header. The header has to be added before
  // the move below, which gives the local's contents away.
  Response overloaded = bare_response("Overloaded.");
  overloaded.headers.emplace("Retry-After", Header{typed(Type::string)});
  operation.responses["503"] = std::move(overloaded);
}

void describe_connector_vector_telemetry(http::Operation& operation) {
  operation.description =
      "Component diagnostics of an instance, relayed unchanged; admitted as `POST "
      "/agent/v1/vector/telemetry` admits them.";
  operation.parameters.push_back(instance_header());
  // Required, because the request is checked against the instance's applied artifact and a
  // different hash is answered with 409.
  operation.parameters.push_back(
      header_parameter("X-Taldrin-Artifact", true, typed(Type::string), "Applied artifact hash."));
  // The schema admits any string; that the value must be 1 is told only by the description and the
  // 400 text.
  operation.parameters.push_back(
      header_parameter("X-Taldrin-Telemetry-Version", true, typed(Type::string), "Must be 1."));
  operation.request_body = json_array_body(schema_ref("VectorEvent"));
  operation.responses["202"] = bare_response("Queued; storage is best effort.");
  operation.responses["400"] = problem_response(
      "No instance named, or invalid diagnostics.\n"
      "`connector.instance`: `X-Taldrin-Instance` names no instance; `telemetry.version`: "
      "`X-Taldrin-Telemetry-Version` is not 1; `telemetry.encoding`: the body has a content "
      "coding; `telemetry.invalid`: the body is not bounded absolute Vector scalar metrics of "
      "the artifact.");
  operation.responses["401"] = unauthorized_ref();
  operation.responses["403"] = problem_response(
      "Not an instance of this connector, pending approval, or diagnostics disabled in this "
      "artifact.");
  operation.responses["409"] =
      problem_response("The supplied artifact is not the instance's applied "
                       "artifact.\n`telemetry.artifact`: `X-Taldrin-Artifact` is not the applied "
                       "artifact.");
  operation.responses["404"] = problem_response(
      "The applied artifact cannot be found.\n`not_found`: artifact not found.");
  // The limit, 524,288 bytes, appears twice in this text and is not taken from a constant.
  operation.responses["413"] = problem_response(
      "Diagnostics exceed 512 KiB.\n`telemetry.size`: the diagnostics exceed 512 KiB.");
  // Unlike the heartbeat's 503, this one carries a problem body as well as Retry-After.
  Response overloaded = problem_response(
      "Diagnostics storage saturated, or report rate exceeded.");
  overloaded.headers.emplace("Retry-After", Header{typed(Type::string)});
  operation.responses["503"] = std::move(overloaded);
}

}  // namespace td::api::agent::connector
