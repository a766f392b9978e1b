/*
 * Runs the Layer rules over whole trees and compares the printed findings, order included, with
 * the expected lines. layer_use_rules is handed to run_tree_fixture so that only these rules run
 * and findings of others stay out of the result. Fixture directories supply the trees of one test
 * and HandTree builds the trees of two others. The remaining tests call object_usable_by and
 * find_alerting_settings directly.
 */
#include "td-spec/file/tree_rules_templates.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "td-core/json_read.hpp"
#include "testing/spec_trees.hpp"

namespace td::spec {
namespace {

namespace fs = std::filesystem;

const fs::path kTestdata = testing::file_testdata();

// The Layer rules of template uses, tags and labels, in the order the
// validation runs them, over the objects in path order.
Diagnostics layer_use_rules(const SpecTree& tree, const TeamNames* teams) {
  Diagnostics out;
  TreeRuleContext ctx(tree, teams, out);
  for (const auto* file : ctx.objects_of(core::SpecKind::Layer)) {
    check_layer_template_uses(ctx, *file);
    check_layer_tags_from_labels(ctx, *file);
  }
  return out;
}

TEST(TemplateUseTreeRules, FixtureTrees) {
  const auto dirs = testing::tree_fixture_dirs(kTestdata, "tree_tpl_");
  // With no directories the loop would check nothing and the test would still pass.
  ASSERT_FALSE(dirs.empty());
  for (const auto& dir : dirs) {
    // These trees share the prefix but belong to the script rules, which layer_use_rules does not
    // run; the test of the module rules takes them through the whole validation.
    if (dir.filename().string().starts_with("tree_tpl_modules")) continue;
    SCOPED_TRACE(dir.filename().string());
    const auto fixture = testing::load_tree_fixture(dir);
    EXPECT_EQ(fixture.errors, std::vector<std::string>{});
    EXPECT_EQ(testing::run_tree_fixture(fixture, layer_use_rules), fixture.expected);
  }
}

TEST(ObjectUsableBy, OwnerStarAndExactNames) {
  const UsableBy none;
  const UsableBy star{{"*"}};
  // "*x" and "**" look like patterns but count as plain names. Pattern matching would let ops in
  // through "**", which the check below rules out.
  const UsableBy odd{{"*x", "**", "web"}};
  EXPECT_TRUE(object_usable_by("net", none, "net"));
  EXPECT_FALSE(object_usable_by("net", none, "web"));
  EXPECT_TRUE(object_usable_by("net", star, "anyone"));
  EXPECT_TRUE(object_usable_by("net", odd, "web"));
  EXPECT_FALSE(object_usable_by("net", odd, "ops"));
  EXPECT_TRUE(object_usable_by("net", odd, "*x"));
  EXPECT_FALSE(object_usable_by("net", UsableBy{{"Web"}}, "web"));
}

// Trees built by hand, for what no accepted file can hold.
struct HandTree {
  SpecTree tree;

