#include "td-core/api/live_views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/api_records.hpp"

namespace td::api {
namespace {

TEST(LiveViewRecords, LiveViewRequest) {
  struct Case {
    std::string_view body;
    std::string outcome;
  };
  const std::string unknown_target =
      "refused: unknown field `target`, expected one of `runner`, `case`, `session`, `monitor`";
  const Case cases[] = {
      {R"({"session":"0190a5e0-1234-7abc-8def-0123456789ab"})",
       R"({"runner":null,"case":null,"session":"0190a5e0-1234-7abc-8def-0123456789ab",)"
       R"("monitor":null})"},
      {R"({"runner":"host-a","monitor":"checkout"})",
       R"({"runner":"host-a","case":null,"session":null,"monitor":"checkout"})"},
      // Two targets read; the handler refuses them.
      {R"({"case":"0190a5e0-1234-7abc-8def-0123456789ab",)"
       R"("session":"0190a5e0-1234-7abc-8def-0123456789ac"})",
       R"({"runner":null,"case":"0190a5e0-1234-7abc-8def-0123456789ab",)"
       R"("session":"0190a5e0-1234-7abc-8def-0123456789ac","monitor":null})"},
      {"{}", R"({"runner":null,"case":null,"session":null,"monitor":null})"},
      {R"({"case":"x"})",
       R"(refused: case: invalid value: string "x", expected a formatted UUID string)"},
      {R"({"case":7})",
       "refused: case: invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"target":"case"})", unknown_target},
      {R"({"case_id":"0190a5e0-1234-7abc-8def-0123456789ab"})",
       "refused: unknown field `case_id`, expected one of `runner`, `case`, `session`, `monitor`"},
      {R"(["host-a",null,null])",
       "refused: invalid length 3, expected struct LiveViewRequest with 4 elements"},
      {R"(["host-a",null,null,"checkout"])",
       R"({"runner":"host-a","case":null,"session":null,"monitor":"checkout"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::read_body<LiveViewRequest>(c.body), c.outcome) << c.body;
  }
}

}  // namespace
}  // namespace td::api
