/*
 * Checks how a test script and the modules it needs are joined into one script text, or turned
 * into a list of errors when they cannot be. Most cases build a small tree from name and source
 * pairs, link a script against it, and compare the text, the module order, and the segments that
 * map linked lines back to source lines. Later cases link a module as the entry of its own graph,
 * compare cached per-module findings with those of a full link, and call the text and export
 * helpers directly. Expected line numbers count from 1, while indexes into split text count from
 * 0.
 */
#include "td-spec/js_module/link.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/spec_modules.hpp"

namespace td::spec {
namespace {

using td::testing::module_path;
using td::testing::tree_of;

// Builds the origin expected in segments and errors. The path comes from the testing helper
// `module_path`, so expectations spell out module names and no paths.
ModuleOrigin origin_of(std::string_view name) {
  return ModuleOrigin{std::string(name), module_path(name)};
}

// `imports` fills the test's own list of modules, which is separate from import statements inside
// `script`. Several cases use both to check how the two sources combine.
Test test_of(std::string script, std::vector<std::string> imports = {}) {
  Test test;
  test.timeout = "30s";
  test.script = std::move(script);
  test.imports = std::move(imports);
  return test;
}

// Links and expects success. The check is an EXPECT because gtest's fatal ASSERT macros cannot be
// used in a function that returns a value. On failure the first error's text is printed and an
// empty result is returned, so the caller's own comparisons still run.
LinkedScript link_ok(const SpecTree& tree, const Test& test) {
  auto linked = link_test_script(tree, test);
  EXPECT_TRUE(linked.has_value()) << (linked ? "" : linked.error().front().text());
  return linked ? *linked : LinkedScript{};
}

// The counterpart of `link_ok`: an unexpected success prints the linked script and returns an
// empty list, so a caller comparing against expected errors fails as well.
std::vector<TestModuleError> link_errors(const SpecTree& tree, const Test& test) {
  auto linked = link_test_script(tree, test);
  EXPECT_FALSE(linked.has_value()) << (linked ? linked->script : "");
  return linked ? std::vector<TestModuleError>{} : linked.error();
}

// Reduces errors to their messages. A message can hold a line number but does not name the module
// the line belongs to, so cases where the origin matters compare whole errors or call `origin()`.
std::vector<std::string> texts(const std::vector<TestModuleError>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.text());
  return out;
}

// Splits without keeping the newlines. A trailing newline ends the last line and does not open
// another: "a\n" gives one line, "\n\n" gives two empty ones, and empty text gives none. This is
// the same rule `script_line_count` is held to further down, so indexes here agree with segment
// line counts.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Without a further newline the rest of the text is the last line. `start` then becomes size +
    // 1, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(LinkTestScript, ScriptWithoutModulesIsUnchanged) {
  SpecTree tree = tree_of({{"common", "export const x = 1;\n"}});
  LinkedScript linked = link_ok(tree, test_of("step();\nstep();"));
  EXPECT_EQ(linked.script, "step();\nstep();");
  EXPECT_EQ(linked.segments, (std::vector<ScriptSegment>{{std::nullopt, 1, 2}}));
  EXPECT_TRUE(linked.module_names.empty());

  // An empty script still yields a segment, with a line count of 0.
  linked = link_ok(tree, test_of(""));
  EXPECT_EQ(linked.segments, (std::vector<ScriptSegment>{{std::nullopt, 1, 0}}));
}

// Pins the full layout that later cases index into: three lines written before a module's source,
// two after it, then one marker line before the test. Removing the `export` keyword leaves its
// following space, hence the indented `const twice`, and the default export gets a name of its own
// so that the frozen object can refer to it.
TEST(LinkTestScript, OneModuleGivesTheExactLinkedText) {
  SpecTree tree =
      tree_of({{"common", "export const twice = (x) => 2 * x;\nexport default twice;\n"}});
  LinkedScript linked =
      link_ok(tree, test_of("import { twice } from 'common';\ncheck(twice(2) === 4);\n"));
  EXPECT_EQ(linked.script,
            "// -- test-module: common --\n"
            "const __td_mod_0 = (() => {\n"
            "\"use strict\";\n"
            " const twice = (x) => 2 * x;\n"
            "const __td_default = twice;\n"
            "return Object.freeze({ \"default\": __td_default, \"twice\": twice });\n"
            "})();\n"
            "// -- test --\n"
            "const { twice } = __td_mod_0;\n"
            "check(twice(2) === 4);\n");
  EXPECT_EQ(linked.segments,
            (std::vector<ScriptSegment>{{origin_of("common"), 4, 2}, {std::nullopt, 9, 2}}));
  EXPECT_EQ(linked.module_names, std::vector<std::string>{"common"});
}

