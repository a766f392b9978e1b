/*
 * Exercises name collection and cycle search, mostly through small spec trees that tree_of builds
 * from pairs of module name and script. The expected lists fix the order of the results as well as
 * their content, and module_path gives the spec file expected for a name. Two cases cover scale: a
 * ring of 20,000 modules and a dense graph that passes the report limit. The last test calls the
 * visitor directly, to control its key set.
 */
#include "td-spec/js_module/references.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "td-spec/js_module/error.hpp"
#include "testing/spec_modules.hpp"

namespace td::spec {
namespace {

using td::testing::module_path;
using td::testing::tree_of;

Test test_of(std::string script, std::vector<std::string> imports) {
  Test test;
  test.script = std::move(script);
  test.imports = std::move(imports);
  return test;
}

using Names = std::set<std::string, std::less<>>;

TEST(TestModuleReferences, ImportsListAndScriptImports) {
  // The name a comes from both sources and appears once; `./b.js` fails the name check.
  EXPECT_EQ(test_module_references(
                test_of("import { x } from 'c';\nimport 'a';\n", {"a", "./b.js", "z"})),
            (Names{"a", "c", "z"}));
  // A script that does not scan adds nothing; its errors are dropped.
  for (std::string_view script :
       {"import 'c';\nexport const t = 1;\n", "import 'c';\n'open", "import '../c';\n"}) {
    // The three scripts fail for an export, an open string and an invalid specifier. Each also
    // imports c, which must not appear.
    EXPECT_EQ(test_module_references(test_of(std::string(script), {"a", "./b.js"})), Names{"a"})
        << script;
  }
  EXPECT_TRUE(test_module_references(test_of("run();", {})).empty());
}

TEST(FindTestModuleCycles, TwoModulesImportingEachOther) {
  SpecTree tree = tree_of({{"b", "import { a } from 'a';\nexport const b = 1;\n"},
                           {"a", "export { b } from 'b';\nexport const a = 2;\n"}});
  // The tree lists b first, but the search starts at a, the first in name order, so it is the
  // import in b that closes the cycle.
  auto cycles = find_test_module_cycles(tree);
  ASSERT_EQ(cycles, (std::vector<ModuleCycle>{{module_path("b"), {"a", "b", "a"}}}));
  EXPECT_EQ(TestModuleError{TestModuleError::Cycle{cycles[0].path}}.text(),
            "circular test module import: a -> b -> a");
}

TEST(FindTestModuleCycles, SelfImportRingAndNoCycles) {
  // The self-import finds x already on the path, so the cycle is x followed by x.
  EXPECT_EQ(find_test_module_cycles(tree_of({{"x", "import * as me from 'x';\n"}})),
            (std::vector<ModuleCycle>{{module_path("x"), {"x", "x"}}}));
  EXPECT_EQ(find_test_module_cycles(
                tree_of({{"a", "import 'b';"}, {"b", "import 'c';"}, {"c", "import 'a';"}})),
            (std::vector<ModuleCycle>{{module_path("c"), {"a", "b", "c", "a"}}}));
  // Missing modules and modules that do not scan close no cycle.
  EXPECT_TRUE(find_test_module_cycles(tree_of({{"a", "import 'gone';\nimport 'b';"},
                                               {"b", "import 'a';\n'open"},
                                               {"c", "import 'c';\nexport 5;"}}))
                  .empty());
  // c is reached twice, through b and directly from a. By the second time it is marked Done, which
  // closes no cycle.
  EXPECT_TRUE(find_test_module_cycles(
                  tree_of({{"a", "import 'b'; import 'c';"}, {"b", "import 'c';"}, {"c", ""}}))
                  .empty());
}

TEST(FindTestModuleCycles, EveryCycleOncePerFileInSearchOrder) {
  // a -> b -> a and a -> b -> c -> a; both close in different files, and
  // c also closes c -> c.
  SpecTree tree = tree_of(
      {{"a", "import 'b';"}, {"b", "import 'a';\nimport 'c';"}, {"c", "import 'a';\nimport 'c';"}});
  EXPECT_EQ(find_test_module_cycles(tree),
            (std::vector<ModuleCycle>{{module_path("b"), {"a", "b", "a"}},
                                      {module_path("c"), {"a", "b", "c", "a"}},
                                      {module_path("c"), {"c", "c"}}}));
}

TEST(FindTestModuleCycles, LongChainsNeedNoDeepRecursion) {
  std::vector<std::pair<std::string, std::string>> modules;
  const int count = 20000;
  // Zero padding makes name order equal number order, so the search starts at m00000 and the last
  // module closes the ring.
  auto name = [](int i) { return fmt::format("m{:05}", i); };
  for (int i = 0; i < count; ++i) {
    modules.emplace_back(
        name(i), i + 1 < count ? "import '" + name(i + 1) + "';" : "import '" + name(0) + "';");
  }
  auto cycles = find_test_module_cycles(tree_of(std::move(modules)));
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(cycles[0].file, module_path(name(count - 1)));
  // Each name once and the first one again: 20,001 entries.
  EXPECT_EQ(cycles[0].path.size(), static_cast<std::size_t>(count + 1));
}

// Modules that all import one another: nearly every import closes a cycle.
std::vector<std::pair<std::string, std::string>> mutually_importing_modules(int count) {
  std::vector<std::pair<std::string, std::string>> modules;
  for (int i = 0; i < count; ++i) {
    std::string script;
    for (int j = 0; j < count; ++j) {
      // No module imports itself, so each pair gives one closing import: 50 * 49 / 2 = 1,225 for
      // 50 modules.
      if (j != i) script += fmt::format("import 'm{:02}';\n", j);
    }
    modules.emplace_back(fmt::format("m{:02}", i), std::move(script));
  }
  return modules;
}

TEST(FindTestModuleCycles, ReportsAtMostTheCycleLimit) {
  // 50 modules give 1,225 cycles; the first ones come as without a limit.
  auto cycles = find_test_module_cycles(tree_of(mutually_importing_modules(50)));
  ASSERT_EQ(cycles.size(), kMaxReportedCycles);
  EXPECT_EQ(cycles[0], (ModuleCycle{module_path("m01"), {"m00", "m01", "m00"}}));
  // m02 is reached through m01 and tries m00 before m01, hence this entry and the next in this
  // order.
  EXPECT_EQ(cycles[1], (ModuleCycle{module_path("m02"), {"m00", "m01", "m02", "m00"}}));
  EXPECT_EQ(cycles[2], (ModuleCycle{module_path("m02"), {"m01", "m02", "m01"}}));
}

TEST(VisitModuleForCycles, KeysKeepACycleFromBeingReportedTwice) {
  ModuleDependencyGraph graph{{"a", {"fa", {"a"}}}};
  CycleVisitMarks marks;
  std::vector<std::string> path;
  std::vector<ModuleCycle> cycles;
  // The key is already present, so the self-import of a is found but not added. The search must
  // still mark a as Done and empty the path.
  std::unordered_set<std::string> keys{"fa:a->a"};
  visit_module_for_cycles("a", graph, marks, path, cycles, keys);
  EXPECT_TRUE(cycles.empty());
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(marks.at("a"), CycleVisit::Done);
}

}  // namespace
}  // namespace td::spec
