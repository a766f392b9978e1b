/*
 * Checks the `grafana_cloud` section: its defaults, both keys as given, and the refusal of an
 * unknown key.
 */
#include "td-api/config/grafana_cloud.hpp"

#include <gtest/gtest.h>

#include "testing/api_config.hpp"

namespace td::api {
namespace {

using td::testing::read_config_text;
using td::testing::refusal;

TEST(GrafanaCloudSection, DefaultsAndSettings) {
  auto absent = read_config_text("");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->grafana_cloud.api_url, "https://grafana.com");
  EXPECT_FALSE(absent->grafana_cloud.ca_file);

  auto given = read_config_text(
      "[grafana_cloud]\napi_url = \"https://127.0.0.1:8443\"\nca_file = \"/etc/cloud-ca.pem\"\n");
  // An API URL with an IP address and a port is taken as written.
  ASSERT_TRUE(given);
  EXPECT_EQ(given->grafana_cloud.api_url, "https://127.0.0.1:8443");
  EXPECT_EQ(given->grafana_cloud.ca_file, std::filesystem::path("/etc/cloud-ca.pem"));

  // Only part of the message is compared, so the list of expected names may change without
  // breaking this test.
  EXPECT_NE(refusal("[grafana_cloud]\nurl = \"https://x\"\n").find("unknown field `url`"),
            std::string::npos);
}

}  // namespace
}  // namespace td::api