TEST(LinkTestScript, ModuleWithoutExportsAndWithoutTrailingNewline) {
  SpecTree tree = tree_of({{"setup", "globalThis.ready = true;"}, {"empty", ""}});
  // `setup` comes from an import statement and `empty` from the test's list, and the statement's
  // module is linked first. An import without bindings becomes a comment, which keeps its line
  // occupied.
  LinkedScript linked = link_ok(tree, test_of("import 'setup';\nrun();", {"empty"}));
  EXPECT_EQ(linked.script,
            "// -- test-module: setup --\n"
            "const __td_mod_0 = (() => {\n"
            "\"use strict\";\n"
            "globalThis.ready = true;\n"
            "return Object.freeze({  });\n"
            "})();\n"
            "// -- test-module: empty --\n"
            "const __td_mod_1 = (() => {\n"
            "\"use strict\";\n"
            "\n"
            "return Object.freeze({  });\n"
            "})();\n"
            "// -- test --\n"
            "/* import \"setup\" */\n"
            "run();");
  EXPECT_EQ(linked.segments,
            (std::vector<ScriptSegment>{
                {origin_of("setup"), 4, 1}, {origin_of("empty"), 10, 0}, {std::nullopt, 14, 2}}));
  EXPECT_EQ(linked.module_names, (std::vector<std::string>{"setup", "empty"}));
}

// Order follows the script's imports first, then the test's list. `a` needs `c`, so `c` gets index
// 0 and `a` index 1; `b` finds `c` already linked and gets 2; from the list just `extra` is new
// and gets 3. The numbered constants in the linked text follow this order.
TEST(LinkTestScript, ModulesAreLinkedOnceDependenciesFirst) {
  SpecTree tree = tree_of({
      {"a", "import { c } from 'c';\nexport const a = c + 1;\n"},
      {"b", "import * as cc from 'c';\nexport const b = cc.c + 2;\n"},
      {"c", "export const c = 1;\n"},
      {"extra", "export const e = 0;\n"},
  });
  LinkedScript linked = link_ok(
      tree,
      test_of("import { a } from 'a';\nimport { b } from 'b';\nimport { a as a2 } from 'a';\n",
              {"extra", "b", "a"}));
  EXPECT_EQ(linked.module_names, (std::vector<std::string>{"c", "a", "b", "extra"}));
  auto lines = lines_of(linked.script);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "const { c } = __td_mod_0;"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "const cc = __td_mod_0;"), lines.end());
  // The test binds nothing from `extra`, which still runs first.
  const auto& test = linked.segments.back();
  // `first_line` counts from 1, hence the subtraction to reach the matching element.
  std::vector<std::string> test_lines(lines.begin() + test.first_line - 1, lines.end());
  EXPECT_EQ(test_lines,
            (std::vector<std::string>{"const { a } = __td_mod_1;", "const { b } = __td_mod_2;",
                                      "const { a: a2 } = __td_mod_1;"}));
}

