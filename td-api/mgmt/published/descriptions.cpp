/*
 * Builds the published descriptions of pipelines, connectors, workloads, hosts and live
 * components. The operation functions name the component they answer with, the schema functions
 * build the components, and the collect functions append name and schema pairs to a list owned by
 * the caller. A component name therefore appears as a string in several places that must agree.
 * Collectors add the components that their main schema refers to, and where two of them share one,
 * it is added by both.
 */
#include "td-api/mgmt/published/descriptions.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "td-api/agent/connector/describe.hpp"
#include "td-api/mgmt/published/records.hpp"
#include "td-api/mgmt/spec/spec_schema.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/agent_status.hpp"
#include "td-core/types/assurance.hpp"
#include "td-core/types/host.hpp"
#include "td-core/types/workload.hpp"

namespace td::api::mgmt::published {

namespace {

using namespace openapi;

constexpr const char* ITEMS_TEXT = "An unpaginated list (bounded by configuration).";

ObjectSchema text() { return typed(Type::string); }
ObjectSchema text(std::string description) { return with_text(text(), std::move(description)); }
ObjectSchema uuid() { return typed(Type::string, "uuid"); }
ObjectSchema date_time() { return typed(Type::string, "date-time"); }

// A plain type that may also be null.
ObjectSchema maybe(ObjectSchema schema) {
  // Null goes after the types already there, so a string becomes the pair string and null. This
  // needs a schema with a type list; a reference goes through nullable() instead, as `reason` of a
  // workload does.
  schema.types.push_back(Type::null);
  return schema;
}

// Leaves the or_null member of ArraySchema at its default, so an array that may be null has to be
// built directly, as the `routes` of a workload status are.
ArraySchema array_of(Schema items, std::optional<std::string> description = std::nullopt) {
  return ArraySchema{std::move(items), std::move(description)};
}

// The server only writes these counts, and a fleet's agents stay far
// below 2^31: a 32-bit integer that is never negative.
Operation pipeline_operation(std::string id, std::string summary, std::string answer,
                             std::string_view component) {
  // Sets up a single 200 answer whose JSON body is a reference to the component. Parameters and
  // further answers are added by the caller on the returned value, as get_pipeline_operation does.
  Operation op;
  op.id = std::move(id);
  op.summary = std::move(summary);
  op.responses = {
      {"200", response_with(std::move(answer), "application/json", schema_ref(component))}};
  return op;
}

}  // namespace

// ------------------------------------------------------------ pipelines

Operation list_pipelines_operation() {
  return pipeline_operation(
      "listPipelines",
      "Pipelines of the latest revision with their published inputs, receivers and Attachments.",
      "The pipelines.", "Items_PipelineObject");
}

Operation get_pipeline_operation() {
  Operation op = pipeline_operation(
      "getPipeline",
      "A Pipeline of the latest revision with its published inputs, receivers and Attachments.",
      "The pipeline.", "PipelineObject");
  // OpenAPI demands that a path parameter is marked required, and its name has to match the
  // placeholder in the route's path.
  op.parameters = {{.name = "name",
                    .location = ParameterLocation::path,
                    .required = true,
                    .description = std::nullopt,
                    .schema = typed(Type::string)}};
  // Only the name from the pair is used, to refer to the shared answer. The problem schemas behind
  // it come from collect_get_pipeline_schemas, which is why this operation has a collector of its
  // own.
  op.responses.emplace("404", response_ref(not_found_response().first));
  return op;
}

// The nesting runs from the pipeline to its inputs and from each input to its attachments, so a
// reader gets the whole tree in one answer. Agents are given as counts and not as lists.
ObjectSchema pipeline_object_schema() {
  return object_of({
      {"name", text()},
      {"owner", text()},
      {"path", text()},
      {"layer", text("The Vector Layer whose agents receive.")},
      {"inputs", array_of(schema_ref("PublishedInput"))},
  });
}

// `receivers` here and `senders` in an attachment use the same AgentCount component; the field
// name alone tells which side is counted.
ObjectSchema published_input_schema() {
  return object_of({
      {"name", text()},
      {"source", text("The source's instance key in the pipeline's Layer.")},
      {"profile", text()},
      {"url", text()},
      {"usable_by", array_of(text())},
      {"receivers", schema_ref("AgentCount")},
      {"attachments", array_of(schema_ref("PipelineAttachment"))},
  });
}

ObjectSchema pipeline_attachment_schema() {
  return object_of({
      {"name", text()},
      {"owner", text()},
      {"path", text()},
      {"agent_kind", described_ref("AgentKind", "The agents that send.")},
      {"enabled", typed(Type::boolean)},
      {"measurements", array_of(text(), "The measurements sent; empty: all.")},
      {"senders", schema_ref("AgentCount")},
  });
}

// The second count is a subset of the first: desired 5 and applied 3 means that two of those five
// agents do not run it yet. An agent that still applies it but no longer should is in neither. The
// schemas are made from pointers to the members, so renaming a member breaks the build here.
ObjectSchema agent_count_schema() {
  return object_of(
      {
          {"desired", integer_schema(&AgentCount::desired, "Whose desired configuration carries it.")},
          {"applied", integer_schema(&AgentCount::applied,
                                     "Of those, whose applied configuration carries it too.")},
      },
      "Agents that a published input or an Attachment reaches.");
}

ObjectSchema pipeline_list_schema() {
  return object_of({{"items", array_of(schema_ref("PipelineObject"))}}, ITEMS_TEXT);
}

// The part that both pipeline operations share. AgentKind is included because an attachment refers
// to it.
void collect_pipeline_schemas(NamedSchemas& out) {
  out.emplace_back("PipelineObject", pipeline_object_schema());
  out.emplace_back("PublishedInput", published_input_schema());
  out.emplace_back("PipelineAttachment", pipeline_attachment_schema());
  out.emplace_back("AgentCount", agent_count_schema());
  out.push_back(named_enum_schema<core::AgentKind>());
}

void collect_get_pipeline_schemas(NamedSchemas& out) {
  collect_pipeline_schemas(out);
  add_problem_schemas(out);  // what NotFound refers to
}

// The name must equal the component that list_pipelines_operation answers with, or its reference
// would not resolve.
void collect_pipeline_list_schemas(NamedSchemas& out) {
  out.emplace_back("Items_PipelineObject", pipeline_list_schema());
  collect_pipeline_schemas(out);
}

// -------------------------------------- connectors, workloads, hosts, pods

ObjectSchema connector_view_schema() {
  // The entries that may be null also carry the trailing false; a new nullable field should follow
  // the same pattern.
  return object_of({
      {"id", uuid()},
      {"name", text("`<cluster>/<namespace>`, the name Workload objects use.")},
      {"cluster", text()},
      {"namespace", text()},
      {"version", maybe(text()), false},
      {"assurance", schema_ref("Assurance")},
      {"online", with_text(typed(Type::boolean), "Reported within the last 45 seconds.")},
      {"last_seen_at", maybe(date_time()), false},
      {"enrolled_at", date_time()},
      {"enrollment_token_id", maybe(uuid()), false},
      {"platform", maybe(text("`kubernetes` or `openshift`.")), false},
      {"images",
       array_of(text(), "Image repositories the connector allows for managed Workloads.")},
      {"workloads", array_of(schema_ref("ReportWorkload"))},
      {"conditions", array_of(schema_ref("ReportCondition"))},
      {"instances",
       with_text(typed(Type::integer, "int64"), "Vector instances enrolled through it.")},
  });
}

ObjectSchema connector_instance_view_schema() {
  // `flags` are free strings here, not references to an enumeration, so a client should accept
  // values it does not know.
  return object_of(
      {
          {"id", uuid()},
          {"host", text()},
          {"pod", maybe(text()), false},
          {"workload", maybe(text()), false},
          {"health", schema_ref("AgentHealth")},
          {"sync", schema_ref("AgentSync")},
          {"flags",
           array_of(text(),
                    "Includes `removed`: the pod left its workload; forgotten an hour later.")},
          {"version", maybe(text()), false},
      },
      "An instance of a connector.");
}

ObjectSchema restart_started_schema() { return object_of({{"id", uuid()}}); }

ObjectSchema workload_view_schema() {
  // The texts are attached before maybe() adds null, which works because both calls act on the
  // same plain schema. `desired` is a bare object with no properties listed, so its content is
  // described in words alone.
  return object_of(
      {
          {"name", text()},
          {"connector_id",
           maybe(with_text(uuid(),
                           "Its connector's id; None until a connector of its name enrolls.")),
           false},
          {"state", schema_ref("WorkloadState")},
          {"reason", nullable(schema_ref("WorkloadReason")), false},
          {"message", maybe(text()), false},
          {"revision",
           with_text(typed(Type::integer, "int64"), "The revision it was resolved at.")},
          {"desired",
           maybe(with_text(typed(Type::object),
                           "What the connector applies: the typed fields, the image resolved.")),
           false},
          {"applied", with_text(typed(Type::boolean), "The connector runs the desired Workload.")},
          {"applied_at", maybe(date_time()), false},
          {"status", described_ref("WorkloadStatus", "As last reported.")},
          {"updated_at", date_time()},
          {"removed", with_text(typed(Type::boolean),
                                "Removed from the spec; its connector is deleting what it owns.")},
      },
      "A Workload object and what its connector applied (docs/connector.md §7).");
}

ObjectSchema workload_status_schema() {
  // All four fields may be null and carry the false mark, so the empty status before the first
  // report fits this schema.
  return object_of(
      {
          {"replicas", maybe(typed(Type::integer, "int64")), false},
          {"ready_replicas", maybe(typed(Type::integer, "int64")), false},
          {"updated_replicas", maybe(typed(Type::integer, "int64")), false},
          // A nullable array: the type pair array and null, its text on it.
          {"routes",
           ArraySchema{.items = schema_ref("ReportRoute"),
                       .description = "Its Routes; one not admitted is not serving its host.",
                       .or_null = true},
           false},
      },
      "A Workload's StatefulSet as its connector last reported it (schema\n"
      "only: stored as reported; empty until the first report).");
}

ObjectSchema host_schema() {
  // `last_seen_at` is taken from the host's agents, so it can be null, for instance for a host
  // without any.
  return object_of({
      {"id", uuid()},
      {"name", text()},
      {"kind", schema_ref("HostKind")},
      {"availability", schema_ref("HostAvailability")},
      {"owner", maybe(text("Slug of the owning team.")), false},
      {"labels",
       described_ref("Labels", "Effective labels, including the built-in ones (`os`, `arch`, …).")},
      {"last_seen_at", maybe(with_text(date_time(), "Newest last_seen_at of its agents.")), false},
  });
}

ObjectSchema live_component_schema() {
  ObjectSchema metrics = with_text(typed(Type::object),
                                   "Totals such as `received_events_total`, `sent_events_total`,\n"
                                   "`received_bytes_total`, `sent_bytes_total`.");
  // Together with the next line this describes an open map: the keys are strings, and the emptied
  // type list removes the default type object, so a value can be of any JSON type. Both a number
  // and a string under `sent_events_total` would match.
  metrics.property_names = Schema(typed(Type::string));
  metrics.additional_properties = Schema(ObjectSchema{.types = {}});
  return object_of({
      {"component_id", text()},
      {"component_type",
       text("`SOURCE`, `TRANSFORM` or `SINK`, with the prefix the pod's version\n"
            "uses (`COMPONENT_TYPE_SOURCE`)."),
       false},
      {"on_type", text("The component's type, such as `remap`."), false},
      {"outputs", array_of(schema_ref("LiveOutput")), false},
      {"metrics", std::move(metrics), false},
  });
}

ObjectSchema live_output_schema() {
  // The total is a string, not a number, so a client has to parse it before doing sums.
  return object_of({{"output_id", text()}, {"sent_events_total", text(), false}});
}

void collect_connector_view_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectorView", connector_view_schema());
  // The connector's report lists that ConnectorView refers to, in turn.
  out.push_back(named_enum_schema<core::Assurance>());
  out.emplace_back("ReportWorkload", agent::connector::report_workload_schema());
  out.emplace_back("ReportCondition", agent::connector::report_condition_schema());
  // ConnectorView does not name ReportPod itself; it is here for the report components it does
  // name.
  out.emplace_back("ReportPod", agent::connector::report_pod_schema());
}

