/*
 * Builds the OpenAPI descriptions of the Grafana Cloud endpoints. Each describe function returns
 * one operation, and the collect function after it adds the component schemas that operation
 * refers to. The two are tied together only by component names written as text, so a name used in
 * a reference has to be registered with the same spelling, or the reference leads nowhere. The
 * helpers at the top build the schemas shared between them and keep no state.
 */
#include "td-api/mgmt/grafana_cloud/descriptions.hpp"

#include <string>
#include <utility>

#include "td-api/connections/grafana_cloud_client.hpp"
#include "td-core/api/grafana_cloud.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/grafana_cloud_schemas.hpp"
#include "td-api/openapi/helpers.hpp"

namespace td::api::mgmt::grafana_cloud {

namespace {

using namespace openapi;

constexpr std::string_view LIST_TEXT = "An unpaginated list (bounded by configuration).";

// Refers to the component by name only; the matching collect function has to register it.
Response json_answer(std::string text, std::string_view component) {
  return response_with(std::move(text), "application/json", schema_ref(component));
}

// Marked required because OpenAPI demands that of path parameters. The text is optional, as the
// get operation gives none.
Parameter connection_param(std::optional<std::string> text) {
  return {.name = "id",
          .location = ParameterLocation::path,
          .required = true,
          .description = std::move(text),
          .schema = typed(Type::string)};
}

ObjectSchema with_format(Type type, std::string format) { return typed(type, std::move(format)); }

// Takes the schema by value, so the description lands on a copy and the schema passed in can be
// used again without it.
ObjectSchema described(ObjectSchema schema, std::string text) {
  schema.description = std::move(text);
  return schema;
}

// A false as third element marks a property that may be absent; those without it are required. The
// optional ones here are also nullable, so a reader has to accept both a missing key and a null.
ObjectSchema cloud_resource_schema() {
  return object_of({{"id", with_format(Type::string, "uuid")},
                    {"signal", typed(Type::string)},
                    {"generation", with_format(Type::integer, "int32")},
                    {"policy_id", or_null(Type::string, "uuid"), false},
                    {"token_id", or_null(Type::string, "uuid"), false},
                    {"secret_name", or_null(Type::string), false},
                    {"owner", or_null(Type::string), false},
                    {"secret_version", or_null(Type::integer, "int32"), false},
                    {"state", typed(Type::string)},
                    {"current", described(typed(Type::boolean), "The management credential in use.")},
                    {"expires_at", with_format(Type::string, "date-time")}});
}

// The array holds references to CloudResource, so whoever registers this schema must register that
// one as well.
ObjectSchema cloud_management_schema() {
  return object_of({{"enabled", typed(Type::boolean)},
                    {"resources", ArraySchema{schema_ref("CloudResource"), std::nullopt}}});
}

// Both properties are references; collect_grafana_cloud_connection_schemas adds their targets
// along with this schema.
ObjectSchema cloud_connection_schema() {
  return object_of({{"config", schema_ref("GrafanaCloudConfig")},
                    {"management", schema_ref("CloudManagement")}});
}

ObjectSchema cloud_destination_schema() {
  return object_of({{"id", with_format(Type::string, "uuid")},
                    {"name", typed(Type::string)},
                    {"grafana_url", typed(Type::string)},
                    {"metrics", typed(Type::boolean)},
                    {"logs", typed(Type::boolean)},
                    {"managed", typed(Type::boolean)}});
}

// The access problem belongs to a single stack, so one stack the token cannot manage is still
// listed beside the others.
ObjectSchema cloud_discovery_schema() {
  return object_of(
      {{"target", schema_ref("CloudTarget")},
       {"grafana_url", typed(Type::string)},
       {"metrics_url", typed(Type::string)},
       {"metrics_username", typed(Type::string)},
       {"logs_url", typed(Type::string)},
       {"logs_username", typed(Type::string)},
       {"access_problem",
        or_null(Type::string, std::nullopt,
                "Why the token cannot manage access policies in this stack; absent when it can."),
        false}});
}

// All three properties are optional, so the schema by itself also admits a body with neither a
// credential nor a connection. The token prefix in the text comes from the client's constant and
// follows it when that changes.
ObjectSchema discover_request_schema() {
  ObjectSchema s = object_of(
      {{"grafana_url", or_null(Type::string), false},
       {"credential",
        or_null(Type::string, std::nullopt,
                "Cloud Access Policy token (`" +
                    std::string(api::connections::CLOUD_ACCESS_POLICY_TOKEN_PREFIX) +
                    "…`) with stacks:read and accesspolicies:read/write/delete; it names its "
                    "organization. Never returned."),
        false},
       {"connection_id",
        or_null(Type::string, std::nullopt,
                "Use this connection\u2019s stored management credential when no credential is "
                "supplied."),
        false}});
  // Set on the request bodies and not on the answer schemas built here.
  s.closed = true;
  return s;
}

// An unpaginated list whose items are the element schema written out.
ObjectSchema inline_items(ObjectSchema element) {
  // The element is embedded instead of referenced, so the list component can be read without
  // looking up another one.
  return object_of({{"items", ArraySchema{std::move(element), std::nullopt}}},
                   std::string(LIST_TEXT));
}

}  // namespace

Operation describe_get_grafana_cloud_connection_operation() {
  Operation op{.id = "getGrafanaCloudConnection"};
  op.parameters = {connection_param(std::nullopt)};
  // Error answers point to shared responses by name. The name is the first half of the pair each
  // helper returns, so it is not spelled out again here.
  op.responses = {
      {"200", json_answer("The connection with its owned provider resources.", "CloudConnection")},
      {"404", response_ref(not_found_response().first)},
      {"409", response_ref(conflict_response().first)},
      {"422", response_ref(validation_failed_response().first)}};
  return op;
}

// Registers the whole family behind CloudConnection, down to the schemas the configuration itself
// refers to. The manage operation gives the same answer and calls this function too.
void collect_grafana_cloud_connection_schemas(NamedSchemas& out) {
  out.emplace_back("CloudConnection", cloud_connection_schema());
  out.emplace_back("GrafanaCloudConfig", grafana_cloud_config_schema());
  register_grafana_cloud_config_schemas(out);
  out.emplace_back("CloudManagement", cloud_management_schema());
  out.emplace_back("CloudResource", cloud_resource_schema());
}

Operation describe_list_grafana_cloud_destinations_operation() {
  Operation op{.id = "listGrafanaCloudDestinations"};
  // The team is a required query parameter, not part of the path, and no 404 is described for this
  // operation.
  op.parameters = {{.name = "owner",
                    .location = ParameterLocation::query,
                    .required = true,
                    .schema = typed(Type::string)}};
  op.responses = {
      {"200", json_answer("Grafana connections the team may use.", "Items_CloudDestination")},
      {"409", response_ref(conflict_response().first)},
      {"422", response_ref(validation_failed_response().first)}};
  return op;
}

void collect_grafana_cloud_destinations_schemas(NamedSchemas& out) {
  out.emplace_back("CloudDestination", cloud_destination_schema());
  // Built by the same function as the component above, so the element on its own and the element
  // inside the list cannot drift apart.
  out.emplace_back("Items_CloudDestination", inline_items(cloud_destination_schema()));
}

Operation describe_discover_grafana_cloud_operation() {
  Operation op{.id = "discoverGrafanaCloud",
               .summary =
                   "List the stacks of the token's organization with their service identities "
                   "and whether the token can manage access policies in each; does not persist "
                   "credentials or provision writers."};
  op.request_body = json_body("DiscoverRequest");
  // The texts promise no more than discovery does: access is checked again on saving, and issuing
  // a writer is verified only on provisioning.
  op.responses = {{"200", json_answer("Discovered service identities and access problems. Saving "
                                      "verifies IAM read access again; provisioning verifies "
                                      "writer issuance.",
                                      "Items_CloudDiscovery")},
                  {"422", response_ref(validation_failed_response().first)}};
  return op;
}

// CloudTarget is needed because the discovery schema refers to it by name, even from inside the
// list where the rest is written out.
void collect_discover_grafana_cloud_schemas(NamedSchemas& out) {
  out.emplace_back("DiscoverRequest", discover_request_schema());
  out.emplace_back("CloudDiscovery", cloud_discovery_schema());
  out.emplace_back("CloudTarget", cloud_target_schema());
  out.emplace_back("Items_CloudDiscovery", inline_items(cloud_discovery_schema()));
}

Operation describe_export_to_grafana_cloud_operation() {
  Operation op{.id = "exportToGrafanaCloud",
               .summary = "Draft the next step of sending a Layer's data to the stack: its writer "
                          "Secret, then, once the writer has a value, the Route attached to the "
                          "Layer. Does not merge or deploy."};
  op.parameters = {connection_param("Connection UUID or name.")};
  op.request_body = json_body("ExportRequest");
  // The only operation here that describes a 403, besides the not found, conflict and validation
  // answers.
  op.responses = {{"200", json_answer("The draft holding the step.", "CloudExport")},
                  {"403", response_ref(forbidden_response().first)},
                  {"404", response_ref(not_found_response().first)},
                  {"409", response_ref(conflict_response().first)},
                  {"422", response_ref(validation_failed_response().first)}};
  return op;
}

// Registers the request, the answer and the three enums they refer to. The enum names come from
// named_enum_schema, so they have to match the names used in the references, such as CloudSignal.
void collect_export_to_grafana_cloud_schemas(NamedSchemas& out) {
  const auto array_of_text = [](std::string text) {
    return ArraySchema{typed(Type::string), std::move(text)};
  };
  // A map with free keys and text values: {"env": "prod"} fits, {"env": 1} does not.
  ObjectSchema labels = typed(Type::object);
  labels.additional_properties = typed(Type::string);
  labels.description = "Vector logs: static stream labels.";
  // The reference is wrapped in an allOf of one element so that it can carry its own description;
  // OpenAPI 3.0 ignores a description placed beside a bare reference.
  AllOfSchema assurance{{schema_ref("Assurance")}, "The writer Secret's `minAssurance`."};
  ObjectSchema request = object_of(
      {{"layer_path", typed(Type::string)},
       {"change_set_id",
        or_null(Type::string, std::nullopt,
                "A draft to add the files to, also the place the Layer is read from\n"
                "when the draft changes it; otherwise a new change set."),
        false},
       {"signal", schema_ref("CloudSignal")},
       {"min_assurance", assurance, false},
       {"measurements", array_of_text("Telegraf: exact measurement names; empty exports all."),
        false},
       {"inputs", array_of_text("Vector: the component outputs the sink reads."), false},
       {"labels", labels, false}});
  // Has to be set before the request is moved into the list on the next line.
  request.closed = true;
  out.emplace_back("ExportRequest", std::move(request));
  out.push_back(named_enum_schema<api::CloudSignal>());
  out.push_back(named_enum_schema<core::Assurance>());
  out.emplace_back(
      "CloudExport",
      object_of({{"change_set_id", with_format(Type::string, "uuid")},
                 {"step", schema_ref("CloudExportStep")},
                 {"secret", described(typed(Type::string), "The writer Secret.")},
                 {"route", described(typed(Type::string), "The Route, for step `export`."), false}}));
  // Needed by the "step" property of the answer, which also decides whether "route" is present:
  // that one is described for step `export`.
  out.push_back(named_enum_schema<api::CloudExportStep>());
}

Operation describe_manage_grafana_cloud_operation() {
  Operation op{.id = "manageGrafanaCloud",
               .summary = "Check, renew or remove the management credential. Writers follow the "
                          "Secrets the connection sources, in its runs."};
  // The same wording as in the export operation: the path takes a UUID or a name.
  op.parameters = {connection_param("Connection UUID or name.")};
  op.request_body = json_body("ManagedRequest");
  op.responses = {{"200", json_answer("The connection after the action; provider operations "
                                      "checkpoint before remote writes and resume on retry.",
                                      "CloudConnection")},
                  {"404", response_ref(not_found_response().first)},
                  {"409", response_ref(conflict_response().first)},
                  {"422", response_ref(validation_failed_response().first)}};
  return op;
}

// The answer is a CloudConnection, so the connection's collector is called for its schemas. A
// caller that gathers both operations into one list therefore meets those names twice.
void collect_manage_grafana_cloud_schemas(NamedSchemas& out) {
  ObjectSchema request = object_of({{"action", schema_ref("ManagedAction")}});
  request.closed = true;
  out.emplace_back("ManagedRequest", std::move(request));
  out.push_back(named_enum_schema<api::ManagedAction>());
  collect_grafana_cloud_connection_schemas(out);
}

}  // namespace td::api::mgmt::grafana_cloud