// Uses statements that span several lines, share a line with other code or lack a semicolon, since
// those are the ones that could shift later lines. If the line count changed anywhere, a segment's
// simple offset would no longer lead back to the right source line.
TEST(LinkTestScript, RewrittenStatementsKeepEveryLaterLineInPlace) {
  const std::string module =
      "// helpers\n"
      "import {\n"
      "  base,\n"
      "} from 'base';\n"
      "export {\n"
      "  twice,\n"
      "};\n"
      "function twice(x) { return base * x; }\n"
      "export default\n"
      "  function () { return 'anon'; }\n"
      "export * from 'base'\n"
      "throw new Error('line 12');\n";
  SpecTree tree =
      tree_of({{"helpers", module}, {"base", "export const base = 2;\nexport const other = 3;\n"}});
  const std::string script =
      "import anon,\n"
      "  { twice }\n"
      "  from 'helpers';\n"
      "const n = twice(2);\n"
      "import * as base from 'base'; fail('line 5');\n";
  LinkedScript linked = link_ok(tree, test_of(script));
  ASSERT_EQ(linked.segments.size(), 3u);
  auto lines = lines_of(linked.script);

  // Every source line without a rewritten statement is found again where
  // its segment says.
  auto expect_line = [&](const ScriptSegment& segment, std::string_view source,
                         std::uint32_t line) {
    auto source_lines = lines_of(source);
    std::uint32_t linked_line = segment.first_line + line - 1;
    ASSERT_LE(linked_line, lines.size());
    EXPECT_EQ(lines[linked_line - 1], source_lines[line - 1]);
  };
  // The segments follow one another without overlapping.
  for (std::size_t i = 1; i < linked.segments.size(); ++i)
    EXPECT_GE(linked.segments[i].first_line,
              linked.segments[i - 1].first_line + linked.segments[i - 1].line_count);
  // Tells whether a linked line belongs to some source. The comparison comes before the
  // subtraction because the values are unsigned: a line above the segment would otherwise wrap to
  // a huge number.
  auto in_a_segment = [&](std::uint32_t line) {
    for (const ScriptSegment& segment : linked.segments)
      if (line >= segment.first_line && line - segment.first_line < segment.line_count) return true;
    return false;
  };
  const ScriptSegment& helpers = linked.segments[1];
  EXPECT_EQ(helpers.origin, origin_of("helpers"));
  EXPECT_EQ(helpers.line_count, 12u);
  for (std::uint32_t line : {1u, 8u, 10u, 12u}) expect_line(helpers, module, line);
  const ScriptSegment& test = linked.segments[2];
  EXPECT_EQ(test.line_count, 5u);
  expect_line(test, script, 4);

  // The three-line import collapses to one line, and the two lines it no longer needs are left
  // blank, so `const n` remains the fourth line of the script.
  EXPECT_EQ(lines[test.first_line - 1], "const anon = __td_mod_1.default, { twice } = __td_mod_1;");
  EXPECT_EQ(lines[test.first_line], "");
  EXPECT_EQ(lines[test.first_line + 1], "");
  EXPECT_EQ(lines[test.first_line + 3], "const base = __td_mod_0; fail('line 5');");
  EXPECT_EQ(lines[helpers.first_line + 8 - 1], "const __td_default =");
  // The line after the module's twelve source lines. Names brought in by `export *` are read from
  // the dependency's object, local ones from the variable in scope, and the keys appear in sorted
  // order.
  EXPECT_EQ(
      lines[helpers.first_line + 12 - 1],
      "return Object.freeze({ \"base\": __td_mod_0[\"base\"], \"default\": __td_default, \"other\": "
      "__td_mod_0[\"other\"], \"twice\": twice });");
  // Lines the linker wrote map to no file.
  EXPECT_FALSE(in_a_segment(1));
  EXPECT_FALSE(in_a_segment(test.first_line - 1));
  // The test script has five lines, so this is the first line past its end.
  EXPECT_FALSE(in_a_segment(test.first_line + 5));
}

TEST(LinkTestScript, ExportMapForms) {
  SpecTree tree = tree_of({
      {"base", "export const x = 1, y = 2;\nexport default function named() {}\n"},
      {"re",
       "export { x as ex } from 'base';\nexport * as all from 'base';\nexport * from 'base';\n"
       "const z = 3;\nexport { z as default };\n"},
  });
  LinkedScript linked = link_ok(tree, test_of("import d, * as re from 're';\n"));
  auto lines = lines_of(linked.script);
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[3], " const x = 1, y = 2;");
  EXPECT_EQ(lines[4], " function named() {}");
  // A named default function keeps its declaration and is exported under its own name, so no
  // `__td_default` constant is needed.
  EXPECT_EQ(lines[5], "return Object.freeze({ \"default\": named, \"x\": x, \"y\": y });");
  // `export *` brings every name but "default".
  EXPECT_EQ(
      lines[15],
      "return Object.freeze({ \"all\": __td_mod_0, \"default\": z, \"ex\": __td_mod_0[\"x\"], "
      "\"x\": __td_mod_0[\"x\"], \"y\": __td_mod_0[\"y\"] });");
  // A default and a namespace import from one statement become two declarators of a single
  // `const`, both reading the same module object.
  EXPECT_EQ(lines[18], "const d = __td_mod_1.default, re = __td_mod_1;");
}

