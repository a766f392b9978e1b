// The connector's routes as the API description shows them.

#include "td-api/agent/connector/describe.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "td-api/agent/connector/records.hpp"
#include "td-api/agent/connector/routes.hpp"
#include "td-api/mgmt/spec/spec_schema.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "testing/named_schemas.hpp"
#include "testing/schema_check.hpp"

namespace td::api::agent::connector {
namespace {

using namespace openapi;

// Collapses only neighbouring repeats and keeps the order: A, A, B, A becomes A, B, A. A component
// registered again later in the list therefore still shows up in the comparison.
std::vector<std::string> names(const NamedSchemas& schemas) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : schemas)
    if (out.empty() || out.back() != name) out.push_back(name);
  return out;
}

// Follows the iteration order of `properties`, so a comparison with this result checks the order
// of the members as well as their names.
std::vector<std::string> property_names(const ObjectSchema& schema) {
  std::vector<std::string> out;
  for (const auto& [name, property] : schema.properties) out.push_back(name);
  return out;
}

TEST(ConnectorDescriptions, EachRouteRegistersItsSchemasInOrder) {
  const struct {
    void (*add)(NamedSchemas&);
    std::vector<std::string> expected;
  } cases[] = {
      {add_connector_workloads_schemas,
       {"ConnectorWorkloads", "ConnectorWorkload", "WorkloadReason"}},
      {add_connector_sessions_schemas, {"ConnectorSessions", "ConnectorSession", "SessionKind"}},
      {add_connector_report_schemas,
       {"ConnectorReport", "ReportWorkload", "ReportCondition", "ReportWorkloadStatus", "ReportPod",
        "WorkloadState", "WorkloadReason", "ReportRoute", "ConnectorReportResponse", "Problem",
        "Diagnostic", "Level", "Severity", "AgentKind"}},
  };
  // Each case starts from an empty list, so a route has to register all the components expected of
  // it by itself and cannot lean on another route's additions.
  for (const auto& c : cases) {
    NamedSchemas schemas;
    c.add(schemas);
    EXPECT_EQ(names(schemas), c.expected);
  }
  // The enroll route stands outside the table because only its first four names and the number of
  // `Problem` entries are fixed here. Names that follow the fourth may change without failing the
  // test.
  NamedSchemas enroll;
  add_connector_enroll_schemas(enroll);
  EXPECT_EQ(std::vector<std::string>(
                {enroll[0].first, enroll[1].first, enroll[2].first, enroll[3].first}),
            (std::vector<std::string>{"ConnectorEnrollRequest", "ConnectorEnrollResponse",
                                      "Assurance", "Problem"}));
  // One of the two is the entry at index 3 checked above; the other comes later in the list. The
  // helper `names` would hide a repeat that directly follows its twin, so the raw entries are
  // counted.
  EXPECT_EQ(std::count_if(enroll.begin(), enroll.end(),
                          [](const auto& named) { return named.first == "Problem"; }),
            2);
}

