#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/json_write.hpp"
#include "td-spec/objects/json_form.hpp"
#include "td-spec/parse.hpp"

namespace td::spec {
namespace {

boost::json::value toml(std::string_view text) {
  auto value = parse_spec_toml(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : boost::json::value();
}

std::string text(const boost::json::object& o) { return core::to_json_text(o); }

LayerSpec layer(std::string_view source) {
  auto read = read_layer_spec(toml(source));
  EXPECT_TRUE(read.has_value()) << read.error().message;
  return read ? *read : LayerSpec{};
}

TEST(LayerJson, MinimalLayerWritesThreeMembers) {
  EXPECT_EQ(text(layer_spec_to_json(layer("precedence = -5\nagentKind = \"vector\"\nselector = {}\n"))),
            R"({"precedence":-5,"agentKind":"vector","selector":{}})");
}

TEST(LayerJson, UseDefaultsOnlyWhenOneMapHasAMember) {
  auto empty = layer("precedence = 1\nagentKind = \"vector\"\nselector = {}\nuseDefaults = { tags = {}, alertLabels = {} }");
  EXPECT_FALSE(layer_spec_to_json(empty).contains("useDefaults"));
  auto one = layer("precedence = 1\nagentKind = \"vector\"\nselector = {}\nuseDefaults = { alertLabels = { team = \"a\" } }");
  EXPECT_EQ(core::to_json_text(layer_spec_to_json(one).at("useDefaults")), R"({"alertLabels":{"team":"a"}})");
}

TEST(LayerJson, EveryMemberInOrderAndReadsBackEqual) {
  auto full = layer(R"(
precedence = 7
agentKind = "elastic-agent"
agentVersions = ">= 8.1"
routes = ["z", "a"]
upgradeTo = "9.5.6"
selector = { matchLabels = { env = "prod" } }
tags = { b = "2", a = "1" }
tagsFromLabels = { zone = "topology.zone" }
useDefaults = { tags = { owner = "obs" } }
[uses.web]
template = "nginx"
with = { port = 8080 }
notes = "n"
[instances.b]
options = { z = 1, a = { y = true } }
merge = { "a.\"x.y\"" = "append", "a.b" = "append" }
raw = "r"
notes = "n"
[instances.a]
[instances.c]
ensure = "absent"
)");
  auto written = layer_spec_to_json(full);
  EXPECT_EQ(text(written),
            R"({"precedence":7,"agentKind":"elastic-agent","agentVersions":">= 8.1","routes":["z","a"],)"
            R"("selector":{"matchLabels":{"env":"prod"}},"tags":{"a":"1","b":"2"},)"
            R"("tagsFromLabels":{"zone":"topology.zone"},"upgradeTo":"9.5.6",)"
            R"("useDefaults":{"tags":{"owner":"obs"}},)"
            R"("uses":{"web":{"template":"nginx","with":{"port":8080},"notes":"n"}},)"
            R"("instances":{"a":{},"b":{"options":{"a":{"y":true},"z":1},)"
            R"("merge":{"a.\"x.y\"":"append","a.b":"append"},"raw":"r","notes":"n"},)"
            R"("c":{"ensure":"absent"}}})");
  auto again = read_layer_spec(written);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, full);
}

TEST(RouteJson, TeamsOnlyWhenThereAreSome) {
  auto route = read_route_spec(toml("agentKind = \"alloy\"\nusableBy = { teams = [] }\n[output]\nplugin = \"x\"\n"));
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(text(route_spec_to_json(*route)), R"({"agentKind":"alloy","output":{"plugin":"x"}})");
  route = read_route_spec(toml("agentKind = \"alloy\"\nusableBy = { teams = [\"b\", \"a\"] }\noutput = {}\n"));
  ASSERT_TRUE(route.has_value());
  auto written = route_spec_to_json(*route);
  EXPECT_EQ(text(written), R"({"agentKind":"alloy","usableBy":{"teams":["b","a"]},"output":{}})");
  EXPECT_EQ(*read_route_spec(written), *route);
}

}  // namespace
}  // namespace td::spec
