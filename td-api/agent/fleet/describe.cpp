/*
 * Builds the OpenAPI schemas and operation texts of the Fleet endpoints: status ping, enrollment,
 * check-in, acknowledgements, upgrade key and audit of an unenrollment. Schemas point to one
 * another by name through schema_ref, and the add_ functions append the name and schema pairs
 * those references need, so a name has to change in both places. The describe_ functions fill in
 * an operation they are handed and refer to the same names. The shapes are written out by hand, so
 * a change to a request or answer record has to be repeated here.
 */
#include "td-api/agent/fleet/describe.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "td-api/agent/uploads.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"

namespace td::api::agent::fleet {

using namespace openapi;

namespace {

// Starts from a plain string type and lists the permitted values in the order given.
ObjectSchema string_enum(std::initializer_list<const char*> values) {
  ObjectSchema schema = typed(Type::string);
  for (const char* value : values) schema.enumeration.emplace_back(value);
  return schema;
}

ObjectSchema string_schema() { return typed(Type::string); }
// An optional member its reader also takes as null.
ObjectSchema string_or_null() { return or_null(Type::string); }

// An array that does not admit null. array_or_null below builds on it and only sets the flag.
ArraySchema array_of(Schema items) { return ArraySchema{std::move(items), std::nullopt}; }
ArraySchema array_or_null(Schema items) {
  ArraySchema array = array_of(std::move(items));
  array.or_null = true;
  return array;
}

// Any JSON value, as the agent sends it.
ObjectSchema any_value(std::optional<std::string> description = std::nullopt) {
  // An empty type list places no restriction on the value, so objects, strings, numbers and null
  // all fit.
  return ObjectSchema{.types = {}, .description = std::move(description)};
}

// The enrollment's metadata echoed back; null when the request had none.
ObjectSchema metadata_echo() { return ObjectSchema{.types = {Type::object, Type::null}}; }

}  // namespace

// Both members are required, since neither carries the trailing false that marks a member optional
// in these lists.
ObjectSchema fleet_status_schema() {
  return object_of({{"name", string_schema()}, {"status", string_schema()}});
}

// Only "type" is required. The metadata member is a reference and has no type list of its own to
// add null to, so nullable wraps it where the strings use string_or_null.
ObjectSchema fleet_enroll_request_schema() {
  return object_of({{"type", string_schema()},
                    {"id", string_or_null(), false},
                    {"replace_token", string_or_null(), false},
                    {"metadata", nullable(schema_ref("EnrollMetadata")), false}});
}

// The two metadata parts are left free-form because the agent decides their content; only the tags
// have a fixed shape.
ObjectSchema enroll_metadata_schema() {
  return object_of({{"local", any_value(), false},
                    {"user_provided", any_value(), false},
                    {"tags", array_or_null(string_schema()), false}});
}

// Both references are registered by add_fleet_enroll_response_dependencies, which has to accompany
// this schema.
ObjectSchema fleet_enroll_response_schema() {
  return object_of({{"action", schema_ref("Created")}, {"item", schema_ref("FleetEnrolled")}});
}

// An enumeration with a single value, which pins "action" to a constant. checkin_schema and
// acks_schema do the same for their answers.
ObjectSchema created_schema() { return string_enum({"created"}); }

// The metadata members are required but may be null, so a client can count on the keys being
// there. The "actions" here are plain strings and not FleetAction objects.
ObjectSchema describe_fleet_enrolled_schema() {
  return object_of({{"id", string_schema()},
                    {"type", string_schema()},
                    {"access_api_key", string_schema()},
                    {"access_api_key_id", with_text(typed(Type::string, "uuid"), "Id of the access API key.")},
                    {"policy_id", string_schema()},
                    {"active", typed(Type::boolean)},
                    {"enrolled_at", string_schema()},
                    {"local_metadata", metadata_echo()},
                    {"user_provided_metadata", metadata_echo()},
                    {"tags", array_of(string_schema())},
                    {"status", string_schema()},
                    {"actions", array_of(string_schema())}});
}

// No member is required, so an empty object is a valid check-in. The ack token is what the handler
// sends back when it hands out no action, and the policy revision is a nullable 64-bit integer
// that select_due_actions compares with a change's sequence.
ObjectSchema fleet_checkin_request_schema() {
  return object_of({{"status", string_schema(), false},
                    {"message", string_or_null(), false},
                    {"ack_token", string_or_null(), false},
                    {"local_metadata", any_value(), false},
                    {"components", array_or_null(schema_ref("Component")), false},
                    {"agent_policy_id", string_or_null(), false},
                    {"policy_revision_idx", or_null(Type::integer, "int64"), false},
                    {"upgrade_details", any_value(), false},
                    {"poll_timeout", string_or_null(), false}});
}

// Only the id is required. The units may be left out but not sent as null, unlike the component
// list that holds this record.
ObjectSchema fleet_component_schema() {
  return object_of({{"id", string_schema()},
                    {"type", string_or_null(), false},
                    {"status", string_schema(), false},
                    {"message", string_or_null(), false},
                    {"units", array_of(schema_ref("Unit")), false}});
}

// Has the same members as a component except for the nested units, so the nesting ends here.
ObjectSchema fleet_unit_schema() {
  return object_of({{"id", string_schema()},
                    {"type", string_or_null(), false},
                    {"status", string_schema(), false},
                    {"message", string_or_null(), false}});
}

// The event list may be absent or null, so an acknowledgement without events still fits the
// schema.
ObjectSchema fleet_ack_request_schema() {
  ArraySchema events{schema_ref("AckEvent"), std::nullopt};
  events.or_null = true;
  return object_of({{"events", std::move(events), false}});
}

// Even the action id is optional here, so a reader of this record cannot count on it being
// present.
ObjectSchema ack_event_schema() {
  return object_of({{"action_id", string_schema(), false},
                    {"type", string_or_null(), false},
                    {"subtype", string_or_null(), false},
                    {"message", string_or_null(), false},
                    {"error", string_or_null(), false}});
}

// The ack token is required because the check-in handler fills it in on every successful answer:
// the id of the last action, the token the agent sent, or an empty string.
ObjectSchema fleet_checkin_response_schema() {
  return object_of({{"ack_token", string_schema()},
                    {"action", schema_ref("Checkin")},
                    {"actions", array_of(schema_ref("FleetAction"))}});
}

ObjectSchema checkin_schema() { return string_enum({"checkin"}); }

ObjectSchema fleet_action_schema() {
  // No type is set, because the shape of the data depends on the action's type. The description
  // spells the shapes out instead.
  ObjectSchema data;
  data.description =
      "For POLICY_CHANGE: `{\"policy\": {\"id\", \"revision\", \"outputs\", \"inputs\", "
      "\"agent\", \"fleet\"}}`;\nfor UPGRADE: `{\"version\", \"source_uri\"}`; for "
      "REQUEST_DIAGNOSTICS:\n`{\"additional_metrics\", \"exclude_events_log\"}`.";
  // The start time and expiration are optional because deliver_actions sets them only when the
  // stored action has them. The id is a UUID in text form, and the last one in an answer doubles
  // as its ack token.
  return object_of({{"id", typed(Type::string, "uuid")},
                    {"type", schema_ref("FleetActionType")},
                    {"agent_id", string_schema()},
                    {"created_at", string_schema()},
                    {"start_time", string_schema(), false},
                    {"expiration", string_schema(), false},
                    {"input_type", string_schema()},
                    {"data", std::move(data)}});
}

// The check-in copies the type from the stored action unchanged, so a new kind of action has to be
// added here or its answers will not match the description.
ObjectSchema fleet_action_type_schema() {
  return string_enum({"POLICY_CHANGE", "UNENROLL", "SETTINGS", "UPGRADE", "REQUEST_DIAGNOSTICS"});
}

ObjectSchema fleet_ack_response_schema() {
  return object_of({{"action", schema_ref("Acks")},
                    {"errors", typed(Type::boolean)},
                    {"items", array_of(schema_ref("FleetAckItem"))}});
}

ObjectSchema acks_schema() { return string_enum({"acks"}); }

ObjectSchema fleet_ack_item_schema() {
  // The status is an unsigned 16-bit number, as the acknowledgement's reader takes it.
  return object_of(
      {{"status", integer_schema<std::uint16_t>()}, {"message", string_schema()}});
}

// Registers what FleetEnrollResponse refers to but not the response itself, so a caller that adds
// the response on its own can still complete it. The check-in and acknowledgement variants work
// the same way.
void add_fleet_enroll_response_dependencies(NamedSchemas& out) {
  out.emplace_back("Created", created_schema());
  out.emplace_back("FleetEnrolled", describe_fleet_enrolled_schema());
}

// FleetActionType is not named by the response itself. It is needed because FleetAction refers to
// it.
void add_fleet_checkin_response_dependencies(NamedSchemas& out) {
  out.emplace_back("Checkin", checkin_schema());
  out.emplace_back("FleetAction", fleet_action_schema());
  out.emplace_back("FleetActionType", fleet_action_type_schema());
}

void add_fleet_ack_response_dependencies(NamedSchemas& out) {
  out.emplace_back("Acks", acks_schema());
  out.emplace_back("FleetAckItem", fleet_ack_item_schema());
}

void add_fleet_status_schemas(NamedSchemas& out) {
  out.emplace_back("FleetStatus", fleet_status_schema());
}

// Appends each request or answer before the schemas it refers to, with the shared error last.
// FleetError is also appended by the check-in, acknowledgement and audit functions, so a list
// passed to several of them receives that name more than once.
void add_fleet_enroll_schemas(NamedSchemas& out) {
  out.emplace_back("FleetEnrollRequest", fleet_enroll_request_schema());
  out.emplace_back("EnrollMetadata", enroll_metadata_schema());
  out.emplace_back("FleetEnrollResponse", fleet_enroll_response_schema());
  add_fleet_enroll_response_dependencies(out);
  out.emplace_back("FleetError", agent::describe_fleet_error_schema());
}

// Unit has to be registered along with Component, which refers to it, although the request does
// not name it directly.
void add_fleet_checkin_schemas(NamedSchemas& out) {
  out.emplace_back("FleetCheckinRequest", fleet_checkin_request_schema());
  out.emplace_back("Component", fleet_component_schema());
  out.emplace_back("Unit", fleet_unit_schema());
  out.emplace_back("FleetCheckinResponse", fleet_checkin_response_schema());
  add_fleet_checkin_response_dependencies(out);
  out.emplace_back("FleetError", agent::describe_fleet_error_schema());
}

void add_fleet_acks_schemas(NamedSchemas& out) {
  out.emplace_back("FleetAckRequest", fleet_ack_request_schema());
  out.emplace_back("AckEvent", ack_event_schema());
  out.emplace_back("FleetAckResponse", fleet_ack_response_schema());
  add_fleet_ack_response_dependencies(out);
  out.emplace_back("FleetError", agent::describe_fleet_error_schema());
}

// The description tells the agent's side of the contract: this ping decides whether changed fleet
// settings take effect, so its status code matters more than its body.
void describe_fleet_status(http::Operation& operation) {
  operation.description =
      "Called before the agent applies changed `fleet` settings from a POLICY_CHANGE; a non-200 "
      "makes that policy change fail.";
  // One alternative that names no scheme: callable without credentials.
  operation.security = std::vector<SecurityRequirement>{SecurityRequirement{}};
  operation.responses["200"] =
      response_with("Fleet Server status ping.", "application/json", schema_ref("FleetStatus"));
}

void describe_fleet_enroll(http::Operation& operation) {
  RequestBody body;
  body.content.set("application/json", Content{schema_ref("FleetEnrollRequest")});
  body.required = true;
  operation.request_body = std::move(body);
  operation.responses["200"] =
      response_with("Enrolled.", "application/json", schema_ref("FleetEnrollResponse"));
  // The first element is the name the error response is registered under. The five refusal
  // statuses all refer to that one response, so the error body is described once.
  const std::string fleet_error = fleet_error_response().first;
  // The tenant's agent limit refuses an enrollment with 403.
  for (const char* status : {"400", "401", "403", "409", "429"})
    operation.responses[status] = response_ref(fleet_error);
}

// Shared by the check-in and the acknowledgements. The name has to match the placeholder in the
// route; the check-in handler reads the path parameter as "agent_id".
Parameter fleet_agent_id() {
  return {.name = "agent_id",
          .location = ParameterLocation::path,
          .required = true,
          .schema = typed(Type::string)};
}

// The parameter list is assigned and not appended to, so anything set there earlier is replaced.
// Of the responses only 200 and 400 are written; entries for other statuses stay as the caller
// left them.
void describe_fleet_checkin(http::Operation& operation) {
  operation.parameters = {fleet_agent_id()};
  operation.request_body = json_body("FleetCheckinRequest");
  operation.responses["200"] =
      response_with("Actions for the agent, possibly none.", "application/json",
                    schema_ref("FleetCheckinResponse"));
  operation.responses["400"] = response_ref(fleet_error_response().first);
}

// Built like the check-in: the same path parameter, a JSON body by schema name and the shared
// Fleet error for 400.
void describe_fleet_acks(http::Operation& operation) {
  operation.parameters = {fleet_agent_id()};
  operation.request_body = json_body("FleetAckRequest");
  operation.responses["200"] = response_with("One result per acknowledged event.",
                                             "application/json", schema_ref("FleetAckResponse"));
  operation.responses["400"] = response_ref(fleet_error_response().first);
}

// The only operation here that answers with plain text, so its 200 uses an inline string schema
// and no component has to be registered for it.
void describe_fleet_upgrade_key(http::Operation& operation) {
  operation.description =
      "The key the agent verifies upgrade artifacts with when its built-in key fails: "
      "`elastic.upgrade_pgp_key` of the installation (Elastic's key, mirrored for air-gapped "
      "installs). Fetched without credentials.";
  operation.parameters = {{.name = "version",
                           .location = ParameterLocation::path,
                           .required = true,
                           .schema = typed(Type::string)}};
  operation.responses["200"] =
      response_with("ASCII-armored PGP public key.", "text/plain", typed(Type::string));
  // Carries a description and no content, so the 404 promises no body and in particular not the
  // Fleet error record.
  Response none;
  none.description = "No key configured.";
  operation.responses["404"] = std::move(none);
  // One alternative that names no scheme: callable without credentials.
  operation.security = std::vector<SecurityRequirement>{SecurityRequirement{}};
}

void describe_fleet_audit_unenroll(http::Operation& operation) {
  operation.parameters = {{.name = "agent_id",
                           .location = ParameterLocation::path,
                           .required = true,
                           .schema = typed(Type::string)}};
  RequestBody body;
  body.content.set("application/json", Content{schema_ref("AuditUnenroll")});
  body.required = true;
  operation.request_body = std::move(body);
  // As no content is set, the 200 is described as an answer without a body.
  Response recorded;
  recorded.description = "Recorded.";
  operation.responses["200"] = std::move(recorded);
  // A body that does not decode is refused before the credential is read.
  operation.responses["400"] = response_ref(fleet_error_response().first);
  operation.responses["401"] = response_ref(fleet_error_response().first);
}

void add_fleet_audit_unenroll_schemas(NamedSchemas& out) {
  // Both members are required. The reason refers to UnenrollReason, which is appended right after
  // this schema, and the timestamp is a date-time string.
  ObjectSchema audit = object_of(
      {{"reason", schema_ref("UnenrollReason")}, {"timestamp", typed(Type::string, "date-time")}});
  audit.description =
      "Why an agent unenrolled itself (schema only: the reason is audited\nas sent).";
  out.emplace_back("AuditUnenroll", std::move(audit));
  // These two values describe what agents are expected to send. As the text above says, the reason
  // is audited as sent, so the list is no proof that a recorded reason is one of them.
  out.emplace_back("UnenrollReason", string_enum({"uninstall", "migrated"}));
  out.emplace_back("FleetError", agent::describe_fleet_error_schema());
}

}  // namespace td::api::agent::fleet
