/*
 * Covers the object index of a SpecTree as well as the two lookups. Trees are filled by sending
 * small TOML texts through parse_spec_file, so each object has passed the single-object rules, and
 * rebuild_spec_object_index must run after the last add and before a search for those objects. The
 * grant test needs no tree and works on parsed JSON.
 */
#include "td-spec/file/lookups.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-spec/file/read.hpp"

namespace td::spec {
namespace {

// This stores the file under its path but does not index it. A failed ASSERT_TRUE leaves only this
// helper; the calling test carries on without the file.
void add(SpecTree& tree, std::string path, std::string_view content) {
  auto file = parse_spec_file(path, content);
  ASSERT_TRUE(file.has_value()) << file.error().front().message;
  tree.objects[path] = std::make_shared<const SpecObjectFile>(std::move(*file));
}

constexpr std::string_view kHead = "apiVersion='v1'\n";

std::string layer(std::string_view name) {
  return std::string(kHead) + "kind='Layer'\n[metadata]\nname='" + std::string(name) +
         "'\nowner='o'\n[spec]\nprecedence=0\nagentKind='alloy'\nselector={}\n";
}

TEST(SpecTreeIndex, FirstFileInPathOrderWinsAndLaterOnesAreDuplicates) {
  SpecTree tree;
  // The files are added as b, a, c, so a result of "layers/a.toml" shows that path order decides
  // and not the order of insertion.
  add(tree, "layers/b.toml", layer("base"));
  add(tree, "layers/a.toml", layer("base"));
  add(tree, "layers/c.toml", layer("base"));
  // A Route may share its name with a Layer: it is found under its own kind and does not appear
  // among the duplicates.
  add(tree, "routes/base.toml",
      std::string(kHead) +
          "kind='Route'\n[metadata]\nname='base'\nowner='o'\n[spec]\nagentKind='alloy'\n"
          "output={plugin='prometheus.remote_write'}\n");
  rebuild_spec_object_index(tree);
  ASSERT_NE(find_spec_object_body(tree, core::SpecKind::Layer, "base"), nullptr);
  EXPECT_EQ(find_spec_object_body(tree, core::SpecKind::Layer, "base")->path, "layers/a.toml");
  EXPECT_NE(find_spec_object_body(tree, core::SpecKind::Route, "base"), nullptr);
  // Each pair holds the winning path first and the repeated one second.
  EXPECT_EQ(tree.duplicates,
            (std::vector<std::pair<std::string, std::string>>{{"layers/a.toml", "layers/b.toml"},
                                                              {"layers/a.toml", "layers/c.toml"}}));
}

TEST(ProjectedLabels, FromTheSettingsOfTheKind) {
  SpecTree tree;
  add(tree, "settings/vector.toml",
      std::string(kHead) +
          "kind='Settings'\n[metadata]\nname='vector'\nowner='o'\n[spec]\n"
          "projectedLabels=['zone','team']\n");
  // A second Settings object, named for no agent kind queried below, must not disturb the lookup
  // for vector.
  add(tree, "settings/tests.toml",
      std::string(kHead) + "kind='Settings'\n[metadata]\nname='tests'\nowner='o'\n");
  rebuild_spec_object_index(tree);
  EXPECT_EQ(projected_labels_for_agent_kind(tree, core::AgentKind::vector),
            (std::vector<std::string>{"zone", "team"}));
  EXPECT_TRUE(projected_labels_for_agent_kind(tree, core::AgentKind::alloy).empty());
  EXPECT_TRUE(projected_labels_for_agent_kind(tree, core::AgentKind::taldrin_agent).empty());
  EXPECT_TRUE(projected_labels_for_agent_kind(SpecTree{}, core::AgentKind::telegraf).empty());
}

TEST(GrantNames, PatternsAreLoweredAndBrokenOnesNeverMatch) {
  auto grants = boost::json::parse(R"([
    {"names": 5},
    {"other": ["db-*"]},
    {"names": [1, "[z", "web-?"]},
    {"names": ["DB-*"]}
  ])")
                    .as_array();
  std::vector<boost::json::value> list(grants.begin(), grants.end());
  EXPECT_TRUE(grant_names_match(list, "db-01"));
  // The number 1 and the broken "[z" stand before "web-?" in the same array, so a match proves
  // that a bad element is passed over without ending the search.
  EXPECT_TRUE(grant_names_match(list, "web-1"));
  EXPECT_FALSE(grant_names_match(list, "DB-01"));  // the name is matched as given
  // A pattern that does not compile is not compared as plain text either, so "[z" fails to match
  // itself.
  EXPECT_FALSE(grant_names_match(list, "[z"));
  EXPECT_FALSE(grant_names_match({}, "db-01"));
}

}  // namespace
}  // namespace td::spec
