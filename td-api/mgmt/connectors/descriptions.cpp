#include "td-api/mgmt/connectors/descriptions.hpp"

#include <string>
#include <utility>

#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/types/session.hpp"

namespace td::api::mgmt::connectors {

namespace {

using namespace openapi;

Parameter text_id() {
  return {.name = "id",
          .location = ParameterLocation::path,
          .required = true,
          .description = std::nullopt,
          .schema = typed(Type::string)};
}

Response json_answer(std::string text, std::string_view component) {
  return response_with(std::move(text), "application/json", schema_ref(component));
}

Response problem_answer(std::string text) {
  return response_with(std::move(text), "application/problem+json", schema_ref("Problem"));
}

ObjectSchema report_pod_schema() {
  return object_of({{"name", typed(Type::string)},
                    {"uid", typed(Type::string)},
                    {"ready", typed(Type::boolean)},
                    {"restarts", typed(Type::integer, "int64")}});
}

ObjectSchema report_workload_schema() {
  return object_of({{"name", typed(Type::string)},
                    {"managed", typed(Type::boolean)},
                    {"replicas", typed(Type::integer, "int64")},
                    {"ready_replicas", typed(Type::integer, "int64")},
                    {"pods", ArraySchema{schema_ref("ReportPod"), std::nullopt}}});
}

ObjectSchema report_condition_schema() {
  return object_of({{"type", typed(Type::string)}, {"message", typed(Type::string)}});
}

ObjectSchema connector_view_schema() {
  return object_of(
      {{"id", typed(Type::string, "uuid")},
       {"name", with_text(typed(Type::string), "`<cluster>/<namespace>`, as Workloads name it.")},
       {"cluster", typed(Type::string)},
       {"namespace", typed(Type::string)},
       {"version", or_null(Type::string), false},
       {"assurance", typed(Type::string)},
       {"online", with_text(typed(Type::boolean), "Reported within the last 45 seconds.")},
       {"last_seen_at", or_null(Type::string, "date-time"), false},
       {"enrolled_at", typed(Type::string, "date-time")},
       {"enrollment_token_id", or_null(Type::string, "uuid"), false},
       {"platform", or_null(Type::string), false},
       {"images", ArraySchema{typed(Type::string), std::nullopt}},
       {"workloads", ArraySchema{schema_ref("ReportWorkload"), std::nullopt}},
       {"conditions", ArraySchema{schema_ref("ReportCondition"), std::nullopt}},
       {"instances", typed(Type::integer, "int64")}});
}

ObjectSchema instance_view_schema() {
  return object_of({{"id", typed(Type::string, "uuid")},
                    {"host", typed(Type::string)},
                    {"pod", or_null(Type::string), false},
                    {"workload", or_null(Type::string), false},
                    {"health", typed(Type::string)},
                    {"sync", typed(Type::string)},
                    {"flags", ArraySchema{typed(Type::string), std::nullopt}},
                    {"version", or_null(Type::string), false}});
}

Schema connector_detail_schema() {
  ObjectSchema list = object_of(
      {{"instance_list", ArraySchema{schema_ref("ConnectorInstanceView"), std::nullopt}}});
  return AllOfSchema{{schema_ref("ConnectorView"), std::move(list)}, std::nullopt};
}

ObjectSchema workload_view_schema() {
  ObjectSchema any;
  any.types.clear();
  ObjectSchema any_or_null = any;
  return object_of({{"name", typed(Type::string)},
                    {"connector_id", or_null(Type::string, "uuid"), false},
                    {"state", typed(Type::string)},
                    {"reason", or_null(Type::string), false},
                    {"message", or_null(Type::string), false},
                    {"revision", typed(Type::integer, "int64")},
                    {"desired", any_or_null, false},
                    {"applied", typed(Type::boolean)},
                    {"applied_at", or_null(Type::string, "date-time"), false},
                    {"status", any},
                    {"updated_at", typed(Type::string, "date-time")},
                    {"removed", typed(Type::boolean)}});
}

ObjectSchema live_components_schema() {
  ObjectSchema any;
  any.types.clear();
  return object_of({{"state", schema_ref("SessionState")},
                    {"error", or_null(Type::string), false},
                    {"result", with_text(any, "The pod's answer; null while there is none."),
                     false}});
}

void add_report_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectorView", connector_view_schema());
  out.emplace_back("ReportWorkload", report_workload_schema());
  out.emplace_back("ReportPod", report_pod_schema());
  out.emplace_back("ReportCondition", report_condition_schema());
}

}  // namespace

