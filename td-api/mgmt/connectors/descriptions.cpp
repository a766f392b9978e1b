/*
 * Builds the OpenAPI descriptions of the operations that list, show and forget connectors, query
 * or restart an agent's pod, and list workloads. An operation refers to its answer by component
 * name, and a collect function adds the component of that name, with the schemas it refers to, to
 * the caller's list. The two sides are tied by plain strings such as "ConnectorDetail", so a name
 * changed on one side must be changed on the other. No state is kept between calls.
 */
#include "td-api/mgmt/connectors/descriptions.hpp"

#include <string>
#include <utility>

#include "td-api/agent/connector/describe.hpp"
#include "td-api/mgmt/published/descriptions.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/types/assurance.hpp"
#include "td-core/types/session.hpp"

namespace td::api::mgmt::connectors {

namespace {

using namespace openapi;

// Shared by the 409 answers of getAgentLive and restartAgent, so both give the same reason.
constexpr const char* NO_CONNECTOR =
    "The agent was not enrolled through a connector (`agent.no_connector`).";

// OpenAPI wants a path parameter marked as required and named like the placeholder in the path, so
// the routes using this one need `{id}`.
Parameter uuid_id() {
  return {.name = "id",
          .location = ParameterLocation::path,
          .required = true,
          .description = std::nullopt,
          .schema = typed(Type::string, "uuid")};
}

// Puts in a reference, not the schema itself: the component has to be added under the same name by
// a collect function, or the reference points at nothing.
Response json_answer(std::string text, std::string_view component) {
  return response_with(std::move(text), "application/json", schema_ref(component));
}

void register_connector_view_schemas(NamedSchemas& out) {
  published::collect_connector_view_schemas(out);
}

// Adds both views because the detail schema refers to both: ConnectorView as its base and
// ConnectorInstanceView for the list items.
void register_connector_detail_schemas(NamedSchemas& out) {
  published::collect_connector_view_schemas(out);
  published::collect_connector_instance_view_schemas(out);
}

// Covers the references in order of nesting: LiveComponents refers to SessionState and LiveAnswer,
// and LiveAnswer to the live component.
void register_live_components_schemas(NamedSchemas& out) {
  out.push_back(named_enum_schema<core::SessionState>());
  out.emplace_back("LiveAnswer", describe_live_answer_schema());
  published::collect_live_component_schemas(out);
}

}  // namespace

ObjectSchema describe_connector_list_schema() { return items_of("ConnectorView"); }

// allOf asks a value to match both parts, so instance_list stands beside the connector's own
// members and not in an object around them.
Schema describe_connector_detail_schema() {
  ObjectSchema list = object_of(
      {{"instance_list", ArraySchema{schema_ref("ConnectorInstanceView"), std::nullopt}}});
  return AllOfSchema{{schema_ref("ConnectorView"), std::move(list)}, std::nullopt};
}

ObjectSchema describe_workload_list_schema() { return items_of("WorkloadView"); }

// The allOf with a single member lets `state` carry its own description while its values still
// come from SessionState. `result` is either a LiveAnswer or null.
ObjectSchema describe_live_components_schema() {
  return object_of(
      {{"state", AllOfSchema{{schema_ref("SessionState")},
                             "`done` with `pods`, or `failed`, `expired` or still "
                             "`queued`/`running`\nwhen the connector did not answer in time."}},
       {"error", or_null(Type::string), false},
       {"result",
        OneOfSchema{{described_ref("LiveAnswer", "The pod's answer."), typed(Type::null)},
                    std::nullopt},
        false}});
}

ObjectSchema describe_live_answer_schema() {
  // Members the pod's API leaves out are passed on as null.
  ArraySchema components{schema_ref("LiveComponent"), std::nullopt};
  // Applies to the array as a whole: `components` may be null, while an item in it has to be a
  // LiveComponent.
  components.or_null = true;
  ObjectSchema answer;
  answer.description =
      "A pod's `GetMeta` and `GetComponents` (schema only: proto3 JSON with\nthe proto field "
      "names, passed on as the pod's Vector serves it; 64-bit\ncounters are strings).";
  answer.properties.set("version", or_null(Type::string));
  answer.properties.set("hostname", or_null(Type::string));
  answer.properties.set("components", std::move(components));
  return answer;
}

Operation describe_list_connectors_operation() {
  return {.id = "listConnectors",
          .responses = {{"200", json_answer("The tenant's connectors.", "ConnectorList")}}};
}

// The 404 takes just the name from not_found_response() and refers to the shared answer, so its
// text is not repeated per operation.
Operation describe_get_connector_operation() {
  return {.id = "getConnector",
          .parameters = {uuid_id()},
          .responses = {{"200", json_answer("The connector with its instances.", "ConnectorDetail")},
                        {"404", response_ref(not_found_response().first)}}};
}

// The 204 has no body, so the success answer names no component.
Operation describe_forget_connector_operation() {
  return {.id = "forgetConnector",
          .description = "Forgets the connector, its credential and the instances it enrolled "
                         "with their pod hosts. A connector still running enrolls again only "
                         "with a new enrollment token.",
          .parameters = {uuid_id()},
          .responses = {{"204", bare_response("Forgotten.")},
                        {"404", response_ref(not_found_response().first)}}};
}

// A connector that does not answer in time is still a 200: the caller has to read `state`, where
// `done` comes with a result and `queued` or `running` means the answer is outstanding.
Operation describe_get_agent_live_operation() {
  return {.id = "getAgentLive",
          .summary = "The components a pod enrolled through a connector runs, with their "
                     "counters, from its API.",
          .description = "Asks the agent's connector and waits up to 10 seconds for its answer "
                         "(docs/connector.md §6). Edges are not part of the answer: the graph "
                         "comes from the artifact.",
          .parameters = {uuid_id()},
          .responses = {{"200", json_answer("The answer, or the state of the request when the "
                                            "connector did not answer in time.",
                                            "LiveComponents")},
                        {"404", response_ref(not_found_response().first)},
                        {"409", problem_response(NO_CONNECTOR)}}};
}

// Answers 202 because the request is only taken in here; the connector deletes the pod later, and
// that can still fail in the session.
Operation describe_restart_agent_operation() {
  return {.id = "restartAgent",
          .summary = "Restarts the pod of an agent enrolled through a connector.",
          .description = "The connector deletes the pod and its StatefulSet starts it again, for "
                         "example after `restart_required`. Needs the connector chart's "
                         "`restartPods`; without it the session fails.",
          .parameters = {uuid_id()},
          .responses = {{"202", json_answer("Requested.", "RestartStarted")},
                        {"404", response_ref(not_found_response().first)},
                        {"409", problem_response(NO_CONNECTOR)}}};
}

Operation describe_list_workloads_operation() {
  return {.id = "listWorkloads",
          .responses = {{"200", json_answer("Every Workload with its state.", "WorkloadList")}}};
}

// This operation has no problem answers, so unlike the collect functions for connector detail,
// live components and restart it adds no problem schemas.
void collect_list_connectors_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectorList", describe_connector_list_schema());
  register_connector_view_schemas(out);
}

void collect_get_connector_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectorDetail", describe_connector_detail_schema());
  register_connector_detail_schemas(out);
  add_problem_schemas(out);  // what the 404's problem document refers to
}

// The problem schemas serve two answers here, the shared 404 and the 409 for an agent without a
// connector.
void collect_get_agent_live_schemas(NamedSchemas& out) {
  out.emplace_back("LiveComponents", describe_live_components_schema());
  register_live_components_schemas(out);
  add_problem_schemas(out);
}

// RestartStarted has no describe function in this namespace; the published collector supplies it
// under the name the 202 refers to.
void collect_restart_agent_schemas(NamedSchemas& out) {
  published::collect_restart_started_schemas(out);
  add_problem_schemas(out);
}

// WorkloadList holds only a reference to WorkloadView, so the view has to be added along with it.
void collect_list_workloads_schemas(NamedSchemas& out) {
  out.emplace_back("WorkloadList", describe_workload_list_schema());
  published::collect_workload_view_schemas(out);
}

}  // namespace td::api::mgmt::connectors
