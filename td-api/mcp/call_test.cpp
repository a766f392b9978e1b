// The spec file tools' use of the API's answers, over a scripted transport.

#include "td-api/mcp/call.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/fake_api_transport.hpp"

namespace td::api::mcp {
namespace {

namespace json = boost::json;

// The diagnostics of the written change set are listed; one that does not
// read as a diagnostic fails the tool with the answer it came in.
TEST(McpSpecWrite, TheAnswersDiagnosticsAreListedOrFailTheCall) {
  const json::value arguments = {
      {"files", json::array{json::object{{"path", "layers/a.toml"}, {"content", "a = 1\n"}}}}};
  struct Case {
    std::string name;
    std::string diagnostics;
    std::string text;   // of the result, when the call ends well
    std::string error;  // when it fails
  };
  const std::string unread = "the answer to POST /api/v1/change-sets could not be read: ";
  const std::vector<Case> cases = {
      {"none", "[]", "CS-7: 1 file(s) written, no diagnostics", ""},
      {"one",
       R"([{"level":"spec","severity":"warning","code":"w","message":"careful","file":"layers/a.toml"}])",
       "CS-7: 1 file(s) written\n  warning [spec] layers/a.toml: careful (w)", ""},
      {"a key given twice",
       R"([{"level":"spec","severity":"error","code":"a","code":"b","message":"m"}])", "",
       unread + "duplicate field `code` at line 1 column 79"},
      {"no code", R"([{"level":"spec","severity":"error","message":"m"}])", "",
       unread + "diagnostics[0]: missing field `code`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    td::testing::FakeApiTransport api;
    api.answer(201, R"({"number":7,"diagnostics":)" + c.diagnostics + "}",
               {{"content-type", "application/json"}});
    auto result = spec_write_tool(api, arguments);
    ASSERT_EQ(api.requests.size(), 1u);
    EXPECT_EQ(api.requests[0].path, "/api/v1/change-sets");
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->at("isError"), false);
    EXPECT_EQ(std::string(result->at("content").at(0).at("text").as_string()), c.text);
  }
}

}  // namespace
}  // namespace td::api::mcp
