/*
 * Runs JSON settings through the driver of their connection kind, as saving a connection would,
 * and compares what would be kept or the error given. `checked` picks the driver and calls it with
 * a default policy; `written` turns either outcome into one text. Accepted settings are compared
 * as exact JSON, so field order and filled-in defaults count too.
 */
#include "td-api/connections/driver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-core/json_write.hpp"
#include "testing/api_records.hpp"

namespace td::api::connections {
namespace {

using core::ConnectionKind;
using testing::json_value;

// What saving the settings would keep, read by the kind's own driver.
ApiResult<boost::json::value> checked(ConnectionKind kind, std::string_view config) {
  return driver_for_kind(kind).check_settings(json_value(config), SettingsPolicy{});
}

// Puts the refusal into the compared text, so an unexpected one shows its reason in the failed
// comparison.
std::string written(const td::Result<boost::json::value, ApiError>& r) {
  if (!r) return "error: " + r.error().detail.value_or("");
  return core::to_json_text(*r);
}

// The output follows the order of the record, whatever the order of the input. An optional key
// that is absent, or null like `ca_pem` in the first Infoblox case, is left out instead of being
// written as null.
TEST(ConnectionSettingsChecked, DefaultsBecomeExplicit) {
  EXPECT_EQ(written(checked(ConnectionKind::git, R"({"url":"https://git.example/r.git"})")),
            R"({"url":"https://git.example/r.git","branch":"main","username":"git","path":"",)"
            R"("interval":"1m"})");
  EXPECT_EQ(
      written(checked(ConnectionKind::git, R"({"ca_pem":"PEM","path":"ops","url":"https://g/r"})")),
      R"({"url":"https://g/r","branch":"main","username":"git","path":"ops",)"
      R"("interval":"1m","ca_pem":"PEM"})");
  EXPECT_EQ(written(checked(ConnectionKind::grafana,
                            R"({"url":"https://grafana.example/","datasource":"prom1"})")),
            R"({"url":"https://grafana.example/","datasource":"prom1","folder":"Taldrin",)"
            R"("interval":"15m"})");
  EXPECT_EQ(written(checked(
                ConnectionKind::infoblox,
                R"({"url":"https://gm.example/wapi/v2.12/","username":"api","ca_pem":null})")),
            R"({"url":"https://gm.example/wapi/v2.12/","username":"api","interval":"15m",)"
            R"("page_size":1000,"grants":[]})");
  // Defaults are filled in inside nested records too: the grant gains empty `network_views` and
  // `names`.
  EXPECT_EQ(written(checked(ConnectionKind::infoblox,
                            R"({"grants":[{"networks":["10.0.0.0/8"],"team":"ops"}],)"
                            R"("page_size":50,"username":"api","url":"https://gm/wapi/v2"})")),
            R"({"url":"https://gm/wapi/v2","username":"api","interval":"15m","page_size":50,)"
            R"("grants":[{"team":"ops","network_views":[],"networks":["10.0.0.0/8"],)"
            R"("names":[]}]})");
}

TEST(ConnectionSettingsChecked, RefusalsAnswer422WithTheReadersMessage) {
  struct Case {
    td::Result<boost::json::value, ApiError> result;
    std::string detail;
  };
  // The checks run while this list is built. Git and Grafana messages start with the kind,
  // Infoblox messages do not. The Infoblox rows with the URL `u` are refused for another field,
  // because the form of the URL is checked only once the whole record has been read. An empty
  // array fails by its length, not its type, since a record may also be given as an array by
  // position.
  const std::vector<Case> cases = {
      {checked(ConnectionKind::git, R"({"branch":"dev"})"), "git config: missing field `url`"},
      {checked(ConnectionKind::git, R"({"url":7})"),
       "git config: invalid type: integer `7`, expected a string"},
      {checked(ConnectionKind::git, R"("https://g/r")"),
       "git config: invalid type: string \"https://g/r\", expected struct GitConfig"},
      {checked(ConnectionKind::grafana, R"({"url":"https://g/"})"),
       "grafana config: missing field `datasource`"},
      {checked(ConnectionKind::infoblox, R"({"url":"https://gm/wapi/v2"})"),
       "missing field `username`"},
      {checked(ConnectionKind::infoblox, R"({"url":"u","username":"a","page_size":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {checked(ConnectionKind::infoblox, R"({"url":"u","username":"a","grants":[{}]})"),
       "missing field `team`"},
      {checked(ConnectionKind::infoblox,
               R"({"url":"u","username":"a","grants":[{"team":"ops","networkViews":[]}]})"),
       "unknown field `networkViews`, expected one of `team`, `network_views`, `networks`, "
       "`names`"},
      {checked(ConnectionKind::infoblox, R"({"url":"https://gm/api","username":"a"})"),
       "url is https://<grid master>/wapi/v<version>"},
      {checked(ConnectionKind::infoblox, "[]"),
       "invalid length 0, expected struct InfobloxConfig with 6 elements"},
  };
  for (const auto& c : cases) {
    // Has to stop the test on an accepted case, because the lines below use `error()`, which is
    // undefined when the result holds a value.
    ASSERT_FALSE(c.result.has_value()) << c.detail;
    EXPECT_EQ(c.result.error().status, 422);
    EXPECT_EQ(c.result.error().code, "connection.config");
    EXPECT_EQ(c.result.error().detail, c.detail);
    EXPECT_TRUE(c.result.error().diagnostics.empty());
  }
}

}  // namespace
}  // namespace td::api::connections
