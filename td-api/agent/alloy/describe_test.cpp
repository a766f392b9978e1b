// The Alloy endpoints as the API description shows them.

#include "td-api/agent/alloy/describe.hpp"

#include <gtest/gtest.h>

#include "td-api/agent/routes.hpp"
#include "td-api/openapi/document.hpp"

namespace td::api::agent::alloy {
namespace {

using namespace openapi;

std::vector<std::string> media_types(const ResponseOrRef& answer) {
  std::vector<std::string> out;
  if (const auto* response = std::get_if<Response>(&answer))
    for (const auto& [type, content] : response->content) out.push_back(type);
  return out;
}

TEST(AlloyDescriptions, OperationsAsTheRouterRegistersThem) {
  http::Router router = agent_api_routes(nullptr);
  std::map<std::string, const http::RouteInfo*> by_id;
  for (const auto& info : router.routes())
    if (info.operation.tags == std::vector<std::string>{"agent-alloy"})
      by_id[info.operation.id.value_or("")] = &info;
  ASSERT_EQ(by_id.size(), 4u);

  struct Case {
    std::string id;
    std::string bearer;
    std::vector<std::string> statuses;
  };
  const std::vector<Case> cases = {
      {"alloyEnroll", "enrollmentBearer", {"201", "202", "400", "401", "403", "409"}},
      {"alloyRegisterCollector", "alloyBearer", {"200", "400", "401", "415"}},
      {"alloyGetConfig", "alloyBearer", {"200", "400", "401", "403", "415", "503"}},
      {"alloyUnregisterCollector", "alloyBearer", {"200", "400", "401", "415"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(by_id.contains(c.id));
    const Operation& op = by_id.at(c.id)->operation;
    EXPECT_EQ(by_id.at(c.id)->method, "POST");
    std::vector<std::string> statuses;
    for (const auto& [status, answer] : op.responses) statuses.push_back(status);
    EXPECT_EQ(statuses, c.statuses);
    ASSERT_TRUE(op.security);
    ASSERT_EQ(op.security->size(), 2u);
    EXPECT_EQ((*op.security)[0].size(), 1u);
    EXPECT_TRUE((*op.security)[0].contains(c.bearer));
    EXPECT_EQ((*op.security)[1].size(), 2u);
    EXPECT_TRUE((*op.security)[1].contains("agentMtls"));
    ASSERT_TRUE(op.request_body);
    const bool service = c.id != "alloyEnroll";
    EXPECT_EQ(op.description.has_value(), service);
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
  for (const auto& ref : document.unresolved_references())
    for (const char* name : {"Alloy", "Binary", "ConnectError"})
      EXPECT_EQ(ref.find(name), std::string::npos) << ref;
}

}  // namespace
}  // namespace td::api::agent::alloy
