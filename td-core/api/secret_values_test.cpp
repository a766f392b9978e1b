#include "td-core/api/secret_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/api/tenant_update.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::refusal;

TEST(WriteValueRead, ValueTakenAsSent) {
  struct Accepted {
    std::string_view body;
    std::string_view value;
    std::optional<std::string_view> comment;
  };
  const Accepted accepted[] = {
      {R"({"value":""})", "", std::nullopt},
      {R"({"value":"  s3cret \n","comment":"rotated"})", "  s3cret \n", "rotated"},
      {R"({"comment":null,"value":"v"})", "v", std::nullopt},
      {R"(["s",null])", "s", std::nullopt},
  };
  for (const auto& c : accepted) {
    auto r = core::from_json<WriteValue>(json_value(c.body));
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(r->value, c.value) << c.body;
    EXPECT_EQ(r->comment, c.comment) << c.body;
  }
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"comment":"rotated"})", "missing field `value`"},
      {R"({"value":"s","note":"n"})", "unknown field `note`, expected `value` or `comment`"},
      {R"({"value":42})", "value: invalid type: integer `42`, expected a string"},
      {R"({"value":null})", "value: invalid type: unit value, expected a string"},
      {R"(["s"])", "invalid length 1, expected struct WriteValue with 2 elements"},
  };
  for (const auto& [body, detail] : refused) EXPECT_EQ(refusal<WriteValue>(body), detail) << body;
}

TEST(TenantUpdateRead, EverythingOptionalAndLimitsAnObject) {
  auto empty = core::from_json<TenantUpdate>(json_value("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->slug || empty->display_name || empty->state || empty->limits);

  auto patch =
      core::from_json<TenantUpdate>(json_value(R"({"limits":{"agents":null,"api_rate":"10/s"}})"));
  ASSERT_TRUE(patch.has_value());
  ASSERT_TRUE(patch->limits.has_value());
  EXPECT_EQ(core::to_json_text(boost::json::value(*patch->limits)),
            R"({"agents":null,"api_rate":"10/s"})");

  // The reader takes any state text; the handler judges it.
  EXPECT_EQ(core::from_json<TenantUpdate>(json_value(R"({"state":"deleting"})"))->state,
            "deleting");
  EXPECT_FALSE(core::from_json<TenantUpdate>(json_value(R"({"limits":null})"))->limits.has_value());

  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"name":"A"})",
       "unknown field `name`, expected one of `slug`, `display_name`, `state`, `limits`"},
      {R"({"limits":[1]})", "limits: invalid type: sequence, expected a map"},
      {R"({"limits":"agents=5"})", R"(limits: invalid type: string "agents=5", expected a map)"},
      {R"({"slug":1})", "slug: invalid type: integer `1`, expected a string"},
      {R"([null,null,null])", "invalid length 3, expected struct TenantUpdate with 4 elements"},
  };
  for (const auto& [body, detail] : refused) EXPECT_EQ(refusal<TenantUpdate>(body), detail) << body;
}

}  // namespace
}  // namespace td::api
