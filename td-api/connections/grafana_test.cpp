#include "td-api/connections/grafana.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace td::api::connections {
namespace {

constexpr std::string_view RULES = "api/convert/prometheus/config/v1/rules";

// The folder title and a group name are one segment each, whatever they
// hold: a folder "." must not list every folder, nor ".." delete a group
// one level up, and a "/" stays inside its segment.
TEST(GrafanaRequestUrl, TheFolderAndTheGroupAreOneSegmentEach) {
  const auto base = boost::urls::url("https://grafana.example/sub/");
  struct Case {
    std::string_view folder;
    std::string listing;  // the folder's rules
    std::string removal;  // its group "taldrin:old"
  };
  const std::string rules = "https://grafana.example/sub/api/convert/prometheus/config/v1/rules/";
  const Case cases[] = {
      {"Taldrin", rules + "Taldrin", rules + "Taldrin/taldrin:old"},
      {".", rules + "%2E", rules + "%2E/taldrin:old"},
      {"..", rules + "%2E%2E", rules + "%2E%2E/taldrin:old"},
      {"a/b", rules + "a%2Fb", rules + "a%2Fb/taldrin:old"},
      {"Alerts and rules", rules + "Alerts%20and%20rules",
       rules + "Alerts%20and%20rules/taldrin:old"},
  };
  const std::vector<std::string_view> pieces{RULES};
  for (const auto& c : cases) {
    const std::vector<std::string_view> folder{c.folder};
    EXPECT_EQ(grafana_request_url(base, pieces, folder).buffer(), c.listing) << c.folder;
    const std::vector<std::string_view> group{c.folder, "taldrin:old"};
    EXPECT_EQ(grafana_request_url(base, pieces, group).buffer(), c.removal) << c.folder;
  }
  // A group name of "." or ".." or with a "/" stays one segment too.
  const std::vector<std::string_view> odd_groups[] = {{"Taldrin", ".."}, {"Taldrin", "x/y"}};
  EXPECT_EQ(grafana_request_url(base, pieces, odd_groups[0]).buffer(), rules + "Taldrin/%2E%2E");
  EXPECT_EQ(grafana_request_url(base, pieces, odd_groups[1]).buffer(), rules + "Taldrin/x%2Fy");
  // Without a trailing slash on the base, and for the health probe.
  const std::vector<std::string_view> health{"api", "health"};
  EXPECT_EQ(grafana_request_url(boost::urls::url("https://grafana.example"), health, {}).buffer(),
            "https://grafana.example/api/health");
}

}  // namespace
}  // namespace td::api::connections