  void add(std::string path, SpecObject object) {
    tree.objects.emplace(
        path, std::make_shared<const SpecObjectFile>(SpecObjectFile{std::move(object), path, ""}));
    // The rules find objects through the index, so it is rebuilt after each added object.
    rebuild_spec_object_index(tree);
  }
};

TEST(TemplateUseTreeRules, MalformedClauseIsCheckedAsAPlainValue) {
  HandTree hand;
  TemplateSpec tmpl;
  tmpl.params["hosts"] = Param{.type = ParamType::list};
  hand.add("templates/t.toml",
           SpecObject{core::SpecKind::Template, Metadata{.name = "t", .owner = "web"}, tmpl});
  LayerSpec layer;
  Use use;
  use.template_name = "t";
  // where is a string here, while the next test shows it as a table. The value then counts as an
  // object given to a list parameter: one type finding, and none for the target set routers, which
  // the tree lacks as well.
  auto with = core::read_json(R"({"hosts":{"targets":"routers","where":"rack"}})");
  ASSERT_TRUE(with.has_value());
  use.with = with->as_object();
  layer.uses["u"] = use;
  hand.add("layers/l.toml",
           SpecObject{core::SpecKind::Layer, Metadata{.name = "l", .owner = "web"}, layer});

  EXPECT_EQ(
      testing::run_tree_fixture({.tree = hand.tree}, layer_use_rules),
      std::vector<std::string>{
          "error template.param_type layers/l.toml spec.uses.u.with.hosts - parameter hosts: expected a list"});
}

TEST(TemplateUseTreeRules, TaldrinAgentLabelsAreNeverProjected) {
  HandTree hand;
  // Even a Settings object of that name projects nothing for this kind.
  TelegrafSettings projecting;
  // Both labels the layer uses are listed here, so if these Settings were taken into account, the
  // projected_label findings would vanish and the test would fail.
  projecting.projected_labels = {"zone", "rack"};
  hand.add("settings/telegraf.toml",
           SpecObject{core::SpecKind::Settings, Metadata{.name = "telegraf", .owner = "p"},
                      SettingsSpec{projecting}});
  TemplateSpec tmpl;
  tmpl.agent_kind = core::AgentKind::taldrin_agent;
  tmpl.params["s"] = Param{.type = ParamType::string};
  tmpl.params["hosts"] = Param{.type = ParamType::list};
  hand.add("templates/t.toml",
           SpecObject{core::SpecKind::Template, Metadata{.name = "t", .owner = "web"}, tmpl});
  LayerSpec layer;
  layer.agent_kind = core::AgentKind::taldrin_agent;
  // Written with b first, yet the findings for a come first, which shows that they follow the
  // map's order.
  layer.tags_from_labels = {{"b", "zone"}, {"a", "rack"}};
  Use use;
  use.template_name = "t";
  // Here the order of the text counts: the finding for s comes before those for hosts, although
  // hosts sorts first.
  auto with = core::read_json(
      R"({"s":{"label":"zone"},"hosts":{"targets":"nope","where":{"r":{"label":"rack"}}}})");
  ASSERT_TRUE(with.has_value());
  use.with = with->as_object();
  layer.uses["u"] = use;
  hand.add("layers/l.toml",
           SpecObject{core::SpecKind::Layer, Metadata{.name = "l", .owner = "web"}, layer});

  // For hosts the label finding precedes the unknown target set, because check_targets_clause goes
  // through the conditions before it looks the set up.
  EXPECT_EQ(
      testing::run_tree_fixture({.tree = hand.tree}, layer_use_rules),
      (std::vector<std::string>{
          "error layer.projected_label layers/l.toml spec.uses.u.with.s - label key \"zone\" (parameter s) is "
          "not in projectedLabels of the taldrin-agent Settings",
          "error layer.projected_label layers/l.toml spec.uses.u.with.hosts - label key \"rack\" (target set "
          "nope) is not in projectedLabels of the taldrin-agent Settings",
          "error spec.unknown_targets layers/l.toml spec.uses.u.with.hosts - target set \"nope\" does not exist",
          "error layer.projected_label layers/l.toml spec.tagsFromLabels.a - label key \"rack\" (tag a) is not "
          "in projectedLabels of the taldrin-agent Settings",
          "error layer.projected_label layers/l.toml spec.tagsFromLabels.b - label key \"zone\" (tag b) is not "
          "in projectedLabels of the taldrin-agent Settings",
      }));
}

// Empty lists are what keep the alerting rules silent in a tree without that object.
TEST(FindAlertingSettings, EmptyWithoutTheObject) {
  SpecTree tree;
  const auto settings = find_alerting_settings(tree);
  EXPECT_TRUE(settings.labels.empty());
  EXPECT_TRUE(settings.required_tags.empty());
  EXPECT_TRUE(settings.required_any_tags.empty());
  EXPECT_TRUE(settings.forbidden_tags.empty());
  EXPECT_TRUE(settings.forbidden_alert_labels.empty());
}

}  // namespace
}  // namespace td::spec
