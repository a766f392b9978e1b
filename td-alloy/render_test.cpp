/*
 * Drives the renderer from configuration to text and back, with inputs built in memory from JSON
 * snippets. A test sets up an EffectiveConfig and an AlloyRenderInput, calls render_alloy_config,
 * then compares the text with a stored file, looks for fragments in it, or flattens the
 * diagnostics into strings. The artifact listing is tested on freshly rendered text, so it also
 * checks that rendered values survive parsing. The tests share no state, but several expectations
 * depend on instances being visited in key order.
 */
#include "td-alloy/render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-alloy-syntax/parse.hpp"
#include "testing/result_matchers.hpp"

namespace td::alloy {
namespace {

namespace json = boost::json;
using td::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Binary mode keeps line endings as stored, since callers compare the whole text exactly. A file
// that cannot be opened gives an empty string, so the caller's comparison fails rather than this
// function.
std::string read_testdata(const std::string& name) {
  std::ifstream in(std::string(TD_ALLOY_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Options must be a JSON object, or the parse or as_object throws and fails the test. Raw text,
// tags and the attachment are set by the test afterwards.
spec::EffectiveConfig config_of(std::initializer_list<std::pair<const char*, const char*>> items) {
  spec::EffectiveConfig config;
  for (const auto& [key, options] : items) {
    spec::MergedInstance instance;
    instance.options = json::parse(options).as_object();
    config.instances.emplace(key, std::move(instance));
  }
  return config;
}

// The trailing slash is deliberate: the renderer has to strip it before it appends the heartbeat
// path.
AlloyRenderInput base_input() {
  AlloyRenderInput input;
  input.agent_base_url = "https://td.example/";
  return input;
}

// Keeps the order of the diagnostics, so ElementsAre can check it. A successful render gives an
// empty list.
std::vector<std::string> messages(const AlloyRenderResult& r) {
  std::vector<std::string> out;
  if (r) return out;
  for (const auto& d : r.error()) out.push_back(d.code + ": " + d.message);
  return out;
}

TEST(AlloyRender, EmptyConfigurationIsTheFrameAlone) {
  auto got = render_alloy_config({}, base_input(), {});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, read_testdata("render_empty.alloy"));
}

TEST(AlloyRender, RepresentativeConfiguration) {
  auto config = config_of({
      {"discovery.kubernetes.pods", R"({"role":"pod"})"},
      {"prometheus.scrape.default",
       R"({"targets":{"ref":"discovery.kubernetes.pods.targets"},
           "forward_to":[{"attachment":true},{"ref":"prometheus.remote_write.default.receiver"}],
           "clustering":{"enabled":true}})"},
      {"prometheus.remote_write.default",
       R"({"endpoint":{"url":"https://m.example/push",
                       "basic_auth":{"username":"u","password":{"secretRef":"mimir"}}},
           "external_labels":{"literal":{"env":"prod","team":"obs"}}})"},
  });
  // Raw text is parsed and its statements follow the ones lowered from the options, inside the
  // same block.
  config.instances["prometheus.remote_write.default"].raw =
      "wal {\n  truncate_frequency = \"1h\"\n}\n";
  // The tag team collides with the user's label: it keeps its place from the tags but takes the
  // value obs. The numeric site checks that tag values are turned into label text.
  config.tags = json::parse(R"({"team":"platform","site":3})").as_object();
  config.attachment = spec::AppliedAttachment{"central-metrics", "a.toml", "p", "i"};
  auto input = base_input();
  input.high_assurance = true;
  // The heartbeat lowercases os before comparing, so this spelling still selects the Windows
  // certificate paths.
  input.host_labels = {{"os", "WINDOWS"}};
  input.settings.stability_level = spec::StabilityLevel::public_preview;
  input.settings.community_components = true;
  input.settings.heartbeat = spec::Heartbeat{"30s", {}, {}};
  // The names are held in a sorted set, so the header lists loki before mimir.
  auto got = render_alloy_config(config, input, {"mimir", "loki"});
  ASSERT_THAT(got, IsOk()) << ::testing::PrintToString(messages(got));
  EXPECT_EQ(*got, read_testdata("render_pipeline.alloy"));
}

TEST(AlloyRender, HeartbeatIntervalsAndUrl) {
  struct Case {
    std::optional<std::string> interval;
    std::string base;
    std::string scrape;
  };
  // The interval has a floor of 5 seconds and the timeout is the smaller of the interval and 10:
  // 1s gives 5s and 5s, 30s gives 30s and 10s. The bases with one, three and no trailing slashes
  // must all give the same URL.
  const Case cases[] = {
      {"1s", "https://td/", "scrape_interval = \"5s\"\n\t\tscrape_timeout = \"5s\""},
      {"30s", "https://td///", "scrape_interval = \"30s\"\n\t\tscrape_timeout = \"10s\""},
      {std::nullopt, "https://td", "scrape_interval = \"60s\"\n\t\tscrape_timeout = \"10s\""},
  };
  for (const auto& c : cases) {
    auto input = base_input();
    input.agent_base_url = c.base;
    if (c.interval) input.settings.heartbeat = spec::Heartbeat{c.interval, {}, {}};
    auto got = render_alloy_config({}, input, {});
    ASSERT_THAT(got, IsOk());
    EXPECT_THAT(*got, HasSubstr(c.scrape));
    EXPECT_THAT(*got, HasSubstr("url = \"https://td/agent/v1/alloy/heartbeat\""));
  }
}

TEST(AlloyRender, BeylaPlatforms) {
  struct Case {
    core::Labels labels;
    bool renders;
  };
  // A missing label does not block rendering; only a present, unsupported value does. The
  // comparison is exact, so Linux with a capital is refused.
  const Case cases[] = {
      {{}, true},
      {{{"os", "linux"}, {"arch", "arm64"}}, true},
      {{{"arch", "x86_64"}}, true},
      {{{"os", "Linux"}}, false},
      {{{"os", "linux"}, {"arch", "386"}}, false},
      {{{"os", "windows"}}, false},
  };
  for (const auto& c : cases) {
    auto input = base_input();
    input.host_labels = c.labels;
    auto got = render_alloy_config(config_of({{"beyla.ebpf.default", "{}"}}), input, {});
    EXPECT_EQ(got.has_value(), c.renders) << ::testing::PrintToString(c.labels);
    if (!c.renders) {
      EXPECT_THAT(messages(got),
                  ElementsAre("alloy.platform: beyla.ebpf.default: beyla.ebpf runs on Linux amd64 "
                              "and arm64 only"));
    }
  }
}

// Problems with labels, platform and raw text come before those from lowering, so a.b.bad is
// reported last although its key sorts first. The key nodot has no dot and is skipped before
// lowering, so its bad reference yields nothing. The label tald is accepted because it does not
// begin with the full prefix.
TEST(AlloyRender, EveryProblemIsReportedOwnFirst) {
  auto config = config_of({
      {"a.b.bad", R"({"x":{"ref":"nope"}})"},
      {"loki.source.taldrin_x", "{}"},
      {"loki.write.taldrin", "{}"},
      {"loki.write.tald", "{}"},
      {"nodot", R"({"x":{"ref":"nope"}})"},
      {"otelcol.receiver.otlp.raw", "{}"},
  });
  config.instances["otelcol.receiver.otlp.raw"].raw = "grpc {";
  // The reserved text is looked for before parsing, so this instance gets one diagnostic and its
  // raw text is never parsed.
  config.instances["loki.write.tald"].raw = "x = \"@{taldrin:s}\"";
  EXPECT_THAT(
      messages(render_alloy_config(config, base_input(), {})),
      ElementsAre(
          "alloy.reserved_label: loki.source.taldrin_x: labels starting with taldrin are "
          "Taldrin's own",
          "alloy.reserved_text: loki.write.tald: raw: @{taldrin… is reserved for Taldrin's own "
          "placeholders",
          "alloy.reserved_label: loki.write.taldrin: labels starting with taldrin are Taldrin's "
          "own",
          "alloy.raw: otelcol.receiver.otlp.raw: raw does not parse: 1:7: expected }, got end of "
          "file",
          "alloy.reference: a.b.bad: x: nope is no reference (<component id>.<export>)"));
}

// Three cases: a merges its labels over the tags, b has a string where an object is needed and so
// gets the tags alone, and c is not one of the two write components, so its labels pass through
// untouched.
TEST(AlloyRender, ExternalLabelsMergeIntoComposedOnes) {
  auto config = config_of({
      {"loki.write.a", R"({"url":"u","external_labels":{"literal":{"env":"prod","team":"obs"}}})"},
      {"prometheus.remote_write.b", R"({"external_labels":"dropped"})"},
      {"loki.source.file.c", R"({"external_labels":{"literal":{"kept":"as is"}}})"},
  });
  config.tags = json::parse(R"({"team":"platform","site":"eu"})").as_object();
  auto got = render_alloy_config(config, base_input(), {});
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got,
              HasSubstr("external_labels = { team = \"obs\", site = \"eu\", env = \"prod\" }"));
  EXPECT_THAT(*got, HasSubstr("external_labels = { team = \"platform\", site = \"eu\" }"));
  EXPECT_THAT(*got, HasSubstr("external_labels = { kept = \"as is\" }"));
}