TEST(LinkTestScript, DuplicateAndMissingExports) {
  SpecTree tree = tree_of({
      {"one", "export const shared = 1;\nexport const a = 1;\nexport default 5;\n"},
      {"two", "export const shared = 2;\n"},
      {"both", "export * from 'one';\nexport * from 'two';\nexport const a = 0;\n"},
      {"lister", "export { nope, a as b } from 'one';\n"},
  });
  auto errors = link_errors(tree, test_of("", {"both", "lister"}));
  const ModuleOrigin both = origin_of("both");
  const ModuleOrigin lister = origin_of("lister");
  EXPECT_EQ(errors, (std::vector<TestModuleError>{
                        TestModuleError{TestModuleError::DuplicateExport{"shared", both, 2}},
                        TestModuleError{TestModuleError::DuplicateExport{"a", both, 3}},
                        TestModuleError{TestModuleError::MissingExport{"one", "nope", lister, 1}},
                    }));
  EXPECT_EQ(errors[0].code(), "test_module.duplicate_export");
  EXPECT_EQ(errors[2].text(), "line 1: test module \"one\" does not export \"nope\"");
}

TEST(LinkTestScript, ImportedNamesMustBeExported) {
  SpecTree tree = tree_of({
      {"plain", "export const a = 1;\n"},
      {"user", "import { b } from 'plain';\nexport const u = 1;\n"},
  });
  // The test's own `d` and `c` are missing from `plain` too, yet the result holds just the finding
  // in `user`.
  auto errors = link_errors(
      tree, test_of("import d, { a, c as cc } from 'plain';\nimport * as ns from 'user';\n"));
  EXPECT_EQ(errors,
            (std::vector<TestModuleError>{
                TestModuleError{TestModuleError::MissingExport{"plain", "b", origin_of("user"), 1}},
            }));
  // The module checks come first and end linking; the test's own follow.
  tree = tree_of({{"plain", "export const a = 1;\n"}});
  // `a` exists and passes. For `c as cc` the message gives the exported name that was looked up,
  // not the local alias, and the errors follow the order of the bindings.
  errors = link_errors(tree, test_of("import d, { a, c as cc } from 'plain';\n"));
  EXPECT_EQ(texts(errors),
            (std::vector<std::string>{"line 1: test module \"plain\" does not export \"default\"",
                                      "line 1: test module \"plain\" does not export \"c\""}));
  // An error in the test's own script has no origin, which is how it is told apart from an error
  // in a module.
  EXPECT_EQ(errors[0].origin(), nullptr);
}

// `gone` is named by both the statement and the list but is reported once, with the statement's
// line. `absent` is found while following `lib` and carries that module's origin. `other` appears
// just in the list, so it has no line.
TEST(LinkTestScript, MissingModules) {
  SpecTree tree = tree_of({{"lib", "\nimport { x } from 'absent';\nexport const y = x;\n"}});
  auto errors =
      link_errors(tree, test_of("\nimport { g } from 'gone';\n", {"gone", "lib", "other"}));
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], (TestModuleError{TestModuleError::Missing{"gone", std::nullopt, 2}}));
  // The code depends on where the request came from: `test.missing_module` for the test itself,
  // `test_module.missing_module` for a request made inside a module.
  EXPECT_EQ(errors[0].code(), "test.missing_module");
  EXPECT_EQ(errors[1], (TestModuleError{TestModuleError::Missing{"absent", origin_of("lib"), 2}}));
  EXPECT_EQ(errors[1].code(), "test_module.missing_module");
  EXPECT_EQ(errors[2].text(), "test module \"other\" does not exist");
  EXPECT_EQ(errors[2].line(), std::nullopt);
}

// The tree is empty, so `gone` and `ok` do not exist either, but the malformed list entry ends
// linking before missing modules are reported.
TEST(LinkTestScript, AnInvalidImportsEntryIsTheOnlyError) {
  SpecTree tree;
  auto errors = link_errors(tree, test_of("import { g } from 'gone';\n", {"ok", "./b.js", "Bad"}));
  EXPECT_EQ(
      errors,
      (std::vector<TestModuleError>{TestModuleError{TestModuleError::Specifier{"./b.js", {}, 1}}}));
}

