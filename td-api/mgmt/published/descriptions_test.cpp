// What the API document says of the published pipelines and of the
// connector, workload, host and live-component records: the routes and
// their operations, and records checked against their schemas.

#include "td-api/mgmt/published/descriptions.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "td-api/agent/connector/describe.hpp"
#include "td-api/mgmt/published/routes.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/check/json_schema.hpp"
#include "testing/openapi_references.hpp"

namespace td::api::mgmt::published {
namespace {

// Takes one name per entry in the container's own order, without sorting or merging, so comparing
// the result with a list checks order and repeats as well as membership.
std::vector<std::string> names_of(const openapi::NamedSchemas& schemas) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : schemas) out.push_back(name);
  return out;
}

// Reads only what the routes say of themselves. No request is handled, so null can be passed to
// published_routes here.
TEST(PublishedDescriptions, TwoRoutesEachWithAWholeDescription) {
  auto router = published_routes(nullptr);
  ASSERT_TRUE(router.check());
  std::vector<std::string> routes;
  for (const auto& route : router.routes()) {
    // An operation without an id leaves the text ending in a blank, so the comparison after the
    // loop fails instead of an empty optional being read.
    routes.push_back(route.method + " " + route.path + " " + route.operation.id.value_or(""));
    EXPECT_EQ(route.operation.tags, std::vector<std::string>{"spec"});
    // The list answers 200; one pipeline 200, or 404 for a name no
    // Pipeline has.
    EXPECT_EQ(route.operation.responses.size(), route.path.ends_with("{name}") ? 2u : 1u);
    // Built from one route at a time: with both together, a schema registered only by the other
    // route could hide a reference that this route leaves open.
    openapi::Document document = openapi::build_openapi_document({route});
    // The document's shared responses are dropped, and NotFound is put back only for a route that
    // answers 404. References inside responses the route does not use then play no part, while its
    // own reference to NotFound must still resolve.
    document.responses = {};
    if (route.operation.responses.contains("404")) {
      auto [name, not_found] = openapi::not_found_response();
      document.responses.set(name, not_found);
    }
    EXPECT_EQ(td::testing::unresolved_references(document), std::vector<std::string>{})
        << route.path;
  }
  // The order counts too: further down, back() is taken to be the getPipeline route.
  EXPECT_EQ(routes, (std::vector<std::string>{"GET /api/v1/pipelines listPipelines",
                                              "GET /api/v1/pipelines/{name} getPipeline"}));

  openapi::NamedSchemas list;
  collect_pipeline_list_schemas(list);
  EXPECT_EQ(names_of(list),
            (std::vector<std::string>{"Items_PipelineObject", "PipelineObject", "PublishedInput",
                                      "PipelineAttachment", "AgentCount", "AgentKind"}));
  // Compared as whole text, so member order and wording are fixed as well. The 404 is a reference
  // to the shared response and not a body of its own, which is why the loop above has to put
  // NotFound into the document.
  EXPECT_EQ(core::to_json_text(openapi::to_json(router.routes().back().operation)),
            R"({"tags":["spec"],"summary":"A Pipeline of the latest revision with its published )"
            R"(inputs, receivers and Attachments.","operationId":"getPipeline","parameters":[)"
            R"({"name":"name","in":"path","required":true,"schema":{"type":"string"}}],)"
            R"("responses":{"200":{"description":"The pipeline.","content":{"application/json":)"
            R"({"schema":{"$ref":"#/components/schemas/PipelineObject"}}}},)"
            R"("404":{"$ref":"#/components/responses/NotFound"}}})");
  EXPECT_EQ(core::to_json_text(openapi::to_json(agent_count_schema())),
            R"({"type":"object","description":"Agents that a published input or an Attachment )"
            R"(reaches.","properties":{"desired":{"type":"integer","format":"int64",)"
            R"("description":"Whose desired configuration carries it.","minimum":0,)"
            R"("maximum":4294967295},"applied":{"type":"integer","format":"int64",)"
            R"("description":"Of those, whose applied configuration carries it too.",)"
            R"("minimum":0,"maximum":4294967295}},)"
            R"("required":["desired","applied"]})");
}

// The components of the collected schemas as one JSON Schema document
// whose root refers to `name`.
std::shared_ptr<const td::spec::CompiledSchema> compiled(const openapi::NamedSchemas& schemas,
                                                         std::string_view name) {
  // The schemas go under components/schemas, where their references point, so records that refer
  // to one another resolve within this one document.
  boost::json::object components;
  for (const auto& [component, schema] : schemas) {
    // The first schema under a name wins. When several collectors have filled one list, a name
    // that comes up again is skipped and does not replace the earlier schema.
    if (!components.contains(component)) components[component] = openapi::to_json(schema);
  }
  boost::json::object root;
  // For the name "Host" the root is {"$ref":"#/components/schemas/Host"}: an instance is checked
  // against that record, and the other components matter only as far as it refers to them.
  root["$ref"] = "#/components/schemas/" + std::string(name);
  root["components"] = boost::json::object{{"schemas", components}};
  auto schema = td::spec::compile_json_schema(root);
  // A failed compile is reported here with its message and then gives null, so a caller has to
  // test the pointer before using it.
  EXPECT_TRUE(schema.has_value()) << (schema ? "" : schema.error().message);
  return schema ? *schema : nullptr;
}

