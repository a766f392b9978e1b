/*
 * Feeds small TOML texts to the topology reader and compares the components, edges, filters and
 * telemetry interval it finds. Helpers flatten the result into strings, so that an expectation
 * shows a whole graph at once. The tests go from a full example through missing stages, filter
 * forms and malformed texts to an artifact made by the real renderer. That last one ties the
 * reader to what the renderer writes.
 */
#include "td-telegraf/topology.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-telegraf/render.hpp"
#include "testing/result_matchers.hpp"

namespace td::telegraf {
namespace {

using td::testing::IsErrWith;
using ::testing::ElementsAre;

std::vector<std::string> ids(const PipelineTopology& t) {
  std::vector<std::string> out;
  for (const auto& c : t.components) out.push_back(c.id);
  return out;
}

std::vector<std::string> edges(const PipelineTopology& t) {
  std::vector<std::string> out;
  for (const auto& e : t.edges) out.push_back(e.source + " > " + e.target);
  return out;
}

// A failed read is recorded and gives an empty topology, so the calling test goes on without
// touching the value of an error.
PipelineTopology read(std::string_view text) {
  auto t = telegraf_artifact_topology(text);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return t ? *t : PipelineTopology{};
}

TEST(TelegrafTopology, WorkedExample) {
  auto t = read(R"(
[[inputs.mem]]
[[inputs.cpu]]
  alias = "cpu"
[[inputs.internal]]
  alias = "taldrin-telemetry"
  interval = "10s"
  [inputs.internal.tags]
    taldrin_telemetry = "self"
[[processors.rename]]
  order = 2
[[processors.enum]]
  order = 1
[[aggregators.minmax]]
  order = -5
[[outputs.influxdb]]
  tagpass = { host = "a", cpu = ["x", "y"], taldrin_telemetry = ["*"] }
[[outputs.http]]
  alias = "taldrin-telemetry"
  tagpass = { taldrin_telemetry = ["self"] }
)");
  // Components follow the plugin name within a section, not the text or the alias: toml++ keeps
  // table keys sorted. The telemetry input therefore stands between cpu and mem, because its
  // plugin is internal.
  EXPECT_THAT(ids(t), ElementsAre("inputs.cpu", "inputs.taldrin-telemetry", "inputs.mem",
                                  "processors.enum", "processors.rename", "aggregators.minmax",
                                  "outputs.taldrin-telemetry", "outputs.influxdb"));
  // The processor with order 1 precedes the one with order 2, although it comes later in the text.
  // The -5 on the aggregator changes nothing, since order counts for processors only.
  EXPECT_THAT(
      edges(t),
      ElementsAre("inputs.cpu > processors.enum", "inputs.mem > processors.enum",
                  "processors.enum > processors.rename", "processors.rename > aggregators.minmax",
                  "processors.rename > outputs.influxdb", "aggregators.minmax > outputs.influxdb",
                  "inputs.taldrin-telemetry > outputs.taldrin-telemetry"));
  EXPECT_EQ(t.telemetry_interval_seconds, 10u);
  // Index 1 relies on the sorted plugin names checked above: cpu, internal, mem.
  const auto& telemetry = t.components[1];
  EXPECT_TRUE(telemetry.managed);
  EXPECT_EQ(telemetry.instance_key, std::nullopt);
  EXPECT_TRUE(telemetry.filters.empty());
  const auto& influx = t.components.back();
  EXPECT_EQ(influx.instance_key, "outputs.influxdb");
  EXPECT_EQ(influx.component_type, "influxdb");
  ASSERT_EQ(influx.filters.size(), 1u);
  EXPECT_EQ(influx.filters[0].option, "tagpass");
  // The keys come out sorted, cpu before host, and the telemetry entry is left out.
  EXPECT_THAT(influx.filters[0].patterns, ElementsAre("cpu=x|y", "host=a"));
}

TEST(TelegrafTopology, EdgesWithoutProcessorsOrInputs) {
  auto direct = read(R"(
[[inputs.a]]
[[inputs.b]]
[[aggregators.g]]
[[outputs.o]]
[[outputs.p]]
)");
  EXPECT_THAT(edges(direct), ElementsAre("inputs.a > aggregators.g", "inputs.a > outputs.o",
                                         "inputs.a > outputs.p", "inputs.b > aggregators.g",
                                         "inputs.b > outputs.o", "inputs.b > outputs.p",
                                         "aggregators.g > outputs.o", "aggregators.g > outputs.p"));
  // Without inputs the first processor has no incoming edge, but the chain and its outputs are
  // still linked. The order -1 puts y first; x and z tie at 0 and keep their sequence.
  auto no_inputs = read(R"(
[[processors.x]]
[[processors.y]]
  order = -1
[[processors.z]]
[[outputs.o]]
)");
  EXPECT_THAT(edges(no_inputs),
              ElementsAre("processors.y > processors.x", "processors.x > processors.z",
                          "processors.z > outputs.o"));
}

TEST(TelegrafTopology, FiltersAndIntervals) {
  struct Case {
    const char* text;
    std::vector<std::string> filters;  // "option: patterns"
    std::optional<std::uint64_t> interval;
  };
  // In the first row an empty list, a list of numbers, the module's own tag entry and a plain
  // number give no filter, while k = 4 keeps its key with an empty value. In the second,
  // metricpass comes last although it is written first. The interval rows show that 500ms is a
  // known interval of 0 seconds, that a missing telemetry tag makes it unknown, and that a second
  // telemetry input without an interval discards the 10 seconds of the first.
  const Case cases[] = {
      {"[[inputs.a]]\nnamepass = []\nnamedrop = [1, 2]\nfieldpass = \"f*\"\ntagdrop = { "
       "taldrin_telemetry = [\"*\"] }\ntaginclude = 3\ntagexclude = { k = 4 }",
       {"fieldpass: f*", "tagexclude: k="},
       std::nullopt},
      {"[[inputs.a]]\nmetricpass = \"x\"\nnamepass = [\"a\", 1, \"b\"]",
       {"namepass: a,b", "metricpass: x"},
       std::nullopt},
      {"[[inputs.internal]]\nalias = \"taldrin-telemetry\"\ninterval = \"1m30s\"\ntags = { "
       "taldrin_telemetry = \"self\" }",
       {},
       90},
      {"[[inputs.internal]]\nalias = \"taldrin-telemetry\"\ninterval = \"10s\"", {}, std::nullopt},
      {"[[inputs.internal]]\nalias = \"taldrin-telemetry\"\ninterval = \"500ms\"\ntags = { "
       "taldrin_telemetry = \"self\" }",
       {},
       0},
      {"[[inputs.internal]]\nalias = \"taldrin-telemetry\"\ninterval = \"10s\"\ntags = { "
       "taldrin_telemetry = \"self\" }\n[[inputs.internal]]\nalias = \"taldrin-telemetry\"",
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = read(c.text);
    std::vector<std::string> filters;
    // Only the first component is looked at; in the interval rows it is managed and so has no
    // filters.
    for (const auto& f : t.components.front().filters) {
      std::string line = f.option + ": ";
      for (std::size_t i = 0; i < f.patterns.size(); ++i) line += (i ? "," : "") + f.patterns[i];
      filters.push_back(line);
    }
    EXPECT_EQ(filters, c.filters) << c.text;
    EXPECT_EQ(t.telemetry_interval_seconds, c.interval) << c.text;
  }
}

TEST(TelegrafTopology, OddShapesAreSkippedAndBadTextsRefused) {
  EXPECT_TRUE(read("a = 1\n").components.empty());
  // A single-bracket table is not an array of plugin instances, so it gives no component.
  EXPECT_TRUE(read("[inputs.cpu]\npercpu = true\n").components.empty());
  EXPECT_TRUE(read("inputs = 3\n").components.empty());
  // Neither the element 1, which is no table, nor the numeric alias stops the read: both ids fall
  // back to the plugin name.
  auto odd = read("inputs.cpu = [1]\n[[inputs.mem]]\nalias = 7\n");
  EXPECT_THAT(ids(odd), ElementsAre("inputs.cpu", "inputs.mem"));
  EXPECT_THAT(telegraf_artifact_topology("a = \"\xff\"\n"),
              IsErrWith(std::string("artifact is not UTF-8")));
  EXPECT_THAT(telegraf_artifact_topology("[[a"),
              IsErrWith(std::string("artifact is not valid TOML")));
}

TEST(TelegrafTopology, ReadsRenderedArtifacts) {
  RenderContext context;
  context.agent_base_url = "https://cp.example";
  context.settings.tap = spec::Tap{.enabled = true};
  spec::EffectiveConfig config;
  config.instances.emplace("inputs.cpu", spec::MergedInstance{});
  config.instances.emplace("outputs.file", spec::MergedInstance{});
  auto text = render_telegraf_config(config, context, {});
  ASSERT_TRUE(text.has_value());
  auto t = read(*text);
  // The context above sets no interval, so the 15 seconds come from the renderer.
  EXPECT_EQ(t.telemetry_interval_seconds, 15u);
  // Checks for one edge rather than the whole list, because the renderer adds module-owned plugins
  // with edges of their own.
  EXPECT_THAT(edges(t),
              ::testing::Contains("inputs.taldrin-telemetry > outputs.taldrin-telemetry"));
  const auto cpu = std::find_if(t.components.begin(), t.components.end(),
                                [](const auto& c) { return c.id == "inputs.cpu"; });
  ASSERT_NE(cpu, t.components.end());
  EXPECT_FALSE(cpu->managed);
  const auto file = std::find_if(t.components.begin(), t.components.end(),
                                 [](const auto& c) { return c.id == "outputs.file"; });
  ASSERT_NE(file, t.components.end());
  EXPECT_TRUE(file->filters.empty());  // the module's own tagdrop entry is not the user's
}

}  // namespace
}  // namespace td::telegraf
