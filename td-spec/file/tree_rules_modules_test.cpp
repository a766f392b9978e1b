/*
 * Checks the module rules from two sides: a fixture tree goes through the whole validation and its
 * findings are compared with the expected lines, and emit_test_module_error is called by hand with
 * errors that need no tree. The second test pins which code, text and line each kind of module
 * error becomes.
 */
#include "td-spec/file/tree_rules_modules.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/spec_trees.hpp"

namespace td::spec {
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = testing::file_testdata() / "tree_tpl_modules";

TEST(TestModuleTreeRules, FixtureTree) {
  const auto fixture = testing::load_tree_fixture(kFixture);
  EXPECT_EQ(fixture.errors, std::vector<std::string>{});
  // The whole validation: the script rules with the test references and the
  // cycle rule they leave the missing modules and cycles to.
  EXPECT_EQ(testing::run_tree_fixture(fixture), fixture.expected);
}

TEST(TestModuleTreeRules, ModuleErrorsBecomeFindingsWithCodeTextAndLine) {
  SpecTree tree;
  Diagnostics out;
  TreeRuleContext ctx(tree, nullptr, out);
  emit_test_module_error(
      ctx, "tests/a.toml",
      TestModuleError{TestModuleError::Missing{"m", std::nullopt, std::nullopt}});
  emit_test_module_error(
      ctx, "tests/a.toml",
      TestModuleError{TestModuleError::Missing{"m", ModuleOrigin{"x", "test-modules/x.toml"}, 4}});
  emit_test_module_error(ctx, "tests/a.toml",
                         TestModuleError{TestModuleError::Cycle{{"a", "b", "a"}}});
  std::vector<std::string> lines;
  for (const auto& d : out) {
    EXPECT_EQ(d.level, core::Level::spec);
    lines.push_back(testing::tree_diagnostic_line(d));
  }
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "error test.missing_module tests/a.toml spec.script - test module \"m\" does not exist",
          "error test_module.missing_module tests/a.toml spec.script 4 line 4: test module \"m\" does not exist",
          "error test_module.cycle tests/a.toml spec.script - circular test module import: a -> b -> a",
      }));
}

}  // namespace
}  // namespace td::spec