void collect_connector_instance_view_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectorInstanceView", connector_instance_view_schema());
  // Added along with the sync enum because the instance refers to both. Its flags are plain
  // strings and need no component.
  out.push_back(named_enum_schema<core::Health>());
  out.push_back(named_enum_schema<core::Sync>());
}

void collect_restart_started_schemas(NamedSchemas& out) {
  out.emplace_back("RestartStarted", restart_started_schema());
}

void collect_workload_view_schemas(NamedSchemas& out) {
  out.emplace_back("WorkloadView", workload_view_schema());
  out.push_back(named_enum_schema<core::WorkloadState>());
  out.push_back(named_enum_schema<core::WorkloadReason>());
  out.emplace_back("WorkloadStatus", workload_status_schema());
  // Comes last because WorkloadStatus, not WorkloadView, refers to it, through `routes`.
  out.emplace_back("ReportRoute", spec::build_report_route_schema());
}

void collect_host_schemas(NamedSchemas& out) {
  out.emplace_back("Host", host_schema());
  out.push_back(named_enum_schema<core::HostKind>());
  out.push_back(named_enum_schema<core::HostAvailability>());
  // HostAvailability and Labels are also collected for agent instances, from the same sources, so
  // a document that takes both lists gets matching duplicates.
  out.emplace_back("Labels", spec::describe_labels_schema());
}

void collect_live_component_schemas(NamedSchemas& out) {
  out.emplace_back("LiveComponent", live_component_schema());
  // Needed for the `outputs` of a component; the metrics map refers to no component and adds
  // nothing here.
  out.emplace_back("LiveOutput", live_output_schema());
}

}  // namespace td::api::mgmt::published