// The path starts and ends with the same module. In `b` the edge back to `a` is a re-export, so
// re-exports count as dependencies just as imports do. The self-import of `x` goes unreported in
// the first link because nothing there reaches `x`.
TEST(LinkTestScript, Cycles) {
  SpecTree tree = tree_of({
      {"a", "import { b } from 'b';\nexport const a = 1;\n"},
      {"b", "\nexport { a } from 'a';\nexport const b = 2;\n"},
      {"x", "import * as me from 'x';\n"},
  });
  EXPECT_EQ(
      link_errors(tree, test_of("import { a } from 'a';\n")),
      (std::vector<TestModuleError>{TestModuleError{TestModuleError::Cycle{{"a", "b", "a"}}}}));
  EXPECT_EQ(texts(link_errors(tree, test_of("", {"x"}))),
            std::vector<std::string>{"circular test module import: x -> x"});
}

TEST(LinkTestScript, ReportsAtMostTheCycleLimit) {
  // 50 modules that all import one another close 1,225 cycles.
  std::vector<std::pair<std::string, std::string>> modules;
  for (int i = 0; i < 50; ++i) {
    std::string script;
    for (int j = 0; j < 50; ++j) {
      // A module does not import itself, so there are no self-cycles and the cycles number one per
      // pair: 50 * 49 / 2 = 1,225.
      if (j != i) script += "import 'm" + std::to_string(j) + "';\n";
    }
    modules.emplace_back("m" + std::to_string(i), std::move(script));
  }
  auto errors = link_errors(tree_of(std::move(modules)), test_of("import 'm0';\n"));
  ASSERT_EQ(errors.size(), kMaxReportedCycles);
  // The walk enters at `m0`, goes to its first import `m1`, and that module's first import leads
  // straight back, which makes this the first cycle found.
  EXPECT_EQ(errors.front(), (TestModuleError{TestModuleError::Cycle{{"m0", "m1", "m0"}}}));
  for (const auto& error : errors) EXPECT_EQ(error.code(), "test_module.cycle");
}

TEST(LinkTestScript, ScanErrorsOfModulesCarryTheirOrigin) {
  SpecTree tree = tree_of({
      {"broken", "const s = 'open\n"},
      {"user1", "import 'broken';\n"},
      {"user2", "import 'broken';\n"},
  });
  auto errors = link_errors(tree, test_of("import 'user1';\nimport 'user2';\n"));
  // A module that does not scan is reported once, however often imported.
  EXPECT_EQ(errors, (std::vector<TestModuleError>{
                        test_module_syntax_error("unterminated string", origin_of("broken"), 1)}));

  // Exports are rejected in a test script even though the same statement is valid in a module.
  errors = link_errors(tree, test_of("export const t = 1;\n"));
  EXPECT_EQ(texts(errors), std::vector<std::string>{
                               "line 1: export statements are only allowed in TestModule scripts"});
}

// Resolving `deep` from `m0` passes through 20,000 star re-exports. A walk using one call frame
// per level could exhaust the stack on such a chain.
TEST(LinkTestScript, LongImportChainsNeedNoDeepRecursion) {
  std::vector<std::pair<std::string, std::string>> modules;
  const int count = 20000;
  auto name = [](int i) { return "m" + std::to_string(i); };
  for (int i = 0; i < count; ++i) {
    modules.emplace_back(name(i), i + 1 < count ? "export * from '" + name(i + 1) + "';\n"
                                                : "export const deep = 1;\n");
  }
  LinkedScript linked =
      link_ok(tree_of(std::move(modules)), test_of("import { deep } from 'm0';\n"));
  ASSERT_EQ(linked.module_names.size(), static_cast<std::size_t>(count));
  // Dependencies come first, so the end of the chain is linked first with index 0 and `m0` last
  // with index 19999, the index the test's import reads from.
  EXPECT_EQ(linked.module_names.front(), name(count - 1));
  EXPECT_EQ(linked.module_names.back(), "m0");
  EXPECT_TRUE(linked.script.ends_with("// -- test --\nconst { deep } = __td_mod_19999;\n"));
}

