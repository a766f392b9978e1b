/*
 * Exercises the tree rules for tests, monitors, suites and environments, comparing their findings
 * with expected ones. Fixture directories become parameterized cases, each loaded from disk and
 * run through validate_test_side. One further tree is assembled in code with add, has its index
 * rebuilt, and then goes through the same dispatcher.
 */
#include "td-spec/file/tree_rules_tests.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "td-core/json.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-spec/file/tree_rules_modules.hpp"
#include "testing/spec_trees.hpp"

namespace td::spec {
namespace {

namespace fs = std::filesystem;

// The families of the testing side over the tree, objects in path order,
// as the tree validation dispatches them.
Diagnostics validate_test_side(const SpecTree& tree, const TeamNames* teams) {
  // The context keeps a reference to this list and the rules append through it, so the list has to
  // be declared first.
  Diagnostics out;
  TreeRuleContext context(tree, teams, out);
  for (const auto& [path, file] : tree.objects) {
    switch (file->object.kind) {
      case core::SpecKind::Test:
        check_test_references(context, *file);
        check_test_script_modules(context, *file);
        break;
      case core::SpecKind::Monitor: check_monitor_tree_rules(context, *file); break;
      case core::SpecKind::Suite: check_suite_tree_rules(context, *file); break;
      case core::SpecKind::Environment: check_environment_tree_rules(context, *file); break;
      // Objects of other kinds give no findings of their own here, but they stay in the tree that
      // the rules look things up in.
      default: break;
    }
  }
  return out;
}

class TestSideTreeFixtures : public ::testing::TestWithParam<fs::path> {};

TEST_P(TestSideTreeFixtures, GiveTheirFindings) {
  const auto fixture = testing::load_tree_fixture(GetParam());
  // A fatal assertion, so findings from a partly read fixture are not compared.
  ASSERT_EQ(fixture.errors, std::vector<std::string>{}) << "every fixture file must read";
  EXPECT_EQ(testing::run_tree_fixture(fixture, validate_test_side), fixture.expected);
}

INSTANTIATE_TEST_SUITE_P(TreeTests, TestSideTreeFixtures,
                         ::testing::ValuesIn(testing::tree_fixture_dirs(testing::file_testdata(),
                                                                        "tree_tests_")),
                         [](const auto& info) {
                           // The 11 dropped characters are the prefix "tree_tests_". GoogleTest
                           // accepts only letters, digits and underscores in a case name, hence
                           // the hyphen replacement: "tree_tests_a-b" becomes "a_b".
                           std::string name = info.param.filename().string().substr(11);
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// ---------------------------------------------------------------------------
// Trees built in code, for values the single-object rules refuse on reading.

boost::json::value json(std::string_view text) {
  // Unreadable text records a failure without stopping the test; the null value returned then goes
  // on to the caller's own read.
  auto v = core::read_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? core::sort_json_object_keys(*v) : boost::json::value{};
}

void add(SpecTree& tree, std::string path, core::SpecKind kind, std::string name, TypedSpec spec) {
  auto file = std::make_shared<SpecObjectFile>();
  // Copied rather than moved, because the path is needed again as the map key below.
  file->path = path;
  file->object.kind = kind;
  file->object.metadata.name = std::move(name);
  file->object.metadata.owner = "web";
  file->object.spec = std::move(spec);
  tree.objects.emplace(std::move(path), std::move(file));
}

TEST(SuiteParameterRules, ListElementsMustBePlain) {
  SpecTree tree;
  auto test = read_spec_record<spec::Test>(
      json(R"({"timeout":"1s","script":"","params":{"tags":{"type":"list"}}})"));
  ASSERT_TRUE(test.has_value());
  add(tree, "tests/a.toml", core::SpecKind::Test, "a", *test);
  // The matrix offers two values for tags: ["x"] is accepted, while [{"k":1}] holds an object. The
  // case's [[1]] holds a list. That makes one finding for each place.
  auto suite =
      read_spec_record<Suite>(json(R"({"tests":["a"],"matrix":{"tags":[["x"],[{"k":1}]]},)"
                                   R"("cases":[{"name":"one two","params":{"tags":[[1]]}}]})"));
  ASSERT_TRUE(suite.has_value());
  add(tree, "suites/s.toml", core::SpecKind::Suite, "s", *suite);
  // add fills only tree.objects, so the index is rebuilt once the last object is in.
  rebuild_spec_object_index(tree);
  std::vector<std::string> lines;
  for (const auto& d : validate_test_side(tree, nullptr))
    lines.push_back(testing::tree_diagnostic_line(d));
  // Vector equality also pins the order, matrix before cases, and rules out extra findings.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "error suite.matrix_param_type suites/s.toml spec.matrix.tags - matrix.tags for test \"a\": list "
          "elements must be strings, numbers or booleans",
          "error suite.cases_param_type suites/s.toml spec.cases.0.params.tags - cases.0 (one two).tags for "
          "test \"a\": list elements must be strings, numbers or booleans",
      }));
}

}  // namespace
}  // namespace td::spec