// A member listed as required here must be present in the JSON, even where its value may be null.
// For a session result nothing is required, which agrees with the reader accepting `{}`.
TEST(ConnectorDescriptions, RequiredMembersAreThoseTheServerInsistsOn) {
  const struct {
    const char* name;
    ObjectSchema schema;
    std::vector<std::string> required;
  } cases[] = {
      {"ConnectorEnrollRequest",
       connector_enroll_request_schema(),
       {"cluster", "namespace", "version", "local_url"}},
      {"ConnectorInstance",
       connector_instance_schema(),
       {"instance_id", "host", "pending_approval", "poll_interval_secs"}},
      {"ConnectorWorkload", connector_workload_schema(), {"name", "removed"}},
      {"ConnectorSession",
       connector_session_schema(),
       {"id", "kind", "instance_id", "pod", "body", "expires_at"}},
      {"ConnectorSessionResult", connector_session_result_schema(), {}},
      {"ConnectorSessionAccepted", connector_session_accepted_schema(), {"stored"}},
      {"ConnectorReport", connector_report_schema(), {"version", "local_url", "leader"}},
      {"ReportWorkload", report_workload_schema(), {"name", "replicas"}},
      {"ReportWorkloadStatus", report_workload_status_schema(), {"name", "state"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are ordered vectors, so moving a required member to another place in the schema
    // fails this check just as adding or dropping one does.
    EXPECT_EQ(c.schema.required, c.required);
  }
  EXPECT_EQ(property_names(connector_workload_schema()),
            (std::vector<std::string>{"name", "hash", "desired", "removed", "reason"}));
  // The schema is kept in a local because `parameters` refers into it; taking the reference from a
  // temporary would leave it dangling on the next line.
  const auto body = connector_session_schema();
  const auto& parameters = *body.properties.find("body")->object();
  // Two newline characters mean the description runs over three lines, so the breaks in the text
  // must survive into the schema.
  EXPECT_EQ(std::count(parameters.description->begin(), parameters.description->end(), '\n'), 2);
  // An event and an outcome may be any JSON value, as the result's reader
  // takes them.
  const auto result = to_json(Schema(connector_session_result_schema()));
  // An empty schema object puts no constraint on a value, which is how JSON Schema says that
  // anything is admitted.
  EXPECT_EQ(core::to_json_text(result.at("properties").at("events").at("items")), "{}");
  EXPECT_FALSE(result.at("properties").at("result").as_object().contains("type"));
  const auto accepted = connector_session_accepted_schema();
  const auto& stored = *accepted.properties.find("stored")->object();
  // The count has a lower bound of zero and carries no `format` keyword.
  EXPECT_EQ(stored.minimum, 0.0);
  EXPECT_FALSE(stored.format);
}

TEST(ConnectorDescriptions, ReportRouteIsTheOneComponentThePublishedSchemaNames) {
  NamedSchemas schemas;
  add_connector_report_schemas(schemas);
  const Schema* route = testing::named_schema(schemas, "ReportRoute");
  ASSERT_NE(route, nullptr);
  const auto json = to_json(*route);
  // The texts are compared, not the values, so the order of the keys must agree with the published
  // schema too.
  EXPECT_EQ(core::to_json_text(json),
            core::to_json_text(to_json(Schema(mgmt::spec::build_report_route_schema()))));
  EXPECT_EQ(core::to_json_text(json.at("required")), R"(["name","admitted"])");
  // The line break after "example" is part of the expected text; rewrapping the description at its
  // source changes the result.
  EXPECT_EQ(json.at("properties").at("reason").at("description").as_string(),
            "The router's reason when not admitted, for example\n`HostAlreadyClaimed` while an "
            "older Route holds the host.");
}

TEST(ConnectorDescriptions, OperationsAnswerWithTheirDocumentedStatuses) {
  const struct {
    std::string_view name;
    std::vector<std::string> statuses;
    bool body;
  } cases[] = {
      {"connectorEnroll", {"201", "400", "401", "409"}, true},
      {"connectorEnrollInstance", {"201", "202", "400", "401", "403", "409"}, true},
      {"connectorReport", {"200", "400", "401"}, true},
      {"connectorWorkloads", {"200", "401"}, false},
      {"connectorSessions", {"200", "401"}, false},
      {"connectorSessionResult", {"200", "400", "401", "404", "409", "413"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two iterators come from separate calls, and the result is compared with a third, so
    // `connector_routes()` has to hand out the same container each time.
    auto route = std::find_if(connector_routes().begin(), connector_routes().end(),
                              [&](const AgentRoute& r) { return r.name == c.name; });
    // Stops the test before a missing route is dereferenced below.
    ASSERT_NE(route, connector_routes().end());
    const Operation operation = agent_route_operation(*route);
    ASSERT_TRUE(operation.description);
    EXPECT_FALSE(operation.summary);
    std::vector<std::string> statuses;
    for (const auto& [status, response] : operation.responses) statuses.push_back(status);
    EXPECT_EQ(statuses, c.statuses);
    // The 401 answer points to a shared component instead of being written out in the operation.
    // The loop further down passes over it for that reason: `get_if<Response>` yields null for a
    // reference.
    EXPECT_TRUE(std::holds_alternative<Reference>(operation.responses.at("401")));
    EXPECT_EQ(operation.request_body.has_value(), c.body);
    if (c.body) {
      EXPECT_TRUE(operation.request_body->required);
    }
    // Every refusal the handlers write is a problem document, and says so.
    for (const auto& [status, response] : operation.responses) {
      const auto* answer = std::get_if<Response>(&response);
      // Only refusals written out in place are looked at. For the enroll route that leaves 400 and
      // 409 at most: 201 does not start with a 4, and 401 is a reference.
      if (status.front() != '4' || answer == nullptr) continue;
      EXPECT_NE(answer->content.find("application/problem+json"), nullptr) << status;
    }
  }
}

// What the session result's reader takes, its schema admits.
TEST(ConnectorDescriptions, ResultsTheReaderTakesAgreeWithTheirSchema) {
  // The samples cover an empty result, events of mixed types, and `result` as a string, an object
  // and an array. `error` appears as a text, as null and not at all.
  for (const std::string body :
       {"{}", R"({"events":[{"message":"m"},"text",3]})",
        R"({"done":true,"ok":false,"result":"stopped","error":"gone"})",
        R"({"done":true,"ok":true,"result":{"components":[]},"error":null})",
        R"({"done":true,"result":[1,2]})"}) {
    SCOPED_TRACE(body);
    const auto value = boost::json::parse(body);
    // The reader has to accept the sample first; otherwise the schema check would say nothing
    // about the two agreeing.
    ASSERT_TRUE(core::from_json<ConnectorSessionResult>(value));
    EXPECT_EQ(td::testing::schema_violations(add_connector_session_result_schemas,
                                             "ConnectorSessionResult", value),
              std::vector<std::string>{});
  }
}

// A Workload's desired document is passed through as the workloads step
// wrote it: any JSON value, or null.
TEST(ConnectorDescriptions, AWorkloadsDesiredDocumentIsAnyJsonOrNull) {
  for (const std::string desired :
       {R"({"image":"vector:0.40"})", "null", R"(["a",1])", R"("text")", "3"}) {
    SCOPED_TRACE(desired);
    ConnectorWorkload workload;
    // Only the name and the desired document are set, so the schema must also admit what the other
    // members look like when written from their defaults.
    workload.name = "w";
    workload.desired = boost::json::parse(desired);
    EXPECT_EQ(td::testing::schema_violations(add_connector_workloads_schemas, "ConnectorWorkload",
                                             core::to_json_value(workload)),
              std::vector<std::string>{});
  }
  const auto schema = to_json(Schema(connector_workload_schema()));
  const auto& desired = schema.at("properties").at("desired").as_object();
  // A `type` here would shut out some of the samples above, since they range over object, null,
  // array, string and number.
  EXPECT_FALSE(desired.contains("type"));
  EXPECT_EQ(desired.at("description").as_string(),
            "The Workload's typed fields with its image resolved; None when it\n"
            "cannot be applied (`reason`) or was removed.");
}

}  // namespace
}  // namespace td::api::agent::connector