Operation describe_list_connectors_operation() {
  return {.id = "listConnectors",
          .summary = "The tenant's Kubernetes connectors, by cluster and namespace.",
          .responses = {{"200", json_answer("Connectors.", "ConnectorList")}}};
}

Operation describe_get_connector_operation() {
  return {.id = "getConnector",
          .summary = "A connector with the agent instances (pods) enrolled through it.",
          .parameters = {text_id()},
          .responses = {{"200", json_answer("The connector.", "ConnectorDetail")},
                        {"404", response_ref(not_found_response().first)}}};
}

Operation describe_forget_connector_operation() {
  return {.id = "forgetConnector",
          .summary = "Forgets a connector: its pods' agent instances, their hosts when left "
                     "empty, and its credential go with it. Audited as `connector.delete`.",
          .parameters = {text_id()},
          .responses = {{"204", bare_response("Forgotten.")},
                        {"404", response_ref(not_found_response().first)}}};
}

Operation describe_get_agent_live_operation() {
  return {.id = "getAgentLive",
          .summary = "The live components of a connector pod, asked through its connector; "
                     "waits up to 10 seconds for the answer.",
          .parameters = {text_id()},
          .responses = {{"200", json_answer("The session's state and the pod's answer.",
                                            "LiveComponents")},
                        {"404", response_ref(not_found_response().first)},
                        {"409", problem_answer("The agent was not enrolled through a Kubernetes "
                                               "connector (`agent.no_connector`).")}}};
}

Operation describe_restart_agent_operation() {
  return {.id = "restartAgent",
          .summary = "Asks a pod's connector to restart it. Audited as `agent.restart`.",
          .parameters = {text_id()},
          .responses = {{"202", json_answer("Queued for the connector.", "RestartStarted")},
                        {"404", response_ref(not_found_response().first)},
                        {"409", problem_answer("The agent was not enrolled through a Kubernetes "
                                               "connector (`agent.no_connector`).")}}};
}

Operation describe_list_workloads_operation() {
  return {.id = "listWorkloads",
          .summary = "The tenant's connector workloads, removed ones included, by name.",
          .responses = {{"200", json_answer("Workloads.", "WorkloadList")}}};
}

void collect_list_connectors_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectorList", items_of("ConnectorView"));
  add_report_schemas(out);
  add_problem_schemas(out);
}

void collect_get_connector_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectorDetail", connector_detail_schema());
  out.emplace_back("ConnectorInstanceView", instance_view_schema());
  add_report_schemas(out);
  add_problem_schemas(out);
}

void collect_get_agent_live_schemas(NamedSchemas& out) {
  out.emplace_back("LiveComponents", live_components_schema());
  out.push_back(named_enum_schema<core::SessionState>());
  add_problem_schemas(out);
}

void collect_restart_agent_schemas(NamedSchemas& out) {
  out.emplace_back("RestartStarted", object_of({{"id", typed(Type::string, "uuid")}}));
  add_problem_schemas(out);
}

void collect_list_workloads_schemas(NamedSchemas& out) {
  out.emplace_back("WorkloadList", items_of("WorkloadView"));
  out.emplace_back("WorkloadView", workload_view_schema());
  add_problem_schemas(out);
}

}  // namespace td::api::mgmt::connectors