// The entry's name, path and source are passed in directly, and the tree does not contain it. It
// is wrapped like a dependency and takes the next free index.
TEST(LinkModuleGraphBindings, EntryComesLastWithoutTestLine) {
  SpecTree tree = tree_of({{"base", "export const base = 2;\n"}});
  auto linked =
      link_module_graph_bindings(tree, "entry", "test-modules/entry.toml",
                                 "import { base } from 'base';\nexport const twice = base * 2;\n");
  ASSERT_TRUE(linked.has_value()) << linked.error().front().text();
  EXPECT_EQ(linked->module_names, (std::vector<std::string>{"base", "entry"}));
  EXPECT_EQ(linked->segments, (std::vector<ScriptSegment>{
                                  {origin_of("base"), 4, 1},
                                  {ModuleOrigin{"entry", "test-modules/entry.toml"}, 10, 2}}));
  EXPECT_EQ(lines_of(linked->script)[6], "// -- test-module: entry --");
  EXPECT_EQ(lines_of(linked->script)[7], "const __td_mod_1 = (() => {");
  EXPECT_EQ(lines_of(linked->script)[9], "const { base } = __td_mod_0;");
  EXPECT_EQ(linked->script.find("// -- test --"), std::string::npos);
}

TEST(LinkModuleGraphBindings, ErrorsOfTheEntryAndItsGraph) {
  SpecTree tree = tree_of(
      {{"x", "import 'x';\n"}, {"base", "export const base = 2;\n"}, {"loop", "import 'back';\n"}});
  const ModuleOrigin entry{"entry", "test-modules/entry.toml"};
  // The entry's own name counts when following imports, so importing itself is a cycle.
  auto self = link_module_graph_bindings(tree, "x", module_path("x"), "import 'x';\n");
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(texts(self.error()), std::vector<std::string>{"circular test module import: x -> x"});

  // Importing back a module the tree lacks is a missing module.
  auto back =
      link_module_graph_bindings(tree, "back", "test-modules/back.toml", "import 'loop';\n");
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), (std::vector<TestModuleError>{TestModuleError{
                              TestModuleError::Missing{"back", origin_of("loop"), 1}}}));

  // Dependency and entry checks are reported together.
  tree = tree_of({{"base", "export const base = 2;\n"},
                  {"dup", "export * from 'base';\nexport const base = 1;\n"}});
  // Unlike the test link, where a module's finding keeps the test's bindings from being checked,
  // the duplicate in `dup` does not hide the entry's two findings. The dependency's finding comes
  // first.
  auto both = link_module_graph_bindings(
      tree, "entry", entry.path,
      "import { nope } from 'dup';\nexport const e = 1;\nexport { e };\n");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(texts(both.error()),
            (std::vector<std::string>{"line 2: duplicate export \"base\"",
                                      "line 1: test module \"dup\" does not export \"nope\"",
                                      "line 3: duplicate export \"e\""}));
  EXPECT_EQ(*both.error()[1].origin(), entry);

  auto syntax = link_module_graph_bindings(tree, "entry", entry.path, "import x from;\n");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().front(),
            test_module_syntax_error("expected module name string after 'from'", entry, 1));
}

// The errors of the module's own bindings, as the tree rules pick them out
// of a full link of the module's graph.
std::vector<TestModuleError> own_errors_by_full_link(const SpecTree& tree, std::string_view name,
                                                     std::string_view script) {
  const ModuleOrigin self = origin_of(name);
  std::vector<TestModuleError> out;
  for (auto& error : module_graph_binding_errors(tree, name, self.path, script)) {
    // Just duplicate and missing exports count as binding findings. Cycles, missing modules and
    // syntax errors from the full link are left out of the comparison.
    const bool binding = std::holds_alternative<TestModuleError::DuplicateExport>(error.detail) ||
                         std::holds_alternative<TestModuleError::MissingExport>(error.detail);
    // A full link also reports findings of dependencies, so the origin must equal the module asked
    // about. It is tested for null first because an error may have none.
    if (binding && error.origin() != nullptr && *error.origin() == self) out.push_back(error);
  }
  return out;
}

