/*
 * Pins the readers used to compare rule groups with Grafana's copy, and the retry delays of git
 * and Grafana connections. The JSON inputs are literals parsed on the spot, so no server or store
 * is involved. The delay test calls functions declared in the git and Grafana headers rather than
 * in the rules header.
 */
#include "td-api/connections/grafana_rules.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-api/connections/git.hpp"
#include "td-api/connections/grafana.hpp"

namespace td::api::connections {
namespace {

// The argument is JSON text, so a duration string carries its own quotes inside the literal, while
// a bare 60 arrives as a number and is refused.
std::optional<std::uint64_t> seconds(std::string_view json) {
  return prometheus_duration_seconds(boost::json::parse(json));
}

TEST(GrafanaRules, PrometheusDurations) {
  // An empty optional means "no duration" and differs from 0, which "1500ms" gives. Leading zeros
  // are accepted, a sign is not, and units are case-sensitive, so "1M" is refused.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"("1h30m")", 5400},  {R"("90s")", 90},       {R"("1w")", 604800},
      {R"("1y")", 31536000}, {R"("01m")", 60},       {R"("1500ms")", 0},
      {R"("2m500ms")", 120}, {R"("1.5h")", {}},      {R"("5")", {}},
      {R"("m")", {}},        {R"("1M")", {}},        {R"("+1m")", {}},
      {R"("1 m")", {}},      {R"("")", {}},          {"60", {}},
      {R"("99999999999999999999s")", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(seconds(text), want) << text;
}

TEST(GrafanaRules, VersionPieces) {
  using V = std::vector<std::optional<std::uint64_t>>;
  EXPECT_EQ(parse_version_numbers("12.2.0"), (V{12, 2, 0}));
  // "security" keeps its place as an empty entry, and "01" reads as 1.
  EXPECT_EQ(parse_version_numbers("11.6.1+security-01"), (V{11, 6, 1, std::nullopt, 1}));
  EXPECT_EQ(parse_version_numbers("v12.2"), (V{std::nullopt, 2}));
  EXPECT_EQ(parse_version_numbers("12"), (V{12}));
  EXPECT_EQ(parse_version_numbers(""), (V{std::nullopt}));
}

TEST(GrafanaRules, GroupsMatchGrafanasCopyByMeaning) {
  // The two groups share one rule and differ in the interval: `usage` has "1d", `tmpl` has none.
  // That shows when Grafana's interval counts.
  spec::RuleGroup usage;
  usage.name = "taldrin:usage";
  usage.interval = "1d";
  spec::Rule rule;
  rule.alert = "A";
  rule.expr = "up == 0";
  rule.for_ = "5m";
  usage.rules.push_back(rule);
  spec::RuleGroup tmpl = usage;
  tmpl.interval.reset();
  const auto matches = [](const spec::RuleGroup& ours, std::string_view theirs) {
    return rule_group_matches(ours, boost::json::parse(theirs));
  };
  EXPECT_TRUE(matches(usage, R"({"interval":"24h","rules":[{"alert":"A","expr":"up == 0","for":"300s","labels":{}}]})"));
  EXPECT_FALSE(matches(usage, R"({"interval":"12h","rules":[{"alert":"A","expr":"up == 0","for":"5m"}]})"));
  EXPECT_FALSE(matches(usage, R"({"rules":[{"alert":"A","expr":"up == 0","for":"5m"}]})"));
  // Neither the interval our group does not set nor the unknown member "x" breaks the match.
  EXPECT_TRUE(matches(tmpl, R"({"interval":"1m","rules":[{"alert":"A","expr":"up == 0","for":"5m","x":1}]})"));
  EXPECT_FALSE(matches(tmpl, R"({"rules":[{"alert":"A","expr":"up == 1","for":"5m"}]})"));
  EXPECT_FALSE(matches(tmpl, R"({"rules":[{"alert":"A","expr":"up == 0","for":"5m","labels":{"a":"b"}}]})"));
  EXPECT_FALSE(matches(tmpl, R"({"rules":[]})"));
  EXPECT_FALSE(matches(tmpl, R"({"rules":{}})"));
  // A recording rule has no alert name and no `for`; the copy's "0s" counts as the same absence.
  spec::RuleGroup recording;
  recording.rules.push_back(spec::Rule{.record = "r", .expr = "sum(x)"});
  EXPECT_TRUE(matches(recording, R"j({"rules":[{"record":"r","expr":"sum(x)","for":"0s"}]})j"));
}

TEST(GrafanaRules, FolderGroupsAreKeyedByName) {
  // Only three entries have a string name and two of those are "b", so two keys remain and the
  // later "v" of 2 wins.
  const auto listed = boost::json::parse(
      R"([{"name":"b","v":1},{"name":7},{"rules":[]},{"name":null},"x",{"name":"a"},{"name":"b","v":2}])");
  const auto keyed = key_folder_groups(listed.as_array());
  ASSERT_EQ(keyed.size(), 2u);
  EXPECT_EQ(keyed.begin()->first, "a");
  EXPECT_EQ(keyed.at("b").at("v"), 2);
  EXPECT_TRUE(key_folder_groups(boost::json::array()).empty());
}

TEST(ConnectionRetries, WaitsDoubleAfterEachFailureUpToAnHour) {
  // The index is the number of failures. Zero and one both wait the base, then each failure
  // doubles it: six give 60 * 32 = 1920, and seven would give 3840, which is cut to 3600.
  const std::int64_t git_1m[] = {60, 60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (std::int64_t k = 0; k < 9; ++k) EXPECT_EQ(git_retry_delay_seconds("1m", k), git_1m[k]) << k;
  // A base below a minute, zero or unreadable counts as 60 seconds, so two failures wait 120.
  for (const char* base60 : {"30s", "0", "soon"}) EXPECT_EQ(git_retry_delay_seconds(base60, 2), 120);
  const std::int64_t git_10m[] = {600, 600, 1200, 2400, 3600};
  for (std::int64_t k = 0; k < 5; ++k) EXPECT_EQ(git_retry_delay_seconds("10m", k), git_10m[k]);
  const std::int64_t grafana_15m[] = {900, 900, 1800, 3600, 3600};
  for (std::int64_t k = 0; k < 5; ++k)
    EXPECT_EQ(grafana_retry_delay_seconds("15m", k), grafana_15m[k]);
  EXPECT_EQ(grafana_retry_delay_seconds("1m", 7), 3600);
  EXPECT_EQ(grafana_retry_delay_seconds("1m", 6), 1920);
  // An unreadable base falls back to 900 seconds here, not to the 60 of git connections.
  EXPECT_EQ(grafana_retry_delay_seconds("soon", 0), 900);
}

}  // namespace
}  // namespace td::api::connections