// `valid` is the expected outcome. A case with false passes on one violation or more, whichever
// they are, so such an instance should differ from a valid one in a single point.
void expect_validity(const openapi::NamedSchemas& schemas, std::string_view name,
                     const std::string& instance, bool valid) {
  auto schema = compiled(schemas, name);
  // This ends the helper only; the calling test goes on with its next record.
  ASSERT_NE(schema, nullptr);
  // Text that is not JSON makes parse throw, so a slip in an instance cannot pass for a record
  // that the schema rejects.
  auto violations = td::spec::validate_json_schema(*schema, boost::json::parse(instance));
  std::string texts;
  for (const auto& v : violations) texts += v.text + "; ";
  EXPECT_EQ(violations.empty(), valid) << name << " " << instance << ": " << texts;
}

TEST(PublishedRecordSchemas, RegistrationGroups) {
  struct Case {
    void (*collect)(openapi::NamedSchemas&);
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {collect_connector_view_schemas,
       {"ConnectorView", "Assurance", "ReportWorkload", "ReportCondition", "ReportPod"}},
      {collect_connector_instance_view_schemas,
       {"ConnectorInstanceView", "AgentHealth", "AgentSync"}},
      {collect_restart_started_schemas, {"RestartStarted"}},
      {collect_workload_view_schemas,
       {"WorkloadView", "WorkloadState", "WorkloadReason", "WorkloadStatus", "ReportRoute"}},
      {collect_host_schemas, {"Host", "HostKind", "HostAvailability", "Labels"}},
      {collect_live_component_schemas, {"LiveComponent", "LiveOutput"}},
  };
  for (const auto& c : cases) {
    // Each collector starts from an empty list, so one that relied on another having run before it
    // would come up short here.
    openapi::NamedSchemas out;
    c.collect(out);
    EXPECT_EQ(names_of(out), c.names);
  }
}

TEST(PublishedRecordSchemas, WorkloadStatusRoutesAndTheRouteRecord) {
  openapi::NamedSchemas out;
  collect_workload_view_schemas(out);
  // Finds the component by name and gives one property's schema as text. An unregistered component
  // gives "absent", which matches neither expectation; a missing property makes at() throw.
  auto member = [&](std::string_view name, std::string_view property) {
    for (const auto& [component, schema] : out)
      if (component == name)
        return core::to_json_text(
            openapi::to_json(schema).as_object().at("properties").as_object().at(property));
    return std::string("absent");
  };
  // A nullable array is the type pair, not a one-of, with its text on it.
  EXPECT_EQ(member("WorkloadStatus", "routes"),
            R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/ReportRoute"},)"
            R"("description":"Its Routes; one not admitted is not serving its host."})");
  // The route record says why a route was not admitted.
  EXPECT_EQ(member("ReportRoute", "reason"),
            R"({"type":["string","null"],"description":"The router's reason when not )"
            R"(admitted, for example\n`HostAlreadyClaimed` while an older Route holds the )"
            R"(host."})");
}

TEST(PublishedRecordSchemas, RecordsAgainstTheirSchemas) {
  openapi::NamedSchemas all;
  // The collectors share one signature, so the braces form a list of function pointers, each
  // adding to the same `all`.
  for (auto collect :
       {collect_connector_view_schemas, collect_connector_instance_view_schemas,
        collect_workload_view_schemas, collect_host_schemas, collect_live_component_schemas})
    collect(all);
  // What ReportWorkload refers to in turn.
  agent::connector::add_connector_report_schemas(all);

  // Left without its closing brace: with "instances" added the record is complete, and closed at
  // once it is the same record without that member. The pair of checks therefore shows that
  // "instances" is required.
  const std::string connector =
      R"({"id":"0190c0de-0000-7000-8000-0000000000a1","name":"k1/obs","cluster":"k1",)"
      R"("namespace":"obs","version":null,"assurance":"low","online":false,"last_seen_at":null,)"
      R"("enrolled_at":"2026-01-01T00:00:00Z","enrollment_token_id":null,"platform":null,)"
      R"("images":[],"workloads":[],"conditions":[])";
  expect_validity(all, "ConnectorView", connector + R"(,"instances":0})", true);
  expect_validity(all, "ConnectorView", connector + "}", false);
  // An id is enough for a live component. The fuller record after it has a total as text, "12",
  // inside an output, but numbers or null under "metrics".
  expect_validity(all, "LiveComponent", R"({"component_id":"rw"})", true);
  expect_validity(
      all, "LiveComponent",
      R"({"component_id":"rw","outputs":[{"output_id":"_default","sent_events_total":"12"}],)"
      R"("metrics":{"sent_events_total":12.0,"x":null}})",
      true);
  expect_validity(all, "LiveComponent", R"({"component_type":"SOURCE"})", false);

  // Ends right after "reason": so that each check supplies the value: null passes, and a text
  // outside the known reasons does not. The empty "status" shows that its members may be left out.
  const std::string workload = R"({"name":"w","connector_id":null,"state":"pending",)"
                               R"("message":null,"revision":3,"desired":null,"applied":false,)"
                               R"("applied_at":null,"status":{},)"
                               R"("updated_at":"2026-01-01T00:00:00Z","removed":false,"reason":)";
  expect_validity(all, "WorkloadView", workload + "null}", true);
  expect_validity(all, "WorkloadView", workload + R"("no such reason"})", false);
  // The same members may also be present and null.
  expect_validity(all, "WorkloadStatus", R"({"routes":null,"replicas":null})", true);
  expect_validity(all, "Host",
                  R"({"id":"0190c0de-0000-7000-8000-0000000000a1","name":"web-1","kind":"server",)"
                  R"("availability":"always_on","owner":null,"labels":{"os":"linux"},)"
                  R"("last_seen_at":null})",
                  true);
}

}  // namespace
}  // namespace td::api::mgmt::published
