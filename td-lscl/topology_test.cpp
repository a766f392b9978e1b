#include "td-lscl/topology.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/result_matchers.hpp"

namespace td::lscl {
namespace {

using ::td::testing::IsOk;

std::vector<std::string> edge_texts(const PipelineTopology& topology) {
  std::vector<std::string> out;
  for (const auto& e : topology.edges) out.push_back(e.source + ">" + e.target);
  return out;
}

TEST(LsTopology, InstanceKeys) {
  struct Case {
    std::string key;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"input.web", "web"},       {"filter.grok.parse", "parse"},
      {"output.es.main", "main"}, {"inputs.web", std::nullopt},
      {"input", std::nullopt},    {"input.a.b.c", std::nullopt},
      {"tap.x", std::nullopt},    {"input.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(instance_key_plugin_id(c.key), c.id) << c.key;
  EXPECT_EQ(instance_key_section("filter"), LsSectionKind::filter);
  EXPECT_EQ(instance_key_section("output.x"), LsSectionKind::output);
  EXPECT_EQ(instance_key_section("other.x"), std::nullopt);
}

TEST(LsTopology, RenderedPipeline) {
  const std::string artifact = R"(# Rendered by taldrin; do not edit.
input {
  # instance input.beats.a
  beats { id => "a" port => 5044 }
  # instance input.http.b
  http { id => "b" }
  # instance input.stdin.c
  stdin { id => "c" }
  http_poller {
    id => "taldrin_stats"
    schedule => { "every" => "1m30s" }
  }
  noid {}
}
filter {
  # instance filter.mutate.f1
  if [@metadata][taldrin][input] in ["a", "b"] and ([type] == "x") {
    mutate { id => "f1" }
    mutate { id => "ignored_second" }
  }
  # instance filter.grok.f2
  # instance filter.grok.f2
  if [@metadata][taldrin][input] == "c" {
    grok { id => "f2" }
  } else {
    drop { id => "ignored_else" }
  }
  # Branches of two clauses are not the renderer's.
  if [x] { a { id => "x1" } } else if [y] { b { id => "x2" } }
  twice { id => "t" id => "t" }
}
output {
  # instance output.es.o1
  elasticsearch { id => "o1" }
  if [@metadata][taldrin][input] == "a" and (![tags]) {
    stdout { id => "o2" }
  }
  http { id => "taldrin_heartbeat" }
}
)";
  auto topology = logstash_artifact_topology(artifact);
  ASSERT_THAT(topology, IsOk());
  std::vector<std::string> ids;
  for (const auto& c : topology->components) ids.push_back(c.id);
  EXPECT_THAT(ids, ::testing::ElementsAre("a", "b", "c", "taldrin_stats", "f1", "f2", "o1", "o2",
                                          "taldrin_heartbeat"));
  EXPECT_EQ(topology->telemetry_interval_seconds, 90u);

  const auto& f1 = topology->components[4];
  EXPECT_EQ(f1.section, "filter");
  EXPECT_EQ(f1.component_type, "mutate");
  EXPECT_EQ(f1.instance_key, "filter.mutate.f1");
  EXPECT_EQ(f1.filters, (std::vector<PipelineFilter>{{"when", {"[type] == \"x\""}}}));
  EXPECT_FALSE(f1.managed);
  const auto& stats = topology->components[3];
  EXPECT_TRUE(stats.managed);
  EXPECT_EQ(stats.instance_key, std::nullopt);
  EXPECT_EQ(topology->components[6].instance_key, "output.es.o1");
  EXPECT_EQ(topology->components[7].instance_key, std::nullopt);  // no instance line
  EXPECT_EQ(topology->components[7].filters, (std::vector<PipelineFilter>{{"when", {"![tags]"}}}));

  EXPECT_THAT(edge_texts(*topology),
              ::testing::ElementsAre("a>f1", "a>o1", "a>o2", "b>f1", "b>o1", "c>f2", "c>o1",
                                     "taldrin_stats>taldrin_heartbeat"));
}

TEST(LsTopology, RoutingConditions) {
  struct Case {
    std::string condition;
    std::vector<std::string> edges;  // from the inputs a, b and web"x
    std::vector<PipelineFilter> filters;
  };
  const Case cases[] = {
      {R"([@metadata][taldrin][input] == "web\"x")", {"web\"x>f"}, {}},
      {R"([@metadata][taldrin][input] in ["a", "b"])", {"a>f", "b>f"}, {}},
      {R"([@metadata][taldrin][input] in ["b"] and ([c] == 1))", {"b>f"}, {{"when", {"[c] == 1"}}}},
      {R"([@metadata][taldrin][input] and ([c]))", {"a>f", "b>f", "web\"x>f"}, {{"when", {"[c]"}}}},
      {R"([@metadata][taldrin][input] == "zz")", {}, {}},
      {R"([@metadata][taldrin][other] == "a")", {"a>f", "b>f", "web\"x>f"}, {}},
      {R"([type] == "a")", {"a>f", "b>f", "web\"x>f"}, {}},
  };
  for (const auto& c : cases) {
    std::string artifact =
        "input { x { id => \"a\" } y { id => \"b\" } z { id => 'web\"x' } }\n"
        "filter { if " +
        c.condition + " { f { id => \"f\" } } }\n";
    auto topology = logstash_artifact_topology(artifact);
    ASSERT_THAT(topology, IsOk()) << c.condition;
    EXPECT_EQ(edge_texts(*topology), c.edges) << c.condition;
    EXPECT_EQ(topology->components.back().filters, c.filters) << c.condition;
  }
}

TEST(LsTopology, IntervalsAndFailures) {
  struct Case {
    std::string schedule;
    std::optional<std::uint64_t> seconds;
  };
  const Case cases[] = {
      {"{ every => \"10s\" }", 10},      {"{ cron => \"x\" \"every\" => \"2m\" }", 120},
      {"{ every => \"1500ms\" }", 1},    {"{ every => \"soon\" }", std::nullopt},
      {"{ every => 10 }", std::nullopt}, {"\"10s\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto topology = logstash_artifact_topology(
        "input { http_poller { id => \"taldrin_stats\" schedule => " + c.schedule + " } }");
    ASSERT_THAT(topology, IsOk()) << c.schedule;
    EXPECT_EQ(topology->telemetry_interval_seconds, c.seconds) << c.schedule;
  }

  auto empty = logstash_artifact_topology("");
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(*empty, PipelineTopology{});

  EXPECT_EQ(logstash_artifact_topology("input { \xff }").error(), "artifact is not UTF-8");
  EXPECT_EQ(logstash_artifact_topology("input {").error(),
            "artifact does not parse: Expected one of \"#\", \"'\", \"if\", \"}\", '\"', "
            "[ \\t\\r\\n], [A-Za-z0-9_-] at line 1, column 8");
}

}  // namespace
}  // namespace td::lscl
