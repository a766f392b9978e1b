/*
 * Checks route reading from TOML text: which specs are accepted and what they yield, and the exact
 * message for each refused spec. The refusals also fix the order of the reader's checks, since
 * some of the specs would fail more than one of them.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "td-core/json_write.hpp"
#include "td-spec/objects/route.hpp"
#include "td-spec/parse.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::toml;

// Three accepted specs share one `route` variable: no usableBy at all, a full route, and a
// usableBy table without teams. The first and last must both yield an empty team list.
TEST(RouteSpec, ReadsAgentKindTeamsAndOutput) {
  auto route = read_route_spec(toml("agentKind = \"alloy\"\noutput = {}\n"));
  ASSERT_TRUE(route.has_value()) << route.error().message;
  EXPECT_EQ(route->agent_kind, core::AgentKind::alloy);
  EXPECT_TRUE(route->usable_by.teams.empty());
  EXPECT_TRUE(route->output.empty());

  route = read_route_spec(toml(R"(
agentKind = "vector"
usableBy = { teams = ["web", "db"] }
[output]
plugin = "prometheus_remote_write"
endpoint = { url = "https://m.example/api", password = { secretRef = "PROM" } }
)"));
  ASSERT_TRUE(route.has_value()) << route.error().message;
  EXPECT_EQ(route->usable_by.teams, (std::vector<std::string>{"web", "db"}));
  // The output table comes back whole, nested tables included. The expected text has endpoint
  // before plugin although the TOML lists plugin first, so the comparison depends on the key order
  // of the parsed tree.
  EXPECT_EQ(core::to_json_text(route->output),
            R"({"endpoint":{"password":{"secretRef":"PROM"},"url":"https://m.example/api"},)"
            R"("plugin":"prometheus_remote_write"})");

  // usableBy without teams names no team.
  route = read_route_spec(toml("agentKind = \"vector\"\nusableBy = {}\noutput = {}\n"));
  ASSERT_TRUE(route.has_value()) << route.error().message;
  EXPECT_TRUE(route->usable_by.teams.empty());
}

// The misspelt `outputs` case lacks an output table too, yet the unknown key is what gets
// reported. Likewise the bad second team is named by its index [1], counted from zero.
TEST(RouteSpec, Refusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"agentKind = \"vector\"", "route needs an [spec.output] table"},
      {"agentKind = \"vector\"\noutput = \"x\"", "route needs an [spec.output] table"},
      // The key check runs first.
      {"agentKind = \"vector\"\noutputs = {}", "unknown field outputs"},
      {"output = {}", "missing agentKind"},
      {"agentKind = \"taldrin-agent\"\noutput = {}",
       "agentKind taldrin-agent is configured by Test, Monitor and Usage objects"},
      {"agentKind = \"vector\"\nusableBy = { teams = [], users = [] }\noutput = {}",
       "unknown field users"},
      {"agentKind = \"vector\"\nusableBy = \"web\"\noutput = {}", "expected a table"},
      {"agentKind = \"vector\"\nusableBy = { teams = [\"a\", 7] }\noutput = {}",
       "usableBy.teams: [1]: invalid type: integer `7`, expected a string"},
      {"agentKind = \"vector\"\nusableBy = { teams = \"web\" }\noutput = {}",
       "usableBy.teams: invalid type: string \"web\", expected a sequence"},
  };
  for (const auto& [text, expected] : cases) {
    auto route = read_route_spec(toml(text));
    // The assertion ends the test before error() is called on a result that holds a route, which
    // would be undefined.
    ASSERT_FALSE(route.has_value()) << text;
    EXPECT_EQ(route.error().message, expected) << text;
  }
  // A TOML document is a table at its root, so a spec that is no table has to be built as a JSON
  // value directly.
  EXPECT_EQ(read_route_spec(boost::json::value(3)).error().message, "expected a table");
}

}  // namespace
}  // namespace td::spec
