/*
 * Tests the path templates, the file listing and the whole import against small hierarchies in
 * temporary directories. The template cases compare captures rendered as text; the import cases
 * write hiera.yaml and data files through one fixture, then look for substrings in the layers and
 * for exact warnings. Expected precedences follow from the number and order of levels in each
 * hiera.yaml, so adding a level changes them.
 */
#include "td-telegraf/hiera.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "testing/files.hpp"
#include "testing/result_matchers.hpp"

namespace td::telegraf {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using td::testing::IsOk;
using td::testing::spit;
using td::testing::TempDir;
using ::testing::ElementsAre;

// Keeps a failed match ("no match") apart from a match without variables (an empty string), which
// the case table relies on.
std::string captures_text(const std::optional<std::vector<Capture>>& captures) {
  if (!captures) return "no match";
  std::string out;
  for (const auto& c : *captures) out += (out.empty() ? "" : " ") + c.name + "=" + c.value;
  return out;
}

// Covers where wildcards and variables may stop: a star may match nothing, a variable needs at
// least one character, and neither crosses a slash. The last two paths hold two-byte UTF-8
// characters.
TEST(HieraPathTemplate, MatchesFilesAndCapturesVariables) {
  struct Case {
    const char* pattern;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"common.yaml", "common.yaml", ""},
      {"common.yaml", "nodes/common.yaml", "no match"},
      {"nodes/%{trusted.certname}.yaml", "nodes/web01.dc1.yaml", "trusted.certname=web01.dc1"},
      {"%{facts.os.family}/%{facts.os.release.major}.yaml", "RedHat/9.yaml",
       "facts.os.family=RedHat facts.os.release.major=9"},
      {"%{facts.os.family}/%{facts.os.release.major}.yaml", "RedHat/extra/9.yaml", "no match"},
      {"nodes/x*.yaml", "nodes/x.yaml", ""},
      {"nodes/x*.yaml", "nodes/x1.yaml", ""},
      {"nodes/x*.yaml", "nodes/x/1.yaml", "no match"},
      {"nodes/x**.yaml", "nodes/x12.yaml", ""},
      {"%{x}%{y}.yaml", "ab.yaml", "x=a y=b"},
      {"dir/%{x}", "dir/a", "x=a"},
      {"dir/%{x}", "dir/a/b", "no match"},
      {"%{x}.yaml", ".yaml", "no match"},
      {"nodes/%{x.yaml", "nodes/%{x.yaml", ""},
      {"nodes/%{x.yaml", "nodes/a.yaml", "no match"},
      {"%{ x }/%{}.yaml", "a/b.yaml", " x =a =b"},
      {"n/%{h}.yaml", "n/h\xC3\xA9\xC3\xA9.yaml", "h=h\xC3\xA9\xC3\xA9"},
      {"n/*\xC3\xA9.yaml", "n/\xC3\xA9\xC3\xA9.yaml", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(captures_text(match_path_template(parse_path_template(c.pattern), c.path)),
              c.expected)
        << c.pattern << " ~ " << c.path;
}

// The pattern ends in ".yml" and the path in ".yaml", so each split has to fail before nullopt
// comes back. Twelve variables can divide 240 letters in a huge number of ways; remembering failed
// states leaves a few thousand to try. The test sets no time limit: without that memory it would
// just not finish in reasonable time.
TEST(HieraPathTemplate, ManyVariablesOnALongNameStayQuick) {
  std::string pattern;
  for (int i = 0; i < 12; ++i) pattern += "%{v" + std::to_string(i) + "}";
  pattern += ".yml";
  const std::string path = std::string(240, 'a') + ".yaml";
  EXPECT_EQ(match_path_template(parse_path_template(pattern), path), std::nullopt);
}

TEST(HieraDataFiles, ListsYamlFilesInByteOrder) {
  TempDir dir("hiera-list-");
  const auto& root = dir.path();
  // x.YAML, x.json, x.eyaml and .yaml must not be listed: the extension test is case-sensitive,
  // and .yaml counts as a name without extension.
  for (std::string_view file : {"b.yaml", "b.d/c.yaml", "a.yml", "A.yaml", "x.YAML", "x.json",
                                "x.eyaml", ".yaml", "deep/er/z.yaml"})
    spit(root / file, "a: 1\n");
  fs::create_directories(root / "elsewhere");
  spit(root / "elsewhere" / "hidden.yaml", "a: 1\n");
  // If links to directories were followed, the first link would list hidden.yaml a second time and
  // the second would lead back to the root.
  fs::create_directory_symlink(root / "elsewhere", root / "link");
  fs::create_directory_symlink(root, root / "elsewhere" / "loop");
  std::vector<std::string> listed;
  // In byte order upper case sorts before lower case, and the directory b.d comes before b.yaml
  // because 'd' is below 'y'.
  for (const auto& p : list_yaml_data_files(root)) listed.push_back(p.generic_string());
  EXPECT_THAT(listed, ElementsAre("A.yaml", "a.yml", "b.d/c.yaml", "b.yaml", "deep/er/z.yaml",
                                  "elsewhere/hidden.yaml"));
  EXPECT_TRUE(list_yaml_data_files(root / "missing").empty());
}

// Each instance has a fresh temporary directory, so a test can loop over cases without files left
// from the one before.
struct Hierarchy {
  TempDir dir{"hiera-"};
  void file(std::string_view path, std::string_view text) { spit(dir.path() / path, text); }
  td::Result<HieraImportResult, HieraImportError> run(HieraImportOptions options = {}) {
    options.owner = "ops";
    return import_hiera_hierarchy(dir.path(), options);
  }
};

// No datadir is given, so the data files are looked for in "data". The upper level gets precedence
// 200, the lower one 100.
constexpr std::string_view kTwoLevels = R"(version: 5
hierarchy:
  - name: Per-node data
    path: nodes/%{trusted.certname}.yaml
  - name: Common
    path: common.yaml
)";

TEST(HieraImport, OneLayerPerDataFileWithPrecedenceAndSelector) {
  Hierarchy h;
  h.file("hiera.yaml", kTwoLevels);
  h.file("data/nodes/web01.dc1.yaml", "telegraf::inputs:\n  cpu:\n    percpu: true\n");
  // telegraf::interval shows up as settings.agent, telegraf::ensure is unknown and gives a warning
  // on the layer, and other::key lacks the prefix and is ignored.
  h.file("data/common.yaml",
         "telegraf::inputs:\n  mem: {}\ntelegraf::interval: 10s\ntelegraf::ensure: present\n"
         "other::key: 1\n");
  auto result = h.run();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_EQ(result->layers.size(), 2u);
  const auto& node = result->layers[0];
  EXPECT_EQ(node.path, "layers/hiera/per-node-data/web01.dc1.toml");
  EXPECT_EQ(node.source, "data/nodes/web01.dc1.yaml");
  EXPECT_NE(node.content.find("name = \"hiera-per-node-data-web01.dc1\""), std::string::npos)
      << node.content;
  EXPECT_NE(node.content.find("precedence = 200"), std::string::npos) << node.content;
  EXPECT_NE(node.content.find("\"host.name\" = \"web01.dc1\""), std::string::npos) << node.content;
  EXPECT_THAT(node.instances, ElementsAre("inputs.cpu"));
  const auto& common = result->layers[1];
  EXPECT_EQ(common.path, "layers/hiera/common/common.toml");
  EXPECT_NE(common.content.find("precedence = 100"), std::string::npos);
  EXPECT_THAT(common.instances, ElementsAre("inputs.mem", "settings.agent"));
  EXPECT_THAT(common.warnings,
              ElementsAre("telegraf::ensure is not a Telegraf setting the import knows; not "
                          "imported"));
  // Neither file sets lookup_options, so the plugin key used twice is reported, on the hierarchy
  // and not on a layer.
  EXPECT_THAT(result->warnings,
              ElementsAre("telegraf::inputs is set at 2 levels with first-found lookup: in Puppet "
                          "the most specific one replaces the others, as layers they add up; "
                          "remove instances a more specific level drops with ensure = "
                          "\"absent\""));
}

// Tries both spellings of a merge strategy. It stands in the file read last and still covers the
// node file before it, because the check runs after all levels.
TEST(HieraImport, MergeLookupsSilenceTheRepeatedKeyWarning) {
  for (std::string_view options :
       {"lookup_options:\n  telegraf::inputs:\n    merge:\n      strategy: deep\n",
        "lookup_options:\n  telegraf::inputs:\n    merge: hash\n"}) {
    Hierarchy h;
    h.file("hiera.yaml", kTwoLevels);
    h.file("data/nodes/a.yaml", "telegraf::inputs:\n  cpu: {}\n");
    h.file("data/common.yaml", std::string(options) + "telegraf::inputs:\n  mem: {}\n");
    auto result = h.run();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_TRUE(result->warnings.empty()) << options;
  }
}

// Eight hierarchy entries, of which three give layers. Remote and Json are refused with a warning,
// Nothing and the plain text have no patterns and pass silently, and Lookups loses its one file
// for want of a label key.
TEST(HieraImport, LevelsVariablesAndSkippedFiles) {
  Hierarchy h;
  h.file("hiera.yaml", R"(version: 5
defaults:
  datadir: hieradata
hierarchy:
  - name: Remote
    uri: http://example
  - name: Json
    data_hash: json_data
    path: x.json
  - name: Nothing
  - "just text"
  - name: OS
    paths: ["os/%{facts.os.family}.yaml", "os/%{::datacenter}.yaml"]
  - name: Roles
    glob: "roles/%{trusted.extensions.pp_role}.yaml"
    datadir: roles-data
  - name: Lookups
    path: "l/%{lookup('dc')}.yaml"
  - name: Fqdn
    globs: ["f/%{::fqdn}.yaml", 7]
)");
  // Of the four files in os, RedHat.yaml alone gives a layer: the others are empty, a list, or
  // without a known key. The first of the level's two patterns claims all four, so the label is
  // os.family and not dc.
  h.file("hieradata/os/RedHat.yaml", "telegraf::outputs:\n  file: {}\n");
  h.file("hieradata/os/empty.yaml", "");
  h.file("hieradata/os/list.yaml", "- a\n");
  h.file("hieradata/os/only.yaml", "telegraf::ensure: present\n");
  h.file("roles-data/roles/web.yaml", "telegraf::global_tags:\n  role: web\n");
  h.file("hieradata/l/x.yaml", "telegraf::inputs:\n  cpu: {}\n");
  h.file("hieradata/f/h1.yaml", "telegraf::inputs:\n  cpu: {}\n");
  HieraImportOptions options;
  options.prefix = "layers/hiera/";
  options.fact_map = {{"datacenter", "dc"}};
  auto result = h.run(options);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  std::vector<std::string> layers;
  for (const auto& l : result->layers) layers.push_back(l.path);
  EXPECT_THAT(layers, ElementsAre("layers/hiera/os/redhat.toml", "layers/hiera/roles/web.toml",
                                  "layers/hiera/fqdn/h1.toml"));
  EXPECT_NE(result->layers[0].content.find("\"os.family\" = \"RedHat\""), std::string::npos)
      << result->layers[0].content;
  // OS is at index 4 of 8, so (8 - 4) * 100 = 400, the skipped entries included; Fqdn at index 7
  // gives 100.
  EXPECT_NE(result->layers[0].content.find("precedence = 400"), std::string::npos);
  EXPECT_NE(result->layers[1].content.find("pp_role = \"web\""), std::string::npos)
      << result->layers[1].content;
  EXPECT_NE(result->layers[2].content.find("\"host.name\" = \"h1\""), std::string::npos);
  EXPECT_NE(result->layers[2].content.find("precedence = 100"), std::string::npos);
  EXPECT_THAT(result->warnings,
              ElementsAre("level Remote: only yaml_data with path, paths, glob or globs is "
                          "imported; skipped",
                          "level Json: only yaml_data with path, paths, glob or globs is "
                          "imported; skipped",
                          "hieradata/l/x.yaml: %{lookup('dc')} has no label key (use --fact "
                          "lookup('dc')=LABEL); skipped",
                          // the skipped file still counts
                          "telegraf::inputs is set at 2 levels with first-found lookup: in "
                          "Puppet the most specific one replaces the others, as layers they add "
                          "up; remove instances a more specific level drops with ensure = "
                          "\"absent\""));
}

// Both patterns of A fit n/x.yaml, but the first claims it, so A gives one layer, with the label
// dc. Level B starts with nothing claimed and imports the same file again for host.name. The
// variable ::datacenter finds its fact_map entry once "::" is stripped.
TEST(HieraImport, FirstPatternClaimsAFileOncePerLevel) {
  Hierarchy h;
  h.file("hiera.yaml", R"(version: 5
hierarchy:
  - name: A
    paths: ["n/%{::datacenter}.yaml", "n/%{trusted.certname}.yaml"]
  - name: B
    path: "n/%{trusted.certname}.yaml"
)");
  h.file("data/n/x.yaml", "telegraf::inputs:\n  cpu: {}\n");
  HieraImportOptions options;
  options.fact_map = {{"datacenter", "dc"}};
  auto result = h.run(options);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_EQ(result->layers.size(), 2u);
  EXPECT_NE(result->layers[0].content.find("dc = \"x\""), std::string::npos);
  EXPECT_NE(result->layers[1].content.find("\"host.name\" = \"x\""), std::string::npos);
}

TEST(HieraImport, Refusals) {
  struct Case {
    const char* hiera;  // nullptr: no hiera.yaml
    const char* data;   // data/common.yaml
    const char* message;
  };
  // "cpu: ~" is a null, which has no TOML form, while an empty inputs mapping converts and is then
  // refused by the layer import. A file with just foreign keys is no error by itself; the import
  // fails because no layer came out.
  const Case cases[] = {
      {nullptr, nullptr, "reading "},
      {"version: [\n", nullptr, "hiera.yaml: not valid YAML"},
      {"version: \"5\"\nhierarchy: [{path: common.yaml}]\n", nullptr,
       "hiera.yaml: only Hiera 5 hierarchies are imported"},
      {"version: 5.0\nhierarchy: [{path: common.yaml}]\n", nullptr,
       "hiera.yaml: only Hiera 5 hierarchies are imported"},
      {"version: 5\nhierarchy: []\n", nullptr, "hiera.yaml: no hierarchy"},
      {"version: 5\nhierarchy: [{path: common.yaml}]\n", "telegraf::inputs:\n  cpu: ~\n",
       "not representable as TOML"},
      {"version: 5\nhierarchy: [{path: common.yaml}]\n", "telegraf::inputs: {}\n",
       "data/common.yaml: no plugins, [agent] or [global_tags]"},
      {"version: 5\nhierarchy: [{path: common.yaml}]\n", "a: [\n",
       "data/common.yaml: not valid YAML"},
      {"version: 5\nhierarchy: [{path: common.yaml}]\n", "other: 1\n", "no data file of "},
  };
  for (const auto& c : cases) {
    Hierarchy h;
    if (c.hiera != nullptr) h.file("hiera.yaml", c.hiera);
    if (c.data != nullptr) h.file("data/common.yaml", c.data);
    auto result = h.run();
    ASSERT_FALSE(result.has_value()) << c.message;
    // Compares the start of the message alone, since some messages go on with a temporary path;
    // the cause is a separate field and is not checked.
    EXPECT_THAT(result.error().message, ::testing::StartsWith(c.message));
  }
}

}  // namespace
}  // namespace td::telegraf