// Tap points are numbered across the configuration in key order, so the traces output of o takes
// number 0 before the scrape components are reached. Its logs list holds text rather than
// references and is left alone.
TEST(AlloyRender, TapPoints) {
  auto config = config_of({
      {"prometheus.scrape.both",
       R"({"forward_to":[{"literal":1},{"ref":"prometheus.remote_write.x.receiver"},
                         {"ref":"loki.write.y.receiver"}]})"},
      {"prometheus.scrape.none",
       R"({"forward_to":[{"ref":"prometheus.exporter.unix.z.targets"}]})"},
      {"otelcol.receiver.otlp.o",
       R"({"output":{"traces":[{"ref":"otelcol.exporter.otlp.t.input"}],"logs":["text"]}})"},
      {"prometheus.remote_write.x", "{}"},
      {"loki.write.y", "{}"},
      {"prometheus.exporter.unix.z", "{}"},
      {"otelcol.exporter.otlp.t", "{}"},
  });
  auto input = base_input();
  input.settings.tap = spec::Tap{true, {}, {}, {}};
  auto got = render_alloy_config(config, input, {});
  ASSERT_THAT(got, IsOk()) << ::testing::PrintToString(messages(got));
  EXPECT_EQ(*got, read_testdata("render_taps.alloy"));
}

