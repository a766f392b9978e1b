/*
 * Checks the JSON writers against exact text and against the readers. The layer and route tests
 * parse small TOML snippets, compare the compact JSON, which also pins member order, and in the
 * fuller cases read the result back and compare it with the original spec. The fixture test walks
 * a tree of TOML files, one for each spec kind, and takes each file through parsing, reading,
 * writing and reading again. It relies on TD_SPEC_SOURCE_DIR being defined by the build.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/json.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/objects/json_form.hpp"
#include "td-spec/parse.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::toml;

std::string text(const boost::json::object& o) { return core::to_json_text(o); }

// Reads a layer from TOML. EXPECT is used because ASSERT needs a function returning void, so after
// a failed read the test goes on with a default LayerSpec. The message after `<<` is evaluated
// only on failure, which keeps error() from being called on a successful result.
LayerSpec layer(std::string_view source) {
  auto read = read_layer_spec(toml(source));
  EXPECT_TRUE(read.has_value()) << read.error().message;
  return read ? *read : LayerSpec{};
}

TEST(LayerJson, MinimalLayerWritesThreeMembers) {
  EXPECT_EQ(
      text(layer_spec_to_json(layer("precedence = -5\nagentKind = \"vector\"\nselector = {}\n"))),
      R"({"precedence":-5,"agentKind":"vector","selector":{}})");
}

TEST(LayerJson, UseDefaultsOnlyWhenOneMapHasAMember) {
  // Both maps are present but empty, which UseDefaults::empty() treats the same as no useDefaults.
  auto empty = layer(
      "precedence = 1\nagentKind = \"vector\"\nselector = {}\nuseDefaults = { tags = {}, alertLabels = {} }");
  EXPECT_FALSE(layer_spec_to_json(empty).contains("useDefaults"));
  // With one map filled the member appears, and the empty tags map is still left out of it.
  auto one = layer(
      "precedence = 1\nagentKind = \"vector\"\nselector = {}\nuseDefaults = { alertLabels = { team = \"a\" } }");
  EXPECT_EQ(core::to_json_text(layer_spec_to_json(one).at("useDefaults")),
            R"({"alertLabels":{"team":"a"}})");
}

TEST(LayerJson, EveryMemberInOrderAndReadsBackEqual) {
  // The input lists instances, option keys and merge keys out of byte order on purpose. Instance a
  // has no members and must survive as an empty object, and the quoted merge key checks both
  // escaping and key order.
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
  EXPECT_EQ(
      text(written),
      R"({"precedence":7,"agentKind":"elastic-agent","agentVersions":">= 8.1","routes":["z","a"],)"
      R"("selector":{"matchLabels":{"env":"prod"}},"tags":{"a":"1","b":"2"},)"
      R"("tagsFromLabels":{"zone":"topology.zone"},"upgradeTo":"9.5.6",)"
      R"("useDefaults":{"tags":{"owner":"obs"}},)"
      R"("uses":{"web":{"template":"nginx","with":{"port":8080},"notes":"n"}},)"
      R"("instances":{"a":{},"b":{"options":{"a":{"y":true},"z":1},)"
      R"("merge":{"a.\"x.y\"":"append","a.b":"append"},"raw":"r","notes":"n"},)"
      R"("c":{"ensure":"absent"}}})");
  // Reading the written form must give an equal spec, so this catches a member that the writer
  // drops or the reader changes.
  auto again = read_layer_spec(written);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, full);
}

TEST(RouteJson, TeamsOnlyWhenThereAreSome) {
  auto route = read_route_spec(
      toml("agentKind = \"alloy\"\nusableBy = { teams = [] }\n[output]\nplugin = \"x\"\n"));
  ASSERT_TRUE(route.has_value());
  // The empty team list removes usableBy completely, while output is written in both cases, even
  // as an empty object.
  EXPECT_EQ(text(route_spec_to_json(*route)), R"({"agentKind":"alloy","output":{"plugin":"x"}})");
  route = read_route_spec(
      toml("agentKind = \"alloy\"\nusableBy = { teams = [\"b\", \"a\"] }\noutput = {}\n"));
  ASSERT_TRUE(route.has_value());
  auto written = route_spec_to_json(*route);
  // Teams keep the order they were given in, b before a; they are not sorted.
  EXPECT_EQ(text(written), R"({"agentKind":"alloy","usableBy":{"teams":["b","a"]},"output":{}})");
  EXPECT_EQ(*read_route_spec(written), *route);
}

}  // namespace
}  // namespace td::spec

namespace td::spec {
namespace {

struct FixtureFile {
  // Uses forward slashes on every platform, since it comes from generic_string().
  std::string path;  // relative to the tree
  std::string text;
};

// Loads the .toml files below the fixture root, skipping directories and other extensions.
std::vector<FixtureFile> fixture_tree() {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(TD_SPEC_SOURCE_DIR) / "objects" / "testdata" / "tree";
  std::vector<FixtureFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".toml") continue;
    // Binary mode keeps line endings as they are on disk.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    files.push_back({fs::relative(entry.path(), root).generic_string(), text.str()});
  }
  // Directory iteration order is unspecified, so sorting by path makes the files run in the same
  // order everywhere.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

// Every kind's file reads, writes its JSON form, and that form reads back to
// an object with the same JSON form.
TEST(SpecObjectFixtures, EveryKindRoundTripsThroughItsJsonForm) {
  auto files = fixture_tree();
  std::set<core::SpecKind> kinds;
  for (const auto& file : files) {
    SCOPED_TRACE(file.path);
    auto value = parse_spec_toml(file.text);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    auto object = read_spec_object(*value);
    ASSERT_TRUE(object.has_value()) << object.error().message;
    // insert() reports false for a kind already seen, so a second fixture of the same kind fails
    // here.
    EXPECT_TRUE(kinds.insert(object->kind).second) << "two files of one kind";
    // The alternatives of the spec variant must stand in the same order as the SpecKind
    // enumerators; reordering only one of them breaks this.
    EXPECT_EQ(object->spec.index(), static_cast<std::size_t>(object->kind));

    auto written = spec_object_document_json(*object);
    auto again = read_spec_object(written);
    ASSERT_TRUE(again.has_value()) << again.error().message << "\n" << core::to_json_text(written);
    EXPECT_EQ(core::to_json_text(spec_object_document_json(*again)), core::to_json_text(written));

    // The fixtures spell out every value, so nothing is lost or added: the
    // form equals the file's own value once keys are sorted.
    EXPECT_EQ(core::to_json_text(core::sort_json_object_keys(written)),
              core::to_json_text(core::sort_json_object_keys(*value)));
  }
  // As duplicates fail above, matching the enumerator count means that each kind has a fixture. A
  // new kind therefore needs a new file in the tree.
  EXPECT_EQ(kinds.size(), core::enum_count<core::SpecKind>());
}

}  // namespace
}  // namespace td::spec