// Finishing every module once gives each module the findings a full link of
// its own graph gives, whatever the shape of the graph and whichever module
// is asked first.
TEST(FinishedModules, OwnBindingErrorsMatchAFullLinkOfEachGraph) {
  using Modules = std::vector<std::pair<std::string, std::string>>;
  const Modules trees[] = {
      // A chain, its bindings fine except at the top.
      {{"a", "import { b, nope } from 'b';\nexport const a = b;\n"},
       {"b", "import { c } from 'c';\nexport const b = c;\n"},
       {"c", "export const c = 1;\nexport default c;\n"}},
      // Re-exports of every form, duplicates among them, a diamond below.
      {{"top", "export * from 'left';\nexport * from 'right';\nexport { l as x } from 'left';\n"
               "export * as ns from 'base';\nimport d, { ns as n2 } from 'top2';\n"},
       {"top2", "export * from 'left';\nexport { default } from 'base';\n"},
       {"left", "import { base } from 'base';\nexport const l = base;\nexport const x = 1;\n"},
       {"right", "export { base as l, missing } from 'base';\nexport const r = 1;\n"},
       {"base", "export const base = 1;\nexport default base;\nexport { base };\n"}},
      // Cycles (also through the module itself), and modules above them.
      {{"p", "import { q } from 'q';\nexport const p = 1;\nexport const p = 2;\n"},
       {"q", "import { p } from 'p';\nexport const q = 1;\n"},
       {"above", "import { nope } from 'p';\n"},
       {"self", "import { s } from 'self';\nexport const s = 1;\n"},
       {"beside", "import { none } from 'ok';\nimport 'above';\n"},
       {"ok", "export const fine = 1;\n"}},
      // A missing module and a module that does not scan, below a chain.
      {{"m1", "import { m } from 'm2';\n"},
       {"m2", "import 'gone';\nexport const m = 1;\nexport const m = 2;\n"},
       {"s1", "import { z } from 's2';\nexport { z };\nexport { z };\n"},
       {"s2", "import x from;\n"},
       {"fine", "import { fine2 } from 'fine2';\nexport { fine2 as f, fine2 as f };\n"},
       {"fine2", "export const fine2 = 1;\n"}},
  };
  std::size_t with_errors = 0;
  for (const auto& modules : trees) {
    const SpecTree tree = tree_of(modules);
    // Asked top first and bottom first.
    for (const bool reversed : {false, true}) {
      // New caches for each order, so the second pass cannot reuse results of the first. Within a
      // pass they are shared, so bottom first asks about modules whose dependencies were already
      // asked about, and top first the reverse.
      ModuleScanCache scans;
      FinishedModuleCache finished(tree, scans);
      for (std::size_t i = 0; i < modules.size(); ++i) {
        const auto& [name, script] = modules[reversed ? modules.size() - 1 - i : i];
        const auto expected = own_errors_by_full_link(tree, name, script);
        const auto own = module_own_binding_errors(finished, name, module_path(name), script);
        // Comparing messages first gives readable output on a mismatch; the full comparison below
        // also covers what the messages leave out, such as the origin.
        EXPECT_EQ(texts(own), texts(expected)) << name << (reversed ? " (bottom first)" : "");
        EXPECT_EQ(own, expected) << name;
        // Counted in one order so that a module asked about twice adds one.
        if (!reversed && !expected.empty()) ++with_errors;
      }
    }
  }
  // The cases hold findings to compare, not only silence.
  EXPECT_EQ(with_errors, 5u);
}

// A non-empty list or an import statement is enough to count as using modules. A script that does
// not scan also counts, here because of its unterminated string, while an import inside a comment
// does not.
TEST(LinkQuestions, UsesModulesAndDependencies) {
  EXPECT_TRUE(test_script_uses_modules(test_of("run();", {"a"})));
  EXPECT_TRUE(test_script_uses_modules(test_of("import 'a';")));
  EXPECT_TRUE(test_script_uses_modules(test_of("'open")));
  EXPECT_FALSE(test_script_uses_modules(test_of("run(); // import 'a'")));

  // Imports and re-exports both count, and the set drops the repeated `z`.
  EXPECT_EQ(test_module_dependencies(
                "import 'z';\nexport * from 'b';\nexport { q } from 'a';\nimport 'z';\n", "m",
                module_path("m")),
            (std::set<std::string, std::less<>>{"a", "b", "z"}));
  // One invalid specifier empties the whole result, including the valid `z`.
  EXPECT_TRUE(
      test_module_dependencies("import 'z';\nimport '../x';\n", "m", module_path("m")).empty());
}

