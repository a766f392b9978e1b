#include "td-vector/topology.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "testing/result_matchers.hpp"

namespace td::vector {
namespace {

TEST(VectorOutputs, ByTypeAndConfiguration) {
  const std::vector<std::tuple<std::string, std::string, OutputSet>> cases = {
      {"remap", "{}", {""}},
      {"remap", R"({"reroute_dropped": true})", {"", "dropped"}},
      {"remap", R"({"reroute_dropped": "true"})", {""}},
      {"route", R"({"route": {"b": "x", "a": "y"}})", {"_unmatched", "a", "b"}},
      {"route", R"({"route": {"b": "x", "a": "y"}, "reroute_unmatched": false})", {"a", "b"}},
      {"route", R"({"route": [1]})", {"_unmatched"}},
      {"exclusive_route",
       R"({"routes": [{"name": "z"}, {"name": 1}, 3, {"name": "a"}]})",
       {"_unmatched", "a", "z"}},
      {"exclusive_route", R"({"routes": {}})", {"_unmatched"}},
      {"opentelemetry", "{}", {"logs", "metrics", "traces"}},
      {"datadog_agent",
       R"({"multiple_outputs": true, "disable_traces": true})",
       {"llmobs", "logs", "metrics"}},
      {"datadog_agent", R"({"disable_traces": true})", {""}},
      {"file", "null", {""}},
  };
  for (const auto& [type, config, outputs] : cases) {
    SCOPED_TRACE(type + " " + config);
    EXPECT_EQ(vector_component_outputs(type, *core::read_json(config)), outputs);
  }
}

TEST(VectorTopology, ComponentsEdgesOutputsAndInstanceKeys) {
  const std::string artifact = R"(# Rendered by Taldrin. Do not edit; changes are made in the spec.
# instance sinks.console.out
# instance sources.file.app
# instance transforms.route.r
[sinks.out]
type = "console"
inputs = ["r.a", "app", "x*", 3]

[sinks.notype]
inputs = ["app"]

[transforms.r]
type = "route"
inputs = ["app"]
route.a = "true"

[sources.taldrin_src_app]
type = "file"

[transforms.app]
type = "remap"
inputs = ["taldrin_src_app"]

[sources.taldrin_telemetry]
type = "internal_metrics"
scrape_interval_secs = 0
)";
  auto topology = vector_artifact_topology(artifact);
  ASSERT_THAT(topology, testing::IsOk());
  EXPECT_EQ(topology->telemetry_interval_seconds, 0u);
  std::vector<std::string> seen;
  for (const auto& c : topology->components)
    seen.push_back(c.section + "/" + c.id + "/" + c.component_type + "/" +
                   c.instance_key.value_or("-") + (c.managed ? "/managed" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "sources/taldrin_src_app/file/sources.file.app",
                      "sources/taldrin_telemetry/internal_metrics/-/managed",
                      "transforms/app/remap/sources.file.app",
                      "transforms/r/route/transforms.route.r",
                      "sinks/out/console/sinks.console.out",
                  }));
  std::vector<std::string> edges;
  for (const auto& e : topology->edges)
    edges.push_back(e.source + ">" + e.target + (e.output ? ":" + *e.output : ""));
  EXPECT_EQ(edges, (std::vector<std::string>{"taldrin_src_app>app", "app>r", "r>out:a", "app>out",
                                             "x*>out"}));
  EXPECT_EQ(topology->named_outputs,
            (std::set<std::pair<std::string, std::string>>{{"r", "_unmatched"}, {"r", "a"}}));
}

TEST(VectorTopology, RefusalsAndQuietDegrades) {
  EXPECT_THAT(vector_artifact_topology("\xff"),
              testing::IsErrWith(std::string("artifact is not UTF-8")));
  EXPECT_THAT(vector_artifact_topology("[a"),
              testing::IsErrWith(std::string("artifact is not valid TOML")));
  for (std::string_view interval : {"-5", "1.5", "\"15\""}) {
    auto t = vector_artifact_topology(
        "[sources.taldrin_telemetry]\ntype = \"internal_metrics\"\nscrape_interval_secs = " +
        std::string(interval) + "\n");
    ASSERT_THAT(t, testing::IsOk());
    EXPECT_EQ(t->telemetry_interval_seconds, std::nullopt) << interval;
  }
  auto empty = vector_artifact_topology("");
  ASSERT_THAT(empty, testing::IsOk());
  EXPECT_EQ(*empty, PipelineTopology{});
}

}  // namespace
}  // namespace td::vector