TEST(AlloyRender, ListsUserComponentsOfAnArtifact) {
  auto rendered =
      render_alloy_config(config_of({{"prometheus.scrape.a",
                                      R"({"targets":{"ref":"discovery.x.y.targets"},"n":2,"f":1.5,
                      "rule":[{"k":"v"},{"k":"w"}]})"},
                                     {"discovery.x.y", "{}"}}),
                          base_input(), {});
  ASSERT_THAT(rendered, IsOk());
  auto listed = list_alloy_artifact_instances(*rendered, "1.9.0");
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 2u);
  // Instances are rendered in key order, so discovery.x.y comes first and the scrape component
  // last. The heartbeat blocks are dropped by their label prefix, which leaves two.
  const auto& one = listed->back();
  EXPECT_EQ(one.section, "components");
  EXPECT_EQ(one.plugin_type, "prometheus.scrape");
  EXPECT_EQ(one.address, "prometheus.scrape.a");
  EXPECT_EQ(one.unknown_message,
            "prometheus.scrape.a: component prometheus.scrape does not exist in Alloy 1.9.0");
  EXPECT_EQ(*one.options, json::parse(R"({"targets":{"$expr":"discovery.x.y.targets"},"n":2,
      "f":1.5,"rule":[{"k":"v"},{"k":"w"}]})"));

  // Without the custom component the top-level blocks are the components.
  auto plain = list_alloy_artifact_instances(
      "logging {}\nloki.write \"w\" {\n  endpoint \"e\" { url = null }\n}\n"
      "prometheus.relabel \"taldrin_tap_0\" {}\n",
      "1.9.0");
  ASSERT_THAT(plain, IsOk());
  // Three blocks go in and two come out: the tap point is dropped for its label, while logging
  // stays although it has no label.
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[0].address, "logging");
  EXPECT_EQ(*(*plain)[1].options, json::parse(R"({"endpoint":[{"url":null,"$label":"e"}]})"));

  EXPECT_FALSE(list_alloy_artifact_instances("a {", "1").has_value());
}

}  // namespace
}  // namespace td::alloy
