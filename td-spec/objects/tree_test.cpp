/*
 * Checks the index and lookups of a spec tree on small trees built from TOML text. The helpers
 * settings and layer produce the text, file parses it into a typed object with a path, and tree_of
 * collects the files and builds the index. The tests then cover absent settings, copied sections,
 * duplicate names, exact matching and an index that no longer agrees with its objects.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "td-spec/objects/tree.hpp"
#include "td-spec/parse.hpp"

namespace td::spec {
namespace {

// The path is passed separately because the text does not hold it. The canonical text stays empty,
// as the lookups under test do not read it.
std::shared_ptr<const SpecObjectFile> file(std::string path, std::string_view text) {
  auto value = parse_spec_toml(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto object = read_spec_object(*value);
  EXPECT_TRUE(object.has_value()) << object.error().message;
  return std::make_shared<const SpecObjectFile>(
      SpecObjectFile{std::move(*object), std::move(path), std::string()});
}

// The extra text lands straight after the [spec] header, so it must consist of keys of that table;
// by default the table is empty.
std::string settings(std::string_view name, std::string_view spec = "") {
  return "apiVersion = \"v1\"\nkind = \"Settings\"\n[metadata]\nname = \"" + std::string(name) +
         "\"\nowner = \"ops\"\n[spec]\n" + std::string(spec);
}

std::string layer(std::string_view name, int precedence) {
  return "apiVersion = \"v1\"\nkind = \"Layer\"\n[metadata]\nname = \"" + std::string(name) +
         "\"\nowner = \"ops\"\n[spec]\nagentKind = \"telegraf\"\nselector = {}\nprecedence = " +
         std::to_string(precedence) + "\n";
}

// The order of the arguments does not matter, since the map sorts by path, but a path given twice
// keeps only its first file. The index is built last because it covers just the objects present at
// that moment.
SpecTree tree_of(std::initializer_list<std::shared_ptr<const SpecObjectFile>> files) {
  SpecTree tree;
  for (const auto& f : files) tree.objects.emplace(f->path, f);
  rebuild_spec_object_index(tree);
  return tree;
}

// The only object is a Layer, so each settings lookup must give the default record rather than
// fail.
TEST(SpecTree, EmptyRecordsWhenNoSettingsObject) {
  SpecTree tree = tree_of({file("layers/a.toml", layer("alloy", 1))});
  EXPECT_EQ(find_alloy_settings(tree), AlloySettings{});
  AlloySettings alloy = find_alloy_settings(tree);
  EXPECT_FALSE(alloy.poll_interval.has_value());
  EXPECT_FALSE(alloy.stability_level.has_value());
  EXPECT_FALSE(alloy.community_components);
  EXPECT_FALSE(alloy.heartbeat.has_value());
  EXPECT_TRUE(alloy.projected_labels.empty());
  EXPECT_FALSE(alloy.tap.has_value());
  EXPECT_EQ(find_vector_settings(tree), VectorSettings{});
  EXPECT_EQ(find_elastic_agent_settings(tree), ElasticSettings{});
  EXPECT_EQ(find_logstash_settings(tree), LogstashSettings{});
  EXPECT_EQ(find_telegraf_settings(tree), TelegrafSettings{});
  // A Layer named alloy is no Settings object.
  EXPECT_NE(find_spec_object(tree, core::SpecKind::Layer, "alloy"), nullptr);
  EXPECT_EQ(find_spec_object(tree, core::SpecKind::Settings, "alloy"), nullptr);
  EXPECT_EQ(find_spec_object(SpecTree{}, core::SpecKind::Layer, "alloy"), nullptr);
}

// Each object sets a few fields only; the rest, such as poll_interval of alloy, must read as
// unset.
TEST(SpecTree, SettingsLookupsCopyTheSection) {
  SpecTree tree = tree_of({
      file("settings/alloy.toml", settings("alloy", "tap = { enabled = true, maxEvents = 50 }")),
      file("settings/telegraf.toml",
           settings("telegraf", "watchInterval = \"30s\"\nhostTag = \"inventory\"")),
      file("settings/elastic.toml", settings("elastic-agent", "pollTimeout = \"5m\"")),
      file("settings/logstash.toml", settings("logstash", "projectedLabels = [\"zone\"]")),
  });
  AlloySettings alloy = find_alloy_settings(tree);
  ASSERT_TRUE(alloy.tap.has_value());
  EXPECT_TRUE(alloy.tap->enabled);
  EXPECT_EQ(alloy.tap->max_events, 50u);
  EXPECT_FALSE(alloy.poll_interval.has_value());
  EXPECT_TRUE(alloy.projected_labels.empty());
  EXPECT_EQ(find_telegraf_settings(tree).watch_interval, "30s");
  EXPECT_EQ(find_telegraf_settings(tree).host_tag, HostTag::inventory);
  EXPECT_EQ(find_elastic_agent_settings(tree).poll_timeout, "5m");
  EXPECT_EQ(find_logstash_settings(tree).projected_labels, (std::vector<std::string>{"zone"}));
  EXPECT_EQ(find_vector_settings(tree), VectorSettings{});

  // The copy outlives the tree.
  auto copy = std::make_unique<SpecTree>(tree);
  AlloySettings kept = find_alloy_settings(*copy);
  copy.reset();
  // Both trees share the same counted file handles, so the parsed objects are released only once
  // this second tree is emptied too. The check below then reads a record that owns its data.
  tree = SpecTree{};
  EXPECT_EQ(kept.tap->max_events, 50u);
}

// The files are given as z, a, m, but path order is a, m, z, so the 1m of a-vector must win.
TEST(SpecTree, FirstPathWinsAndLaterOnesAreDuplicates) {
  SpecTree tree = tree_of({
      file("settings/z-vector.toml", settings("vector", "pollInterval = \"2m\"")),
      file("settings/a-vector.toml", settings("vector", "pollInterval = \"1m\"")),
      file("settings/m/vector.toml", settings("vector", "pollInterval = \"3m\"")),
  });
  EXPECT_EQ(find_vector_settings(tree).poll_interval, "1m");
  const auto* handle = find_spec_object(tree, core::SpecKind::Settings, "vector");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ((*handle)->path, "settings/a-vector.toml");
  // Compares addresses: both lookups lead to the one object held by the tree.
  EXPECT_EQ(find_spec_object_body(tree, core::SpecKind::Settings, "vector"), handle->get());
  using Pair = std::pair<std::string, std::string>;
  // The winner is first in both pairs, and the later paths follow in path order, m before z.
  EXPECT_EQ(tree.duplicates,
            (std::vector<Pair>{{"settings/a-vector.toml", "settings/m/vector.toml"},
                               {"settings/a-vector.toml", "settings/z-vector.toml"}}));
  // Rebuilding starts over.
  rebuild_spec_object_index(tree);
  // Without clearing first, the second run would append to the list and leave more than two pairs.
  EXPECT_EQ(tree.duplicates.size(), 2u);
}

// A Layer and a Settings object may both be named telegraf without being duplicates, as the kind
// is part of the key. A different case, a prefix or a trailing space makes a different name.
TEST(SpecTree, NamesAndKindsCompareExactly) {
  SpecTree tree = tree_of({
      file("settings/elastic.toml", settings("elastic-agent", "upgradeSourceUri = \"https://a\"")),
      file("layers/telegraf.toml", layer("telegraf", 3)),
      file("settings/telegraf.toml", settings("telegraf", "watchInterval = \"9s\"")),
  });
  EXPECT_EQ(find_spec_object(tree, core::SpecKind::Settings, "Elastic-agent"), nullptr);
  EXPECT_EQ(find_spec_object(tree, core::SpecKind::Settings, "elastic"), nullptr);
  EXPECT_EQ(find_spec_object(tree, core::SpecKind::Settings, "elastic-agent "), nullptr);
  EXPECT_EQ(find_elastic_agent_settings(tree).upgrade_source_uri, "https://a");
  const auto* layer_file = find_spec_object_body(tree, core::SpecKind::Layer, "telegraf");
  ASSERT_NE(layer_file, nullptr);
  EXPECT_EQ(layer_file->path, "layers/telegraf.toml");
  EXPECT_EQ(std::get<LayerSpec>(layer_file->object.spec).precedence, 3);
  EXPECT_EQ(find_telegraf_settings(tree).watch_interval, "9s");
}

TEST(SpecTree, IndexEntryWithoutItsFileIsNotFound) {
  SpecTree tree =
      tree_of({file("settings/alloy.toml", settings("alloy", "pollInterval = \"1m\""))});
  // Leaves the index entry behind on purpose: the path is still found but its file is gone, and
  // the lookup must answer nullptr instead of following it. The settings lookup then falls back to
  // the empty record.
  tree.objects.clear();
  EXPECT_EQ(find_spec_object(tree, core::SpecKind::Settings, "alloy"), nullptr);
  EXPECT_EQ(find_alloy_settings(tree), AlloySettings{});
}

}  // namespace
}  // namespace td::spec
