#include "td-controllers/changeset/scripts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace td::controllers::changeset {
namespace {

SharedSpecObject module_file(std::string name, std::string script) {
  spec::SpecObject object{
      core::SpecKind::TestModule, spec::Metadata{name, "qa", std::nullopt, {}},
      spec::TypedSpec{std::in_place_type<spec::TestModule>, spec::TestModule{std::move(script)}}};
  return std::make_shared<const spec::SpecObjectFile>(
      spec::SpecObjectFile{std::move(object), "test-modules/" + name + ".toml", ""});
}

SharedSpecObject test_file(std::string name, std::vector<std::string> imports,
                           std::string script = "step();\n") {
  spec::Test test;
  test.timeout = "10s";
  test.imports = std::move(imports);
  test.script = std::move(script);
  spec::SpecObject object{core::SpecKind::Test, spec::Metadata{name, "qa", std::nullopt, {}},
                          spec::TypedSpec{std::in_place_type<spec::Test>, std::move(test)}};
  return std::make_shared<const spec::SpecObjectFile>(
      spec::SpecObjectFile{std::move(object), "tests/" + name + ".toml", ""});
}

spec::SpecTree tree_of(std::vector<SharedSpecObject> files) {
  spec::SpecTree tree;
  for (auto& file : files) tree.objects.emplace(file->path, std::move(file));
  spec::rebuild_spec_object_index(tree);
  return tree;
}

// The check of a change from `base` to `proposed`, `changed` naming the
// changed paths (none for a deletion).
ChangeCheck change(const spec::SpecTree& proposed,
                   std::map<std::string, std::optional<SharedSpecObject>, std::less<>> changed) {
  ChangeCheck check;
  check.proposed = std::make_shared<const spec::SpecTree>(proposed);
  check.changed_objects = std::move(changed);
  return check;
}

// "file code" of each finding.
std::vector<std::string> findings(const ChangeCheck& check) {
  std::vector<std::string> out;
  for (const auto& d : check.diagnostics) {
    EXPECT_EQ(d.path, "spec.script");
    EXPECT_EQ(d.level, core::Level::schema);
    EXPECT_EQ(d.severity, core::Severity::error);
    out.push_back(d.file.value_or("") + " " + d.code);
  }
  return out;
}

const std::string util_ok = "export const x = 1;\n";
const std::string util_broken = "export const = ;\n";

TEST(ScriptChecks, DeletingAModuleRechecksTheTestsThatImportIt) {
  auto base = tree_of({module_file("util", util_ok), test_file("a", {"util"}), test_file("b", {})});
  auto proposed = tree_of({test_file("a", {"util"}), test_file("b", {})});
  auto check = change(proposed, {{"test-modules/util.toml", std::nullopt}});
  check_change_scripts(check, base);
  EXPECT_EQ(findings(check), std::vector<std::string>{"tests/a.toml test.script"});
  EXPECT_FALSE(check.diagnostics[0].message.empty());
}

TEST(ScriptChecks, AChangedTestThatImportsAChangedModuleIsCheckedOnce) {
  auto base = tree_of({module_file("util", util_ok), test_file("a", {"util"})});
  auto broken = module_file("util", util_broken);
  auto a = test_file("a", {"util"}, "step();\nstep();\n");
  auto proposed = tree_of({broken, a});
  auto check = change(proposed, {{"test-modules/util.toml", broken}, {"tests/a.toml", a}});
  check_change_scripts(check, base);
  auto found = findings(check);
  ASSERT_FALSE(found.empty());
  // The module's own findings (its path sorts first), then the Test's, from
  // the first pass only.
  EXPECT_EQ(found.front(), "test-modules/util.toml test_module.script");
  const auto tests = std::count(found.begin(), found.end(), "tests/a.toml test.script");
  const auto modules =
      std::count(found.begin(), found.end(), "test-modules/util.toml test_module.script");
  EXPECT_GE(modules, 1);
  EXPECT_EQ(static_cast<std::size_t>(tests + modules), found.size());
  // Checking the Test again as an importer would repeat its findings.
  auto once = change(proposed, {{"tests/a.toml", a}});
  check_change_scripts(once, base);
  EXPECT_EQ(static_cast<std::size_t>(tests), once.diagnostics.size());
}

TEST(ScriptChecks, ImportersThatDoNotLinkAreStillRecheckedWhenTheyUseModules) {
  // "c" imports "util" and a module that does not exist; "d" uses none.
  auto base = tree_of(
      {module_file("util", util_ok), test_file("c", {"util", "missing"}), test_file("d", {})});
  auto edited = module_file("util", "export const x = 2;\n");
  auto proposed = tree_of({edited, test_file("c", {"util", "missing"}), test_file("d", {})});
  auto check = change(proposed, {{"test-modules/util.toml", edited}});
  check_change_scripts(check, base);
  EXPECT_EQ(findings(check), std::vector<std::string>{"tests/c.toml test.script"});

  // Without a changed module nothing is re-checked.
  auto unchanged = change(proposed, {});
  check_change_scripts(unchanged, base);
  EXPECT_TRUE(unchanged.diagnostics.empty());
}

}  // namespace
}  // namespace td::controllers::changeset

namespace td::controllers::changeset {
namespace {

std::vector<std::string> messages(const ChangeCheck& check) {
  std::vector<std::string> out;
  for (const auto& d : check.diagnostics) out.push_back(d.file.value_or("") + ": " + d.message);
  return out;
}

TEST(ScriptChecks, FindingsOfTheScriptCheckNameTheirFileAndLine) {
  const auto util = module_file("util", "export function go() {\n  app.clik('#buy');\n}\n");
  const auto a = test_file("a", {"util"}, "import { go } from 'util';\napp.navigat('/');\ngo();\n");
  const auto proposed = tree_of({util, a});
  auto check = change(proposed, {{"test-modules/util.toml", util}, {"tests/a.toml", a}});
  check_change_scripts(check, tree_of({}));
  const auto found = messages(check);
  EXPECT_EQ(found.front(),
            "test-modules/util.toml: line 2: app.clik is not part of the test API");
  EXPECT_NE(std::find(found.begin(), found.end(),
                      "tests/a.toml: line 2: app.navigat is not part of the test API"),
            found.end())
      << ::testing::PrintToString(found);
  EXPECT_NE(std::find(found.begin(), found.end(),
                      "tests/a.toml: test-modules/util.toml line 2: app.clik is not part of the "
                      "test API"),
            found.end())
      << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace td::controllers::changeset
