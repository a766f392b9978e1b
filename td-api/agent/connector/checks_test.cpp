/*
 * Runs tables of boundary texts through the four name and URL checks and prints the text of a
 * failing row. Lengths sit on both sides of the limits: 63 and 64 characters for names, 512 and
 * 513 bytes for URLs.
 */
#include "td-api/agent/connector/checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace td::api::agent::connector {
namespace {

TEST(ConnectorNames, ClusterIsDotSeparatedLabelsOfAtMost63Characters) {
  // With one more character this label already breaks the limit on the whole name, which is tested
  // before labels are split.
  const std::string label63(63, 'a');
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"prod", true},
      {"eu-west.prod.example", true},
      {"a1", true},
      {label63, true},
      {label63 + "a", false},                                      // one label too long
      {std::string(31, 'a') + "." + std::string(31, 'b'), true},   // 63 in all
      {std::string(32, 'a') + "." + std::string(31, 'b'), false},  // 64 in all
      {"Prod", false},
      {"prod..eu", false},
      {".prod", false},
      {"prod.", false},
      {"-prod", false},
      {"prod-.eu", false},
      {"prod_eu", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cluster_name(c.text), c.ok) << c.text;
}

// Both checks run on every row, since a label must not pass as a workload, nor the reverse. The
// 63-character limit counts only what follows `StatefulSet/`.
TEST(ConnectorNames, LabelsAndWorkloadsRefuseWhatKubernetesWouldRefuse) {
  const struct {
    std::string text;
    bool label;
    bool workload;
  } cases[] = {
      {"vector-0", true, false},
      {"StatefulSet/vector", false, true},
      {"StatefulSet/", false, false},
      {"statefulset/vector", false, false},
      {"Deployment/vector", false, false},
      {"StatefulSet/Vector", false, false},
      {"StatefulSet/vector-", false, false},
      {"StatefulSet/" + std::string(64, 'v'), false, false},
      {"team.a", false, false},
      {"", false, false},
      {std::string(63, '0'), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dns_label(c.text), c.label) << c.text;
    EXPECT_EQ(is_stateful_set_workload(c.text), c.workload) << c.text;
  }
}

TEST(ConnectorNames, LocalUrlNeedsALowerCaseHttpSchemeAndAtMost512Bytes) {
  // This is 21 characters long, so 491 fill characters reach the permitted 512 and 492 make 513.
  const std::string base = "http://c.td.svc:8443/";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"http://", true},
      {"https://connector.td.svc:8443", true},
      {base + std::string(512 - base.size(), 'x'), true},
      {base + std::string(513 - base.size(), 'x'), false},
      {"HTTP://connector", false},
      {"ftp://connector", false},
      {"connector:8443", false},
      {"", false},
  };
  // Cutting the text to 40 characters keeps the message for a failing long URL readable.
  for (const auto& c : cases) EXPECT_EQ(is_local_url(c.text), c.ok) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace td::api::agent::connector
