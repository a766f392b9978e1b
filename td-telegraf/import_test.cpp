/*
 * Checks the import of Telegraf configurations at two levels. Most tests call the conversion
 * directly on short TOML texts and compare instance keys, warnings, tags or error messages. The
 * last one goes through spec::import_configuration with a converter object and looks at the
 * finished document, its path and its instance list.
 */
#include "td-telegraf/import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "testing/result_matchers.hpp"

namespace td::telegraf {
namespace {

using td::testing::IsOk;
using ::testing::ElementsAre;
namespace json = boost::json;

// Fixes name and path, since these tests vary the text alone; telegraf.conf is the prefix to
// expect in error messages.
td::Result<spec::ImportedLayer> convert(std::string_view text) {
  return convert_telegraf_layer("telegraf.conf", "imported-telegraf", "layers/telegraf.toml", text);
}

// Keeps the layer's own iteration order, so the comparisons below check the order of keys as well
// as their presence.
std::vector<std::string> keys(const spec::ImportedLayer& layer) {
  std::vector<std::string> out;
  for (const auto& m : layer.instances) out.emplace_back(m.key());
  return out;
}

TEST(TelegrafImport, InstancesTagsAndWarnings) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> keys;
    std::vector<std::string> warnings;
    // Left null, it demands that the layer has no tags entry at all.
    const char* tags = nullptr;  // serialized, when any
  };
  // Expected keys are in sorted order, not file order. Warnings follow the parsed table's order,
  // which is sorted by key: in "odd plugins" Cpu comes before cpu, although the text has cpu
  // first. In "punctuation alias" both slugs are empty, so the second key is the base, a dot, the
  // bare "-" prefix and the counter: inputs.cpu.-2.
  const Case cases[] = {
      {"agent only", "[agent]\ninterval = \"10s\"\n", {"settings.agent"}, {}},
      {"tags only",
       "[global_tags]\ndc = \"fra\"\nrack = 12\nlist = [1, 2]\n",
       {},
       {},
       R"({"dc":"fra","list":"[1, 2]","rack":"12"})"},
      {"dates and times as their TOML text",
       "[global_tags]\nborn = 1979-05-27\nat = 07:32:00\nstamp = 1979-05-27T07:32:00Z\n"
       "days = [1979-05-27, \"x\"]\n",
       {},
       {},
       R"({"at":"07:32:00","born":"1979-05-27","days":"[1979-05-27, \"x\"]",)"
       R"("stamp":"1979-05-27T07:32:00Z"})"},
      {"unaliased instances count up",
       "[[inputs.cpu]]\n[[inputs.cpu]]\n[[inputs.cpu]]\n",
       {"inputs.cpu", "inputs.cpu.2", "inputs.cpu.3"},
       {}},
      {"same alias twice",
       "[[inputs.cpu]]\nalias = \"Core\"\n[[inputs.cpu]]\nalias = \"Core\"\n",
       {"inputs.cpu.core", "inputs.cpu.core-2"},
       {"inputs.cpu.core-2: alias Core was taken; renamed"}},
      {"punctuation alias",
       "[[inputs.cpu]]\nalias = \"!!\"\n[[inputs.cpu]]\nalias = \"??\"\n",
       {"inputs.cpu", "inputs.cpu.-2"},
       {}},
      {"integer alias ignored", "[[inputs.cpu]]\nalias = 5\npercpu = true\n", {"inputs.cpu"}, {}},
      {"odd plugins",
       "[inputs]\ncpu = 3\n[inputs.Cpu]\n[[outputs.file]]\n",
       {"outputs.file"},
       {"inputs.Cpu: plugin name not supported; skipped", "inputs.cpu is not a table; skipped"}},
      {"unknown top level",
       "[foo]\n[[outputs.file]]\n[agent.x]\n",
       {"outputs.file", "settings.agent"},
       {"top-level foo is not imported"}},
      {"sections that are no tables",
       "inputs = 1\nsecretstores = []\n[[outputs.file]]\n",
       {"outputs.file"},
       {"top-level inputs is not imported", "top-level secretstores is not imported"}},
      {"single table plugin and alias slug",
       "[inputs.disk]\nalias = \"Root FS_x\"\n",
       {"inputs.disk.root-fs_x"},
       {}},
  };
  for (const auto& c : cases) {
    auto layer = convert(c.text);
    // Stops here on failure, because the checks below dereference the result.
    ASSERT_THAT(layer, IsOk()) << c.name;
    EXPECT_EQ(keys(*layer), c.keys) << c.name;
    EXPECT_EQ(layer->warnings, c.warnings) << c.name;
    if (c.tags != nullptr) {
      EXPECT_EQ(json::serialize(layer->spec_entries.at("tags")), c.tags) << c.name;
    } else {
      EXPECT_FALSE(layer->spec_entries.contains("tags")) << c.name;
    }
  }
  // The table compares keys only, so this looks inside the instance: the integer alias must be
  // gone from the options while percpu stays.
  auto aliased = convert("[[inputs.cpu]]\nalias = 5\npercpu = true\n");
  EXPECT_EQ(json::serialize(aliased->instances.at("inputs.cpu")), R"({"options":{"percpu":true}})");
}

