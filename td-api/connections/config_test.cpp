#include "td-api/connections/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-core/json_write.hpp"
#include "testing/api_records.hpp"

namespace td::api::connections {
namespace {

using testing::json_value;

std::string written(const td::Result<boost::json::value, ApiError>& r) {
  if (!r) return "error: " + r.error().detail.value_or("");
  return core::to_json_text(*r);
}

TEST(NormalizeConnectionConfig, DefaultsBecomeExplicit) {
  EXPECT_EQ(written(normalize_git_config(json_value(R"({"url":"https://git.example/r.git"})"))),
            R"({"url":"https://git.example/r.git","branch":"main","username":"git","path":"",)"
            R"("interval":"1m"})");
  EXPECT_EQ(written(normalize_git_config(json_value(
                R"({"ca_pem":"PEM","path":"ops","url":"https://g/r"})"))),
            R"({"url":"https://g/r","branch":"main","username":"git","path":"ops",)"
            R"("interval":"1m","ca_pem":"PEM"})");
  EXPECT_EQ(written(normalize_grafana_config(
                json_value(R"({"url":"https://grafana.example/","datasource":"prom1"})"))),
            R"({"url":"https://grafana.example/","datasource":"prom1","folder":"Taldrin",)"
            R"("interval":"15m"})");
  EXPECT_EQ(written(normalize_infoblox_config(json_value(
                R"({"url":"https://gm.example/wapi/v2.12/","username":"api","ca_pem":null})"))),
            R"({"url":"https://gm.example/wapi/v2.12/","username":"api","interval":"15m",)"
            R"("page_size":1000,"grants":[]})");
  EXPECT_EQ(written(normalize_infoblox_config(
                json_value(R"({"grants":[{"networks":["10.0.0.0/8"],"team":"ops"}],)"
                           R"("page_size":50,"username":"api","url":"https://gm/wapi/v2"})"))),
            R"({"url":"https://gm/wapi/v2","username":"api","interval":"15m","page_size":50,)"
            R"("grants":[{"team":"ops","network_views":[],"networks":["10.0.0.0/8"],)"
            R"("names":[]}]})");
}

TEST(NormalizeConnectionConfig, RefusalsAnswer422WithTheReadersMessage) {
  struct Case {
    td::Result<boost::json::value, ApiError> result;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {normalize_git_config(json_value(R"({"branch":"dev"})")), "git config: missing field `url`"},
      {normalize_git_config(json_value(R"({"url":7})")),
       "git config: invalid type: integer `7`, expected a string"},
      {normalize_git_config(json_value(R"("https://g/r")")),
       "git config: invalid type: string \"https://g/r\", expected struct GitConfig"},
      {normalize_grafana_config(json_value(R"({"url":"https://g/"})")),
       "grafana config: missing field `datasource`"},
      {normalize_infoblox_config(json_value(R"({"url":"https://gm/wapi/v2"})")),
       "missing field `username`"},
      {normalize_infoblox_config(json_value(R"({"url":"u","username":"a","page_size":-1})")),
       "invalid value: integer `-1`, expected u32"},
      {normalize_infoblox_config(json_value(R"({"url":"u","username":"a","grants":[{}]})")),
       "missing field `team`"},
      {normalize_infoblox_config(json_value(
           R"({"url":"u","username":"a","grants":[{"team":"ops","networkViews":[]}]})")),
       "unknown field `networkViews`, expected one of `team`, `network_views`, `networks`, "
       "`names`"},
      {normalize_infoblox_config(json_value(R"({"url":"https://gm/api","username":"a"})")),
       "url is https://<grid master>/wapi/v<version>"},
      {normalize_infoblox_config(json_value("[]")),
       "invalid length 0, expected struct InfobloxConfig with 6 elements"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.detail;
    EXPECT_EQ(c.result.error().status, 422);
    EXPECT_EQ(c.result.error().code, "connection.config");
    EXPECT_EQ(c.result.error().detail, c.detail);
    EXPECT_TRUE(c.result.error().diagnostics.empty());
  }
  // A key given twice in the submitted text reaches the reader once, with
  // its last value (the JSON text reader's rule).
  EXPECT_EQ(written(normalize_git_config(json_value(R"({"url":"https://a","url":"https://b"})"))),
            R"({"url":"https://b","branch":"main","username":"git","path":"","interval":"1m"})");
}

}  // namespace
}  // namespace td::api::connections
