// The Alloy endpoints as the API description shows them.

#include "td-api/agent/alloy/describe.hpp"

#include <gtest/gtest.h>

#include "td-api/agent/alloy/frame.hpp"
#include "td-api/agent/alloy/routes.hpp"
#include "td-api/openapi/document.hpp"
#include "testing/openapi_references.hpp"

namespace td::api::agent::alloy {
namespace {

using namespace openapi;

// Lists the media types of an inline response in the order they are described. A reference gives
// an empty list, so comparing the result with a non-empty list also proves the answer is inline.
std::vector<std::string> media_types(const ResponseOrRef& answer) {
  std::vector<std::string> out;
  if (const auto* response = std::get_if<Response>(&answer))
    for (const auto& [type, content] : response->content) out.push_back(type);
  return out;
}

// Goes through the real route table instead of calling the describe functions directly, so it also
// covers the id, method, tag and security that registration adds.
TEST(AlloyDescriptions, OperationsAsTheRouterRegistersThem) {
  // No handler is called in this test, only the registered descriptions are read, so null is
  // enough for the second argument.
  http::Router router = agent_api_routes(alloy_routes(), nullptr);
  // The pointers refer to entries of router.routes(), so router must stay alive and unchanged
  // while the map is used.
  std::map<std::string, const http::RouteInfo*> by_id;
  for (const auto& info : router.routes())
    if (info.operation.tags == std::vector<std::string>{"agent-alloy"})
      by_id[info.operation.id.value_or("")] = &info;
  // The map counts distinct ids: the four cases below plus the heartbeat and the tap intake, which
  // have their own test. Two operations without an id would share the empty key and make the count
  // fall short.
  ASSERT_EQ(by_id.size(), 6u);

  struct Case {
    std::string id;
    std::string bearer;
    std::vector<std::string> statuses;
  };
  // The statuses are compared in iteration order and must be listed ascending. For
  // RegisterCollector the code sets 200, 401, 415 and then 400, yet the expected list is 200, 400,
  // 401, 415: the container orders by key, not by insertion.
  const std::vector<Case> cases = {
      {"alloyEnroll", "enrollmentBearer", {"201", "202", "400", "401", "403", "409"}},
      {"alloyRegisterCollector", "alloyBearer", {"200", "400", "401", "415"}},
      {"alloyGetConfig", "alloyBearer", {"200", "400", "401", "403", "415", "503"}},
      {"alloyUnregisterCollector", "alloyBearer", {"200", "400", "401", "415"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Stops the test before at(), which would throw on a missing id and hide which operation is
    // absent.
    ASSERT_TRUE(by_id.contains(c.id));
    const Operation& op = by_id.at(c.id)->operation;
    EXPECT_EQ(by_id.at(c.id)->method, "POST");
    std::vector<std::string> statuses;
    for (const auto& [status, answer] : op.responses) statuses.push_back(status);
    EXPECT_EQ(statuses, c.statuses);
    ASSERT_TRUE(op.security);
    // Two alternative ways to authenticate: the bearer credential alone, or a requirement of two
    // schemes that includes agentMtls.
    ASSERT_EQ(op.security->size(), 2u);
    EXPECT_EQ((*op.security)[0].size(), 1u);
    EXPECT_TRUE((*op.security)[0].contains(c.bearer));
    EXPECT_EQ((*op.security)[1].size(), 2u);
    EXPECT_TRUE((*op.security)[1].contains("agentMtls"));
    ASSERT_TRUE(op.request_body);
    // Splits the cases into the three service methods and enrollment, which differ in having a
    // description, in the form of the 401 and in the media types of success.
    const bool service = c.id != "alloyEnroll";
    EXPECT_EQ(op.description.has_value(), service);
    // Null when the 401 is described inline, which is the expected result for the service methods.
    const auto* unauthorized = std::get_if<Reference>(&op.responses.at("401"));
    if (service) {
      // The service answers its refusals in its own JSON form.
      EXPECT_EQ(unauthorized, nullptr);
      EXPECT_EQ(media_types(op.responses.at("401")), std::vector<std::string>{"application/json"});
      EXPECT_EQ(media_types(op.responses.at("200")), std::vector<std::string>{"application/proto"});
    } else {
      ASSERT_NE(unauthorized, nullptr);
      EXPECT_EQ(unauthorized->ref, "#/components/responses/Unauthorized");
      for (const char* status : {"201", "202"})
        EXPECT_EQ(media_types(op.responses.at(status)),
                  (std::vector<std::string>{"application/json", "text/plain"}));
    }
  }

  // Every schema the four operations name is registered by them.
  Document document = build_openapi_document(router.routes());
  // Only references containing one of these names fail the test; others that do not resolve are
  // ignored here. Matching is by substring, so Alloy covers both AlloyEnrollRequest and
  // AlloyEnrollResponse.
  for (const auto& ref : td::testing::unresolved_references(document))
    for (const char* name : {"Alloy", "Binary", "ConnectError"})
      EXPECT_EQ(ref.find(name), std::string::npos) << ref;
}

TEST(AlloyDescriptions, HeartbeatAndTapIntake) {
  http::Router router = agent_api_routes(alloy_routes(), nullptr);
  const http::RouteInfo* heartbeat = nullptr;
  const http::RouteInfo* tap = nullptr;
  // An id that is not registered leaves its pointer null, and the assertions below end the test
  // before it is followed.
  for (const auto& info : router.routes()) {
    if (info.operation.id == "alloyHeartbeat") heartbeat = &info;
    if (info.operation.id == "alloyTapRecords") tap = &info;
  }
  ASSERT_NE(heartbeat, nullptr);
  ASSERT_NE(tap, nullptr);

  const Operation& beat = heartbeat->operation;
  EXPECT_EQ(heartbeat->method, "POST");
  EXPECT_EQ(beat.tags, std::vector<std::string>{"agent-alloy"});
  // The texts are compared word for word, so an edit to the description in describe.cpp has to be
  // repeated here.
  EXPECT_EQ(beat.description,
            "Prometheus remote write v1 (snappy, protobuf) of the module-owned heartbeat "
            "pipeline: Alloy's build info, the health of the rendered components and the "
            "remotecfg load state (agents/alloy.md §7).");
  EXPECT_TRUE(beat.parameters.empty());
  ASSERT_TRUE(beat.request_body);
  EXPECT_TRUE(beat.request_body->required);
  // Must be an assertion, since the next line reads the first element and an empty map has none.
  ASSERT_EQ(beat.request_body->content.size(), 1u);
  EXPECT_EQ(beat.request_body->content.begin()->first, "application/x-protobuf");
  std::vector<std::string> statuses;
  for (const auto& [status, answer] : beat.responses) statuses.push_back(status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"204", "400", "401", "503"}));
  // std::get throws if the answer is a reference, so this also requires the 204 to be inline; the
  // 401 below is required to be a reference in the same way.
  const auto& accepted = std::get<Response>(beat.responses.at("204"));
  EXPECT_EQ(accepted.description, "Accepted.");
  EXPECT_TRUE(accepted.content.empty());
  const auto& invalid = std::get<Response>(beat.responses.at("400"));
  EXPECT_EQ(invalid.description,
            "Not a remote write request (`heartbeat.invalid`); the writer drops it.");
  EXPECT_EQ(media_types(beat.responses.at("400")),
            std::vector<std::string>{"application/problem+json"});
  EXPECT_EQ(std::get<Reference>(beat.responses.at("401")).ref,
            "#/components/responses/Unauthorized");
  const auto& overloaded = std::get<Response>(beat.responses.at("503"));
  EXPECT_EQ(overloaded.description, "Overloaded. The writer retries with backoff.");
  // A retry needs only the header, so the 503 must describe Retry-After and no body.
  EXPECT_TRUE(overloaded.content.empty());
  EXPECT_TRUE(overloaded.headers.contains("Retry-After"));
  ASSERT_TRUE(beat.security);
  ASSERT_EQ(beat.security->size(), 2u);
  EXPECT_TRUE((*beat.security)[0].contains("alloyBearer"));
  EXPECT_TRUE((*beat.security)[1].contains("agentMtls"));

  const Operation& records = tap->operation;
  // Guards the indexing below, where the position as well as the name of each parameter is
  // checked.
  ASSERT_EQ(records.parameters.size(), 2u);
  EXPECT_EQ(records.parameters[0].name, "session");
  EXPECT_EQ(records.parameters[1].name, "signal");
  EXPECT_EQ(records.parameters[1].description, "`metrics`, `logs` or `traces`.");
  EXPECT_EQ(records.description,
            "OTLP/HTTP JSON of the tap branch served with the config (agents/alloy.md §12): data "
            "points, log records and spans, each stamped with `taldrin_tap`, the index of its tap "
            "point. Redacted again with the tap's keys and stored within its limits "
            "(`max_events`, 4 MiB) while it runs. Every authenticated request is answered 200 "
            "with an empty OTLP response.");
  // OpenAPI allows no optional path parameters, so each one must be marked required.
  for (const auto& parameter : records.parameters) EXPECT_TRUE(parameter.required);
  EXPECT_EQ(media_types(records.responses.at("200")), std::vector<std::string>{"application/json"});
  EXPECT_EQ(std::get<Reference>(records.responses.at("401")).ref,
            "#/components/responses/Unauthorized");

  Document document = build_openapi_document(router.routes());
  // Binary is named by the heartbeat's body and Problem by its 400 answer; both must be found
  // among the registered components.
  for (const auto& ref : td::testing::unresolved_references(document))
    for (const char* name : {"Binary", "Problem"})
      EXPECT_EQ(ref.find(name), std::string::npos) << ref;
}

// The description of `code` names every code the error frame writes.
TEST(AlloyDescriptions, ConnectErrorCodeNamesEveryCodeTheFrameWrites) {
  const ObjectSchema schema = describe_connect_error_schema();
  // A missing description becomes an empty text, in which no code is found, so every status below
  // would report a failure.
  const std::string text = schema.properties.find("code")->object()->description.value_or("");
  // Covers the whole 4xx and 5xx range, not just the statuses in use. The backquotes are part of
  // the search: unavailable must appear as a quoted code of its own, not merely as a word in the
  // prose.
  for (std::uint16_t status = 400; status < 600; ++status) {
    const std::string code = "`" + std::string(connect_code_for_status(status)) + "`";
    EXPECT_NE(text.find(code), std::string::npos) << status << " " << code;
  }
}

}  // namespace
}  // namespace td::api::agent::alloy
