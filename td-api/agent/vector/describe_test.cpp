// The Vector endpoints as the API description shows them.

#include "td-api/agent/vector/describe.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-api/agent/vector/routes.hpp"
#include "td-api/http/router.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "testing/openapi_references.hpp"

namespace td::api::agent::vector {
namespace {

using namespace openapi;

// Pins the API description of the Vector routes by comparing it with exact expected values. Tests
// that concern operations find a route by name, turn its operation into JSON and compare parts of
// it as text; others read the schema records directly, or build the whole document and check that
// its references resolve. Because the comparison is on serialized text, the wording of
// descriptions and the order of members count too, so a reworded description has to be changed
// here as well.
const AgentRoute& route(std::string_view name) {
  for (const auto& r : vector_routes())
    if (r.name == name) return r;
  // A misspelled or removed route name ends the test with that name in the message, instead of
  // failing later on an unrelated member.
  throw std::runtime_error("no route " + std::string(name));
}

boost::json::object operation_json(std::string_view name) {
  return openapi::to_json(agent_route_operation(route(name))).as_object();
}

std::string text(const boost::json::value& value) { return core::to_json_text(value); }

// Boost.JSON iterates an object in insertion order, so comparing this result checks the order of
// the members as well as their presence.
std::vector<std::string> keys(const boost::json::object& object) {
  std::vector<std::string> out;
  for (const auto& member : object) out.emplace_back(member.key());
  return out;
}

// Entries of an OpenAPI security list are alternatives, while names inside one entry are all
// needed together. For vectorEnroll the expected text is
// [{"enrollmentBearer":[]},{"agentMtls":[],"enrollmentBearer":[]}]: the bearer is enough, and a
// client certificate may accompany it but cannot replace it.
TEST(VectorDescriptions, EveryOperationListsTheBearerAloneFirst) {
  struct Case {
    const char* name;
    const char* bearer;
    bool has_description;
    std::vector<std::string> responses;
  };
  // Status codes stand in the order in which the description writes them, since keys() keeps that
  // order. A route that gains an answer needs its code added here.
  const Case cases[] = {
      {"vectorEnroll", "enrollmentBearer", false, {"201", "202", "400", "401", "403", "409"}},
      {"vectorGetConfig", "vectorBearer", true, {"200", "401", "403", "503"}},
      {"vectorTapEvents", "vectorBearer", true, {"202", "401"}},
      {"vectorHeartbeat", "vectorBearer", true, {"202", "400", "401", "503"}},
      {"vectorTelemetry", "vectorBearer", true,
       {"202", "400", "401", "403", "404", "409", "413", "503"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = operation_json(c.name);
    // The model keeps a requirement's names sorted.
    EXPECT_EQ(text(op.at("security")), std::string(R"([{")") + c.bearer +
                                           R"(":[]},{"agentMtls":[],")" + c.bearer + R"(":[]}])");
    EXPECT_FALSE(op.contains("summary"));
    EXPECT_EQ(op.contains("description"), c.has_description);
    EXPECT_EQ(keys(op.at("responses").as_object()), c.responses);
    // The 401 answer must be a reference to the shared component, not a copy written out for each
    // route.
    EXPECT_EQ(text(op.at("responses").at("401")),
              R"({"$ref":"#/components/responses/Unauthorized"})");
    if (op.contains("requestBody")) {
      EXPECT_EQ(op.at("requestBody").at("required"), true);
      EXPECT_EQ(keys(op.at("requestBody").at("content").as_object()),
                std::vector<std::string>{"application/json"});
    }
  }
  // The loop above checks a body only where one is described, so the absence of one is pinned
  // separately here.
  EXPECT_FALSE(operation_json("vectorGetConfig").contains("requestBody"));
  EXPECT_FALSE(operation_json("vectorGetConfig").contains("parameters"));
}

TEST(VectorDescriptions, AnswersAndParametersAsAgentsMeetThem) {
  auto enroll = operation_json("vectorEnroll");
  // Both success codes must describe the same two forms of answer: the enroll handler varies the
  // status with approval, not the body's shape.
  for (const char* code : {"201", "202"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(
        text(enroll.at("responses").at(code).at("content")),
        R"({"application/json":{"schema":{"$ref":"#/components/schemas/VectorEnrollResponse"}},)"
        R"("application/toml":{"schema":{"type":"string"}}})");
  }
  auto tap = operation_json("vectorTapEvents");
  // The whole response object is compared, so this also proves that the 202 describes no content
  // and no headers.
  EXPECT_EQ(text(tap.at("responses").at("202")),
            R"({"description":"Taken (stored, or dropped past the tap's end or limits)."})");
  EXPECT_EQ(
      text(tap.at("parameters")),
      R"([{"name":"session","in":"path","required":true,"schema":{"type":"string","format":"uuid"}}])");
  // Tap events are described as open objects: any members are admitted, and only the outer array
  // is fixed.
  EXPECT_EQ(text(tap.at("requestBody").at("content").at("application/json").at("schema")),
            R"({"type":"array","items":{"type":"object","additionalProperties":true}})");

  auto heartbeat = operation_json("vectorHeartbeat");
  // The heartbeat's artifact header is optional: it has no "required" member and its type admits
  // null. The telemetry route below requires the same header as a plain string.
  EXPECT_EQ(
      text(heartbeat.at("parameters")),
      R"([{"name":"X-Taldrin-Artifact","in":"header","description":"Artifact hash of the config this agent runs (set in its heartbeat sink when served).","schema":{"type":["string","null"]}}])");
  EXPECT_EQ(
      text(heartbeat.at("responses").at("503")),
      R"({"description":"Overloaded. Vector's http sink retries with backoff.","headers":{"Retry-After":{"schema":{"type":"string"}}}})");
  auto telemetry = operation_json("vectorTelemetry");
  EXPECT_EQ(
      text(telemetry.at("parameters")),
      R"([{"name":"X-Taldrin-Artifact","in":"header","required":true,"description":"Applied artifact hash.","schema":{"type":"string"}},)"
      R"({"name":"X-Taldrin-Telemetry-Version","in":"header","required":true,"description":"Must be 1.","schema":{"type":"string"}}])");
  // Unlike the heartbeat's 503, which has headers only, telemetry's also describes a body.
  EXPECT_TRUE(telemetry.at("responses").at("503").as_object().contains("headers"));
  EXPECT_TRUE(telemetry.at("responses").at("503").as_object().contains("content"));
}

TEST(VectorDescriptions, RecordSchemas) {
  const auto response = vector_enroll_response_schema();
  EXPECT_EQ(
      response.required,
      (std::vector<std::string>{"instance_id", "token", "config_url", "poll_interval", "assurance",
                                "pending_approval", "bootstrap", "default_env", "drop_in"}));
  // A metric event, or else a log event: the two readings the reader tries.
  const auto event = vector_event_schema();
  // The fatal assertions in this test guard the pointers and the index used after them; an EXPECT
  // would carry on and dereference null.
  ASSERT_NE(event.one_of(), nullptr);
  EXPECT_TRUE(event.one_of()->overlapping);
  ASSERT_EQ(event.one_of()->members.size(), 2u);
  // Order matters: the metric reading must be the first member, and it is recognised by its one
  // required field, "name".
  const auto* metric = event.one_of()->members[0].object();
  ASSERT_NE(metric, nullptr);
  EXPECT_EQ(metric->required, std::vector<std::string>{"name"});
  EXPECT_EQ(
      text(openapi::to_json(*metric->properties.find("tags"))),
      R"({"type":"object","propertyNames":{"type":"string"},"additionalProperties":{"type":"string"}})");
  const auto request = vector_enroll_request_schema();
  EXPECT_EQ(request.required, std::vector<std::string>{"hostname"});
}

TEST(VectorDescriptions, TheRoutesRegisterWhatTheirOperationsName) {
  // This list keeps repeated names, so the expectation below holds VectorEnrollResponse twice and
  // Problem three times, in order of registration.
  NamedSchemas enroll;
  add_vector_enroll_schemas(enroll);
  std::vector<std::string> names;
  // These four names are skipped wherever they occur, so changes in how they are registered do not
  // fail this test.
  for (const auto& [name, schema] : enroll)
    if (name != "Diagnostic" && name != "Level" && name != "Severity" && name != "AgentKind")
      names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"VectorEnrollRequest", "VectorEnrollResponse",
                                             "Assurance", "VectorEnrollResponse", "Assurance",
                                             "Problem", "Problem", "Problem"}));
  // The description of every served Vector route is whole.
  Document document = build_openapi_document(agent_api_routes(vector_routes(), nullptr).routes());
  // Only references whose text contains "Vector" fail the test; other unresolved ones are ignored,
  // as the document is built from the Vector routes alone.
  for (const auto& ref : td::testing::unresolved_references(document))
    EXPECT_EQ(ref.find("Vector"), std::string::npos) << ref;
  // The reference check would pass for a schema that nothing refers to and nobody registered, so
  // presence is checked by name too.
  for (const auto* name :
       {"VectorEnrollRequest", "VectorEnrollResponse", "Assurance", "VectorEvent", "Problem"})
    EXPECT_NE(document.schemas.find(name), nullptr) << name;
}

}  // namespace
}  // namespace td::api::agent::vector

namespace td::api::agent::vector {
namespace {

// Optional fields may be left out or sent as null, but an unknown member is outside the schema
// because additionalProperties is false. The \n in the expected text sits in a raw string: it is
// the two-character JSON escape, not a line break.
TEST(VectorDescriptions, EnrollBodyAdmitsNullEverywhereButHostname) {
  EXPECT_EQ(core::to_json_text(openapi::to_json(Schema(vector_enroll_request_schema()))),
            R"({"type":"object","properties":{"hostname":{"type":"string"},)"
            R"("instance_id":{"type":["string","null"],"description":"Optional; re-enrollment )"
            R"(of an existing instance."},"os":{"type":["string","null"],"description":)"
            R"("Operating system, including `linux` and `windows`."},)"
            R"("arch":{"type":["string","null"]},"vector_version":{"type":["string","null"]},)"
            R"("ca_file":{"type":["string","null"],"description":"A CA file on the host for )"
            R"(the agent listener's certificate, written\ninto the bootstrap."}},)"
            R"("required":["hostname"],"additionalProperties":false})");
}

}  // namespace
}  // namespace td::api::agent::vector