TEST(TelegrafImport, RefusesTextsWithNothingToImport) {
  // The inputs table exists, but its one entry is no table and adds just a warning, so nothing is
  // left to import.
  auto empty = convert("[inputs]\ncpu = 3\n");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "telegraf.conf: no plugins, [agent] or [global_tags]");
  auto broken = convert("[[inputs.cpu]]\npercpu = \n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().message,
              ::testing::StartsWith("telegraf.conf: not valid TOML at line 2, column "));
  // A control character stands where the header's key should be. Column 2 is the character right
  // after the bracket, which pins how the byte offset is turned into a position.
  auto header = convert("[[inputs.cpu]]\n[\x01]\n");
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().message,
            "telegraf.conf: not valid TOML at line 2, column 2: expected a bare or quoted key in "
            "the table header");
  // A thousand nested arrays must come back as an ordinary parse error rather than exhaust the
  // stack.
  auto deep = convert("a = " + std::string(1000, '[') + std::string(1000, ']') + "\n");
  ASSERT_FALSE(deep.has_value());
  EXPECT_THAT(deep.error().message, ::testing::StartsWith("telegraf.conf: not valid TOML"));
}

TEST(TelegrafImport, WritesALayerThatReadsBack) {
  spec::ImportOptions options{.owner = "ops", .directory = "layers/imported", .precedence = 10};
  TelegrafImportConverter converter;
  // The nested tagpass table belongs to the options of outputs.influxdb and must not show up as an
  // instance of its own.
  auto imported = spec::import_configuration(converter, "conf/web.conf", R"(
[agent]
  interval = "10s"
[global_tags]
  dc = "fra"
[[inputs.cpu]]
  percpu = true
[[outputs.influxdb]]
  urls = ["http://db:8086"]
  [outputs.influxdb.tagpass]
    env = ["prod"]
)",
                                             options);
  ASSERT_THAT(imported, IsOk());
  // From conf/web.conf only the stem is used: the path ends in web.toml under the given directory,
  // while the layer's name, checked below, is imported-web.
  EXPECT_EQ(imported->path, "layers/imported/web.toml");
  // ElementsAre also checks order: settings.agent comes last although [agent] opens the text.
  EXPECT_THAT(imported->instances, ElementsAre("inputs.cpu", "outputs.influxdb", "settings.agent"));
  EXPECT_TRUE(imported->warnings.empty()) << ::testing::PrintToString(imported->warnings);
  EXPECT_NE(imported->content.find("name = \"imported-web\""), std::string::npos)
      << imported->content;
  EXPECT_NE(imported->content.find("agentKind = \"telegraf\""), std::string::npos);
}

}  // namespace
}  // namespace td::telegraf
