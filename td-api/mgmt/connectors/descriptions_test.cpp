// The connectors routes as the API document shows them: their operations
// and texts, the schemas each registers, and the records the handlers
// answer checked against those schemas.

#include "td-api/mgmt/connectors/descriptions.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-api/mgmt/connectors/records.hpp"
#include "td-api/mgmt/connectors/routes.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/check/json_schema.hpp"
#include "testing/openapi_references.hpp"
#include "testing/schema_check.hpp"

namespace td::api::mgmt::connectors {
namespace {

namespace json = boost::json;
using namespace openapi;

// Checks the router's table against a literal list, position by position, so the order of
// registration in connectors_routes is part of what is pinned. A null state is enough here because
// the test reads the table and calls no handler.
TEST(ConnectorsDescriptions, SixOperationsWithTheirTexts) {
  const http::Router router = connectors_routes(nullptr);
  struct Case {
    std::string route;  // method, path, operation id, tag
    std::string summary;
    std::string description;
    // An empty text stands for an answer that refers to a shared response component. The 404 rows
    // are of this kind, while the 409 row has its own inline text.
    std::vector<std::pair<std::string, std::string>> answers;  // status, text
  };
  const std::string no_connector =
      "The agent was not enrolled through a connector (`agent.no_connector`).";
  const std::vector<Case> cases = {
      {"GET /api/v1/connectors listConnectors connectors",
       "",
       "",
       {{"200", "The tenant's connectors."}}},
      {"GET /api/v1/connectors/{id} getConnector connectors",
       "",
       "",
       {{"200", "The connector with its instances."}, {"404", ""}}},
      {"DELETE /api/v1/connectors/{id} forgetConnector connectors",
       "",
       "Forgets the connector, its credential and the instances it enrolled with their pod "
       "hosts. A connector still running enrolls again only with a new enrollment token.",
       {{"204", "Forgotten."}, {"404", ""}}},
      {"GET /api/v1/agents/{id}/live getAgentLive agents",
       "The components a pod enrolled through a connector runs, with their counters, from its "
       "API.",
       "Asks the agent's connector and waits up to 10 seconds for its answer (docs/connector.md "
       "§6). Edges are not part of the answer: the graph comes from the artifact.",
       {{"200",
         "The answer, or the state of the request when the connector did not answer in "
         "time."},
        {"404", ""},
        {"409", no_connector}}},
      {"POST /api/v1/agents/{id}/restart restartAgent agents",
       "Restarts the pod of an agent enrolled through a connector.",
       "The connector deletes the pod and its StatefulSet starts it again, for example after "
       "`restart_required`. Needs the connector chart's `restartPods`; without it the session "
       "fails.",
       {{"202", "Requested."}, {"404", ""}, {"409", no_connector}}},
      {"GET /api/v1/workloads listWorkloads connectors",
       "",
       "",
       {{"200", "Every Workload with its state."}}},
  };
  // Stops the test on a mismatch, since the loop indexes both lists with the same counter and
  // would run past the shorter one.
  ASSERT_EQ(router.routes().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& info = router.routes()[i];
    const auto& c = cases[i];
    SCOPED_TRACE(c.route);
    const Operation& op = info.operation;
    ASSERT_EQ(op.tags.size(), 1u);
    // Joins four values into one key, for example GET, /api/v1/connectors, listConnectors and
    // connectors with single spaces between them. The check on the tag count above must stop the
    // test first, or tags[0] could read an empty list.
    EXPECT_EQ(info.method + " " + info.path + " " + op.id.value_or("") + " " + op.tags[0], c.route);
    EXPECT_EQ(op.summary.value_or(""), c.summary);
    EXPECT_EQ(op.description.value_or(""), c.description);
    std::vector<std::pair<std::string, std::string>> answers;
    // A response is either inline or a reference. get_if gives null for the reference, which is
    // recorded as an empty text, so the 404 rows fail if someone writes an inline answer with a
    // description there.
    for (const auto& [status, answer] : op.responses) {
      const auto* inline_answer = std::get_if<Response>(&answer);
      answers.emplace_back(status, inline_answer ? inline_answer->description : "");
    }
    EXPECT_EQ(answers, c.answers);
    // Any parameter a route declares must be exactly the uuid path id. Routes without parameters,
    // such as the two lists, pass through the loop with nothing compared.
    for (const auto& parameter : op.parameters)
      EXPECT_EQ(core::to_json_text(to_json(parameter)),
                R"({"name":"id","in":"path","required":true,"schema":{"type":"string",)"
                R"("format":"uuid"}})");
    // Whole with the response components it refers to; the DELETE route
    // collects nothing and leans on what the others register.
    if (info.schemas.empty()) continue;
    // The document is built from this one route, so a schema that only another route's collector
    // registers shows up as unresolved instead of being hidden by it.
    Document document = build_openapi_document({info});
    const std::string paths = core::to_json_text(to_json(document).at("paths"));
    // Keeps just the response components that this route's paths mention, so that references
    // inside the others do not count against it. The closing quote in the search text makes the
    // name match whole: a component named Not would otherwise be found inside a reference to
    // NotFound.
    AddedOrder<Response> used;
    for (const auto& [name, response] : document.responses)
      if (paths.find("#/components/responses/" + name + "\"") != std::string::npos)
        used.set(name, response);
    document.responses = std::move(used);
    EXPECT_EQ(td::testing::unresolved_references(document), std::vector<std::string>{});
  }
}

// Covers the live answer in three steps: the order in which its collector appends schemas, the
// exact text of the outer schema, and sample answers that must pass or fail against it.
TEST(ConnectorsDescriptions, LiveComponentsAndTheirAnswerAreTyped) {
  NamedSchemas live;
  collect_get_agent_live_schemas(live);
  std::vector<std::string> names;
  for (const auto& [name, schema] : live) names.push_back(name);
  // Pins the first five names only; what follows them may change freely. If the collector gave
  // fewer, resize would fill up with empty strings and the comparison would still fail.
  names.resize(5);
  EXPECT_EQ(names, (std::vector<std::string>{"LiveComponents", "SessionState", "LiveAnswer",
                                             "LiveComponent", "LiveOutput"}));
  // Compared as text, so the order of the keys and the line breaks in the description count too.
  // Only state is required, which is why the samples below may leave out error.
  EXPECT_EQ(core::to_json_text(to_json(describe_live_components_schema())),
            R"({"type":"object","properties":{"state":{"$ref":)"
            R"("#/components/schemas/SessionState","description":"`done` with `pods`, or )"
            R"(`failed`, `expired` or still `queued`/`running`\nwhen the connector did not )"
            R"(answer in time."},"error":{"type":["string","null"]},"result":{"oneOf":[{"$ref":)"
            R"("#/components/schemas/LiveAnswer","description":"The pod's answer."},)"
            R"({"type":"null"}]}},"required":["state"]})");

  struct Case {
    std::string answer;
    bool valid;
  };
  // The first four samples must pass. The second has neither version nor hostname, so both are
  // optional, and the fourth carries its counters as strings such as "12". The last three must
  // fail: a state that is not in the enumeration, no state at all, and a component that gives
  // nothing but its type.
  const std::vector<Case> cases = {
      {R"({"state":"queued","error":null,"result":null})", true},
      {R"({"state":"done","error":null,"result":{"components":[]}})", true},
      // A pod that reports no components and no host name: the members
      // its API leaves out are passed on as null.
      {R"({"state":"done","error":null,"result":{"version":"0.40.0","hostname":null,)"
       R"("components":null}})",
       true},
      {R"({"state":"done","result":{"version":"0.40.0","hostname":"vector-0","components":)"
       R"([{"component_id":"in","component_type":"SOURCE","outputs":[{"output_id":"_default",)"
       R"("sent_events_total":"12"}],"metrics":{"sent_events_total":"12"}}]}})",
       true},
      {R"({"state":"waiting","result":null})", false},
      {R"({"error":null,"result":null})", false},
      {R"({"state":"done","result":{"components":[{"component_type":"SOURCE"}]}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Compares in both directions: a valid sample with violations fails, and so does an invalid
    // one without them.
    EXPECT_EQ(td::testing::schema_violations(collect_get_agent_live_schemas, "LiveComponents",
                                             json::parse(c.answer))
                  .empty(),
              c.valid);
  }
}

// Feeds the output of the real view functions to the schemas, so a key added, renamed or retyped
// in records.cpp without its description is noticed here.
TEST(ConnectorsDescriptions, TheRecordsAgreeWithTheirSchemas) {
  const auto now = core::now();
  // last_seen_at, version and enrollment_token_id are left unset on purpose of coverage: the view
  // writes them as null and online as false, and the schema has to accept that.
  store::ConnectorRecord row;
  row.id = core::Uuid::v7();
  row.cluster = "prod";
  row.namespace_ = "obs";
  row.enrolled_at = now;
  // Fills every list of the report with one element that reads. An element that did not read would
  // empty its list, and the schemas of the elements would go unchecked.
  row.report = json::parse(
      R"({"platform":"kubernetes","images":["vector"],"workloads":[{"name":"vector",)"
      R"("managed":true,"replicas":2,"ready_replicas":1,"pods":[{"name":"vector-0","uid":"u",)"
      R"("ready":true,"restarts":0}]}],"conditions":[{"type":"cache_full","message":"m"}]})");
  const json::value view = connector_view(row, 1, now);
  EXPECT_EQ(td::testing::schema_violations(collect_list_connectors_schemas, "ConnectorList",
                                           json::object{{"items", json::array{view}}}),
            std::vector<std::string>{});
  // Puts the detail together as get_connector does: the list view plus an instance_list. The
  // instance is written by hand, with a null version, because that handler needs a database.
  json::object detail = view.as_object();
  detail["instance_list"] = json::parse(
      R"([{"id":"0190c0de-0000-7000-8000-0000000000a1","host":"vector-0","pod":"vector-0",)"
      R"("workload":"vector","health":"healthy","sync":"in_sync","flags":[],"version":null}])");
  EXPECT_EQ(
      td::testing::schema_violations(collect_get_connector_schemas, "ConnectorDetail", detail),
      std::vector<std::string>{});

  // Sets no hashes, desired value, reason or connector, so this covers the nulls of workload_view
  // and an applied of false.
  store::WorkloadRecord workload;
  workload.name = "prod/obs/vector";
  workload.state = "applying";
  workload.status = json::object();
  workload.updated_at = now;
  json::object reported = workload_view(workload);
  EXPECT_EQ(td::testing::schema_violations(collect_list_workloads_schemas, "WorkloadList",
                                           json::object{{"items", json::array{reported}}}),
            std::vector<std::string>{});
  // The counterpart to the check above: workload_view copies the state without checking it, so the
  // schema is what has to refuse an unknown one.
  reported["state"] = "sleeping";
  EXPECT_FALSE(td::testing::schema_violations(collect_list_workloads_schemas, "WorkloadList",
                                              json::object{{"items", json::array{reported}}})
                   .empty());
}

}  // namespace
}  // namespace td::api::mgmt::connectors