TEST(LinkBuildingBlocks, ImportReplacementText) {
  ImportStatement statement{"m",
                            {{ImportBinding::Kind::Default, "", "d"},
                             {ImportBinding::Kind::Named, "a", "a"},
                             {ImportBinding::Kind::Named, "b", "c"}},
                            0,
                            0,
                            1};
  EXPECT_EQ(import_replacement_text(statement, "__td_mod_2"),
            "const d = __td_mod_2.default, { a, b: c } = __td_mod_2;");
  // The namespace is written before the braces although it comes second in the bindings, so the
  // text does not follow the order of the list.
  statement.bindings = {{ImportBinding::Kind::Named, "a", "a"},
                        {ImportBinding::Kind::Namespace, "", "ns"}};
  EXPECT_EQ(import_replacement_text(statement, "__td_mod_0"),
            "const ns = __td_mod_0, { a } = __td_mod_0;");
  statement.bindings.clear();
  EXPECT_EQ(import_replacement_text(statement, "__td_mod_0"), "/* import \"m\" */");
}

TEST(LinkBuildingBlocks, ModuleDependencyListAndExports) {
  auto scan = scan_test_module_source(
      "export * from 'b';\nimport 'a';\nexport { x } from 'a';\nimport 'c';\n", std::nullopt, true);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(module_dependency_list(*scan),
            (std::vector<ModuleRequest>{{"a", true, 2}, {"c", true, 4}, {"b", true, 1}}));

  ExportMap exports;
  std::vector<TestModuleError> errors;
  add_module_export(exports, errors, std::nullopt, "b", "first", 1);
  add_module_export(exports, errors, std::nullopt, "a", "x", 2);
  add_module_export(exports, errors, std::nullopt, "b", "second", 3);
  // The later export replaces the earlier value as well as being recorded as an error, so the map
  // keeps one entry per name.
  EXPECT_EQ(exports, (ExportMap{{"a", "x"}, {"b", "second"}}));
  EXPECT_EQ(errors, (std::vector<TestModuleError>{
                        TestModuleError{TestModuleError::DuplicateExport{"b", {}, 3}}}));
}

TEST(LinkBuildingBlocks, ApplyLinePreservingEdits) {
  const std::string text = "ab\ncd\nef\ngh";
  struct Case {
    std::vector<SourceEdit> edits;
    std::string result;
  };
  const Case cases[] = {
      {{}, text},
      {{{0, 5, "X"}}, "X\n\nef\ngh"},                  // two lines replaced by one: padded
      {{{3, 4, "1\n2\n3"}}, "ab\n1\n2\n3d\nef\ngh"},   // more lines: copied unchanged
      {{{6, 8, ""}, {0, 1, "A"}}, "Ab\ncd\n\ngh"},     // sorted by start
      {{{0, 4, "X"}, {2, 6, "Y"}}, "X\nd\nef\ngh"},    // overlap dropped
      {{{3, 3, "<"}, {3, 5, "C"}}, "ab\n<C\nef\ngh"},  // equal starts keep their order
      {{{9, 11, ""}}, "ab\ncd\nef\n"},
      {{{9, 20, "bad"}}, text},  // out of range: ignored
  };
  for (const Case& c : cases) EXPECT_EQ(apply_line_preserving_edits(text, c.edits), c.result);
}

// A final newline closes the last line without adding one, and empty text has no lines. Segment
// line counts follow the same rule: the two-line scripts above count 2 with or without a trailing
// newline.
TEST(LinkBuildingBlocks, ScriptLineCount) {
  EXPECT_EQ(script_line_count(""), 0u);
  EXPECT_EQ(script_line_count("a"), 1u);
  EXPECT_EQ(script_line_count("a\n"), 1u);
  EXPECT_EQ(script_line_count("a\nb"), 2u);
  EXPECT_EQ(script_line_count("\n\n"), 2u);
}

}  // namespace
}  // namespace td::spec
