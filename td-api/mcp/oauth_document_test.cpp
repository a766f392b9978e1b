// The MCP consent and grant records as the API description shows them.

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "td-api/mcp/oauth.hpp"
#include "td-api/mgmt/agents/routes.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "testing/object_form.hpp"

namespace td::api::mcp {
namespace {

namespace json = boost::json;

std::string at(const json::value& document, std::string_view pointer) {
  boost::system::error_code ec;
  const auto* found = document.find_pointer(pointer, ec);
  return found != nullptr ? core::to_json_text(*found) : "<absent>";
}

// The roles a grant holds are a list, left out for all of the user's; those
// a client is approved with a list or null; the text on the property itself; the approval's body may be left out, as its reader takes an empty
// body for no choice of roles.
TEST(McpDocument, RoleListsAreArraysOrNullAndTheApprovalMayBeEmpty) {
  const auto document =
      openapi::to_json(openapi::build_openapi_document(mcp_oauth_routes(nullptr).routes()));
  EXPECT_EQ(at(document, "/components/schemas/McpGrant/properties/roles"),
            R"({"type":"array","items":{"$ref":"#/components/schemas/Role"},)"
            R"("description":"The roles the user gave the client; absent: all of theirs."})");
  // The approval is a record: its object, beside which its array form is declared.
  const auto& approval =
      td::testing::object_form(document.at_pointer("/components/schemas/McpApproval"));
  ASSERT_TRUE(approval.contains("properties"));
  EXPECT_EQ(at(json::value(approval), "/properties/roles"),
            R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/Role"},)"
            R"("description":"The roles the client acts with, at most the user's; absent: all )"
            R"(of\ntheirs."})");
  // A body that is not required leaves `required` out.
  EXPECT_EQ(at(document, "/paths/~1api~1v1~1mcp~1requests~1{id}~1approve/post/requestBody/required"),
            "<absent>");
  // A form body is read as a form: it is required.
  EXPECT_EQ(at(document, "/paths/~1oauth~1token/post/requestBody/required"), "true");
}

// An agent's approval takes an empty body as no choice at all.
TEST(McpDocument, AnAgentsApprovalMayComeWithoutABody) {
  const auto document = openapi::to_json(
      openapi::build_openapi_document(mgmt::agents::register_agent_routes(nullptr).routes()));
  EXPECT_EQ(at(document, "/paths/~1api~1v1~1agents~1{id}~1approve/post/requestBody/required"),
            "<absent>");
}

}  // namespace
}  // namespace td::api::mcp
