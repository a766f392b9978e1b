/*
 * Holds the script scanner to exact results: statement spans, bound names, module lists, error
 * texts and token positions. Small helpers run the scan or the tokenizer, record a test failure
 * when the outcome is not the expected one, and hand back a plain value for comparison. Most tests
 * go through the whole scan; the others call the character reader, the tokenizer,
 * `skip_expression`, `statement_end` and `is_from_keyword` directly. Expected offsets are bytes
 * counted by hand from the source literals, so a change to such a literal moves the numbers of
 * everything after it.
 */
#include "td-spec/js_module/scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace td::spec {
namespace {

using Kind = ImportBinding::Kind;

// Scans without an origin and expects success. A failed scan is recorded and then returned as an
// empty ModuleScan, so a caller that expects an empty result still fails through the check in
// here.
ModuleScan scan_module(std::string_view source, bool allow_exports = true) {
  auto scan = scan_test_module_source(source, std::nullopt, allow_exports);
  // Only the first error is printed, and `front()` relies on a failed scan carrying at least one.
  EXPECT_TRUE(scan.has_value()) << source << "\n" << (scan ? "" : scan.error().front().text());
  return scan ? *scan : ModuleScan{};
}

// Gives the error texts in the order the scan reported them. An unexpected success yields an empty
// list, and since callers compare the whole list, a second error after the expected one fails them
// too.
std::vector<std::string> scan_errors(std::string_view source, bool allow_exports = true) {
  auto scan = scan_test_module_source(source, std::nullopt, allow_exports);
  EXPECT_FALSE(scan.has_value()) << source;
  std::vector<std::string> texts;
  if (!scan) {
    for (const auto& e : scan.error()) texts.push_back(e.text());
  }
  return texts;
}

std::vector<ScriptToken> tokens_of(std::string_view source) {
  auto tokens = tokenize_script(source);
  EXPECT_TRUE(tokens.has_value()) << source;
  return tokens ? *tokens : std::vector<ScriptToken>{};
}

// Flattens the names of the plain declarations in source order; default, list and re-export forms
// add nothing. The borders between statements are lost, so a test that cares about them has to
// look at `exports` itself.
std::vector<std::string> declared_names(const ModuleScan& scan) {
  std::vector<std::string> names;
  for (const auto& e : scan.exports) {
    if (const auto* d = std::get_if<export_form::Declaration>(&e.form)) {
      names.insert(names.end(), d->names.begin(), d->names.end());
    }
  }
  return names;
}

// Both script tokenizers read characters this way: a character and its
// length in bytes, ASCII or not, and nothing past the end.
TEST(ScriptChars, CharactersAndTheirLengthsInBytes) {
  const std::string source = "a\u00e9\u4e2d\U0001F600/";  // 1, 2, 3 and 4 bytes, then "/"
  const ScriptChars chars(source);
  struct Case {
    std::size_t at;
    char32_t c;
    std::size_t len;
  };
  // Each offset is the sum of the lengths before it: 0, 1, 1+2=3, 3+3=6 and 6+4=10. Offset 11 is
  // the size of the source and 99 lies far past it; both must read as character 0 with length 0.
  for (const auto& k : std::vector<Case>{{0, U'a', 1},
                                         {1, U'\u00e9', 2},
                                         {3, U'\u4e2d', 3},
                                         {6, U'\U0001F600', 4},
                                         {10, U'/', 1},
                                         {11, 0, 0},
                                         {99, 0, 0}}) {
    SCOPED_TRACE(k.at);
    // Starts at 7, a length no case expects, so a `peek` that forgot to set the length at the end
    // of the source would be noticed.
    std::size_t len = 7;
    EXPECT_EQ(chars.peek(k.at, len), k.c);
    EXPECT_EQ(len, k.len);
    EXPECT_EQ(chars.peek(k.at), k.c);
  }
  EXPECT_TRUE(chars.at_char(10, '/'));
  EXPECT_FALSE(chars.at_char(0, 'b'));
  // The std::string has its terminating null at index 11, but the bounds check comes first, so not
  // even a null character matches there.
  EXPECT_FALSE(chars.at_char(11, '\0'));
  // The module scan reads a non-ASCII identifier whole.
  const auto tokens = tokens_of("caf\u00e9 = 1");
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens[0].text, "caf\u00e9");
  // Four characters but five bytes: three for "caf" and two for the accented letter.
  EXPECT_EQ(tokens[0].end, 5u);
}

TEST(ScanTestModule, EmptyAndCommentOnlySourcesScanEmpty) {
  for (std::string_view source :
       {"", "  \n\t\r\n", "// import x from 'a'\n/* export const y = 1 */\n"}) {
    EXPECT_EQ(scan_module(source), ModuleScan{}) << source;
  }
}

TEST(ScanTestModule, ThreeLineModuleGivesExactSpansAndLines) {
  const std::string source =
      "import { twice } from 'common';\n"
      "export const answer = twice(21);\n"
      "export default answer;\n";
  // Guards the hand-counted offsets below: the lines take 32, 33 and 23 bytes with their line
  // breaks, 88 in all. After an edit to the source the test stops here instead of reporting
  // puzzling span mismatches.
  ASSERT_EQ(source.size(), 88u);
  ModuleScan scan = scan_module(source);
  ASSERT_EQ(scan.imports.size(), 1u);
  // The end is exclusive: 31 takes in the `;` at byte 30 and leaves the line break at 31.
  EXPECT_EQ(scan.imports[0],
            (ImportStatement{"common", {{Kind::Named, "twice", "twice"}}, 0, 31, 1}));
  ASSERT_EQ(scan.exports.size(), 2u);
  // Only the keyword is in the span, 32 to 38, so replacing it leaves `const answer = ...` in
  // place.
  EXPECT_EQ(scan.exports[0], (ExportStatement{export_form::Declaration{{"answer"}}, 32, 38, 2}));
  // `export default` is 14 bytes long, 65 to 79; the expression after it stays outside the span.
  EXPECT_EQ(scan.exports[1], (ExportStatement{export_form::DefaultExpression{}, 65, 79, 3}));
  EXPECT_EQ(scan.modules, std::vector<std::string>{"common"});
}

TEST(ScanTestModule, ImportForms) {
  ModuleScan scan = scan_module(
      "import x, { a, b as c } from 'm';\n"
      "import y, * as ns from 'n'\n"
      "import 'side';\n"
      "import {} from 'm'\n"
      "import { a as b, } from \"o\";\n");
  ASSERT_EQ(scan.imports.size(), 5u);
  EXPECT_EQ(scan.imports[0].bindings,
            (std::vector<ImportBinding>{
                {Kind::Default, "", "x"}, {Kind::Named, "a", "a"}, {Kind::Named, "b", "c"}}));
  EXPECT_EQ(scan.imports[0].end, 33u);  // after the `;`
  EXPECT_EQ(scan.imports[1].bindings,
            (std::vector<ImportBinding>{{Kind::Default, "", "y"}, {Kind::Namespace, "", "ns"}}));
  // The second statement starts at 34, after the 33 bytes of the first and its line break, and is
  // 26 bytes long.
  EXPECT_EQ(scan.imports[1].end, 34u + 26u);  // after the string: no `;`
  EXPECT_TRUE(scan.imports[2].bindings.empty());
  EXPECT_EQ(scan.imports[2].specifier, "side");
  EXPECT_EQ(scan.imports[2].line, 3u);
  // An empty `{}` gives the same empty bindings as a bare `import 'side'`, so later code cannot
  // tell the two apart by them.
  EXPECT_TRUE(scan.imports[3].bindings.empty());
  // The comma before `}` is accepted and adds no binding.
  EXPECT_EQ(scan.imports[4].bindings, (std::vector<ImportBinding>{{Kind::Named, "a", "b"}}));
  // 'm' is imported by the first and the fourth statement but listed once.
  EXPECT_EQ(scan.modules, (std::vector<std::string>{"m", "n", "side", "o"}));
}

// The keyword alone does not make a statement: calls, `import.meta`, members after `.` or `?.`,
// property keys and nested positions must all be passed over. In the last two cases the keyword
// stands inside parentheses or brackets, where the token's depth is still 0 because it counts
// curly braces only.
TEST(ScanTestModule, ImportsThatAreNoStatements) {
  for (std::string_view source : {
           "const p = import('m');",
           "const u = import.meta.url;",
           "obj.import(x);",
           "a?.export;",
           "const o = { import: 1, export: 2 };",
           "a,\nimport: 1",
           "function f() { import x from 'm'; }",
           "f(import x from 'm');",
           "[import x from 'm'];",
       }) {
    EXPECT_EQ(scan_module(source), ModuleScan{}) << source;
  }
}

TEST(ScanTestModule, ImportStatementErrors) {
  struct Case {
    std::string_view source;
    std::string error;
  };
  // Running out of tokens gives the same message as meeting a wrong one: `import { a` and `import
  // { a b }` both expect ',' or '}'. No case may yield a follow-up error from the tokens left
  // after the broken part.
  const Case cases[] = {
      {"import { 'a' } from 'm';", "line 1: expected exported name in import { ... }"},
      {"import { a as } from 'm';", "line 1: expected local identifier after 'as'"},
      {"import { a b } from 'm';", "line 1: expected ',' or '}' in import { ... }"},
      {"import { a", "line 1: expected ',' or '}' in import { ... }"},
      {"import {", "line 1: expected exported name in import { ... }"},
      {"import * from 'm';", "line 1: expected 'as' after '*' in import statement"},
      {"import * as 'ns' from 'm';", "line 1: expected identifier after '* as'"},
      {"import x 'm';", "line 1: expected 'from' in import statement"},
      {"import x from m;", "line 1: expected module name string after 'from'"},
      {"import x, 'm';",
       "line 1: expected import bindings ({ ... }, * as ns, or default identifier)"},
      {"\n\nimport ;",
       "line 3: expected import bindings ({ ... }, * as ns, or default identifier)"},
      {"import", "line 1: expected import bindings ({ ... }, * as ns, or default identifier)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scan_errors(c.source), std::vector<std::string>{c.error}) << c.source;
}

TEST(ScanTestModule, SpecifiersAreDecodedAndMustBeModuleNames) {
  // The script text of the first specifier is com\-mon; decoding drops the backslash, so both
  // imports name the same module. Duplicates are therefore found on decoded names, not on source
  // text.
  ModuleScan scan = scan_module("import a from 'com\\-mon';\nimport b from \"com-mon\";\n");
  EXPECT_EQ(scan.imports[0].specifier, "com-mon");
  EXPECT_EQ(scan.modules, std::vector<std::string>{"com-mon"});

  std::optional<ModuleOrigin> origin = ModuleOrigin{"lib", "test-modules/lib.toml"};
  auto failed = scan_test_module_source(
      "import a from './lib.js';\nimport b from 'ok';\nexport * from 'B';\n", origin, true);
  ASSERT_FALSE(failed.has_value());
  // The valid import of 'ok' between the two bad statements adds no error. The second error comes
  // from an `export *`, so re-exports go through the same name check as imports.
  ASSERT_EQ(failed.error().size(), 2u);
  EXPECT_EQ(failed.error()[0],
            (TestModuleError{TestModuleError::Specifier{"./lib.js", origin, 1}}));
  EXPECT_EQ(failed.error()[1].text(),
            "line 3: module specifier \"B\" must be a TestModule name (not a path or URL)");
}

TEST(ScanTestModule, ModulesKeepTheirFirstMention) {
  auto scan = scan_test_module_source(
      "import x from 'b';\nimport y from 'a';\nimport z from 'b';\nexport * from 'a';\n",
      ModuleOrigin{"lib", "test-modules/lib.toml"}, true);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->modules, (std::vector<std::string>{"b", "a"}));
  // Only the module list drops duplicates; each import statement keeps its own entry because the
  // linker has to replace each span.
  EXPECT_EQ(scan->imports.size(), 3u);
  // A specifier that is no TestModule name is refused, whatever came first.
  auto refused = scan_test_module_source("import x from 'b';\nimport y from 'https://x';\n",
                                         std::nullopt, false);
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(refused.error().size(), 1u);
  EXPECT_EQ(refused.error()[0].code(), "test_module.invalid_import");
}

TEST(ScanTestModule, ExportsInATestScriptAreErrors) {
  auto failed = scan_test_module_source("export const x = 1;\nimport y from 'm';\n  export { y }",
                                        std::nullopt, false);
  ASSERT_FALSE(failed.has_value());
  ASSERT_EQ(failed.error().size(), 2u);
  EXPECT_EQ(failed.error()[0], (TestModuleError{TestModuleError::ExportOutsideModule{1}}));
  EXPECT_EQ(failed.error()[1], (TestModuleError{TestModuleError::ExportOutsideModule{3}}));
  EXPECT_EQ(failed.error()[0].code(), "test.script");
}

TEST(ScanTestModule, DestructuringDeclarationBindsEveryName) {
  ModuleScan scan = scan_module("export const {a, b: [c, ...d], [k]: e, 'f': g} = o, h = 1;");
  ASSERT_EQ(scan.exports.size(), 1u);
  EXPECT_EQ(scan.exports[0].start, 0u);
  EXPECT_EQ(scan.exports[0].end, 6u);
  // Property keys are not bindings: `b: [c, ...d]` binds c and d but not b, `[k]: e` binds e, and
  // `'f': g` binds g. The name h comes from a second declarator, after the initialiser `o` has
  // been skipped.
  EXPECT_EQ(declared_names(scan), (std::vector<std::string>{"a", "c", "d", "e", "g", "h"}));

  scan = scan_module(
      "export let [, x = f(1, [2]), [y], {z = {q: 1}}, ...rest] = v;\n"
      "export var {p: {q: [r]}, ...others} = w, s;\n");
  // The hole at the start of the array binds nothing. Defaults are skipped as whole expressions,
  // so the commas in `f(1, [2])` start no new element and q in `{q: 1}` is not a name. From `p:
  // {q: [r]}` only r is bound.
  EXPECT_EQ(declared_names(scan),
            (std::vector<std::string>{"x", "y", "z", "rest", "r", "others", "s"}));
}

TEST(ScanTestModule, ExportForms) {
  ModuleScan scan = scan_module(
      "export function f() {}\n"
      "export class C {}\n"
      "export default function g() {}\n"
      "export { a, b as c, };\n"
      "export { d as e } from 'm'\n"
      "export * as ns from 'n';\n"
      "export * from 'o'\n");
  ASSERT_EQ(scan.exports.size(), 7u);
  EXPECT_EQ(scan.exports[0], (ExportStatement{export_form::Declaration{{"f"}}, 0, 6, 1}));
  EXPECT_EQ(scan.exports[1], (ExportStatement{export_form::Declaration{{"C"}}, 23, 29, 2}));
  EXPECT_EQ(scan.exports[2], (ExportStatement{export_form::DefaultDeclaration{"g"}, 41, 55, 3}));
  // A list is replaced as a whole, so its span runs over the 22 bytes from 72 to 94 with the `;`,
  // while the declaration forms above end after their keywords.
  EXPECT_EQ(scan.exports[3],
            (ExportStatement{export_form::List{{{"a", "a"}, {"b", "c"}}}, 72, 94, 4}));
  // Without a `;` the span ends right after the module string: 95+26=121.
  EXPECT_EQ(scan.exports[4],
            (ExportStatement{export_form::ListFrom{"m", {{"d", "e"}}}, 95, 121, 5}));
  EXPECT_EQ(scan.exports[5], (ExportStatement{export_form::NamespaceFrom{"n", "ns"}, 122, 146, 6}));
  EXPECT_EQ(scan.exports[6], (ExportStatement{export_form::AllFrom{"o"}, 147, 164, 7}));
  // Code that tells the forms apart by index depends on the order of the variant's alternatives;
  // AllFrom is the seventh, so its index is 6. Reordering them would fail here.
  EXPECT_EQ(scan.exports[6].form.index(), 6u);
  EXPECT_EQ(scan.modules, (std::vector<std::string>{"m", "n", "o"}));
}

// Only a plain `function` or `class` followed by a name counts as a default declaration. Async
// functions and generators are treated as expressions even when they have a name. In `class
// extends B`, `extends` is an Identifier token like any other, so it must be kept from passing as
// the class name.
TEST(ScanTestModule, DefaultExportsOfAnonymousAndAsyncFunctionsAreExpressions) {
  struct Case {
    std::string_view source;
    ExportForm form;
  };
  const Case cases[] = {
      {"export default function () {}", export_form::DefaultExpression{}},
      {"export default async function f() {}", export_form::DefaultExpression{}},
      {"export default function* g() {}", export_form::DefaultExpression{}},
      {"export default class {}", export_form::DefaultExpression{}},
      {"export default function f() {}", export_form::DefaultDeclaration{"f"}},
      {"export default class K extends B {}", export_form::DefaultDeclaration{"K"}},
      {"export default class extends B {}", export_form::DefaultExpression{}},
      {"export default 42;", export_form::DefaultExpression{}},
  };
  for (const Case& c : cases) {
    ModuleScan scan = scan_module(c.source);
    ASSERT_EQ(scan.exports.size(), 1u) << c.source;
    EXPECT_EQ(scan.exports[0].form, c.form) << c.source;
    // `export default` spans 14 bytes in each case, so the linker replaces the same stretch
    // whatever follows.
    EXPECT_EQ(scan.exports[0].end, 14u) << c.source;
  }
}

TEST(ScanTestModule, ExportStatementErrors) {
  struct Case {
    std::string_view source;
    std::string error;
  };
  // Where the tokens run out decides the message: `[a,` ends where another element could start and
  // is reported as unterminated, while `[a` ends where a separator is due and reports the missing
  // ',' or ']'. The patterns `{}` and `[]` are well formed but are refused because the declaration
  // binds no name.
  const Case cases[] = {
      {"export async function f() {}", "line 1: unsupported export syntax"},
      {"export 42;", "line 1: unsupported export syntax"},
      {"export 'x';", "line 1: unsupported export syntax"},
      {"\nexport", "line 2: unsupported export syntax"},
      {"export function* g() {}", "line 1: expected identifier in exported declaration"},
      {"export class {}", "line 1: expected identifier in exported declaration"},
      {"export { 'a' };", "line 1: expected identifier in export { ... }"},
      {"export { a as 'b' };", "line 1: expected identifier after 'as' in export { ... }"},
      {"export { a b };", "line 1: expected ',' or '}' in export { ... }"},
      {"export { a } from m;", "line 1: expected module name string after 'from'"},
      {"export * as 'x' from 'm';", "line 1: expected identifier after 'export * as'"},
      {"export * 'm';", "line 1: expected 'from' in export * statement"},
      {"export * from m;", "line 1: expected module name string after 'from'"},
      {"export const {} = o;", "line 1: expected binding name in export declaration"},
      {"export const [] = o;", "line 1: expected binding name in export declaration"},
      {"export const 1;", "line 1: expected identifier or destructuring pattern"},
      {"export const", "line 1: expected identifier or destructuring pattern"},
      {"export const [", "line 1: unterminated destructuring array pattern"},
      {"export const [a,", "line 1: unterminated destructuring array pattern"},
      {"export const [a b] = o;", "line 1: expected ',' or ']' in destructuring pattern"},
      {"export const [a", "line 1: expected ',' or ']' in destructuring pattern"},
      {"export const {", "line 1: unterminated destructuring object pattern"},
      {"export const {a,", "line 1: unterminated destructuring object pattern"},
      {"export const {a b} = o;", "line 1: expected ',' or '}' in destructuring pattern"},
      {"export const {'a' b} = o;", "line 1: expected ':' after string property in destructuring"},
      {"export const {[k] b} = o;",
       "line 1: expected ':' after computed property in destructuring"},
      {"export const {[k", "line 1: expected ':' after computed property in destructuring"},
      {"export const {1: a} = o;", "line 1: expected property name in destructuring pattern"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scan_errors(c.source), std::vector<std::string>{c.error}) << c.source;
}

TEST(ScanTestModule, DeepDestructuringIsRefusedNotRecursedWithoutBound) {
  // 129 brackets, one more than the limit. They are balanced and have an initialiser, so the
  // nesting is the only thing to refuse.
  std::string deep = "export const " + std::string(kMaxPatternNesting + 1, '[') + "a" +
                     std::string(kMaxPatternNesting + 1, ']') + " = o;";
  EXPECT_EQ(scan_errors(deep),
            std::vector<std::string>{"line 1: destructuring pattern nested too deeply"});
  // Exactly 128 levels still pass: the limit itself is allowed.
  std::string fits = "export const " + std::string(kMaxPatternNesting, '[') + "a" +
                     std::string(kMaxPatternNesting, ']') + " = o;";
  EXPECT_EQ(declared_names(scan_module(fits)), std::vector<std::string>{"a"});
}

TEST(ScanTestModule, StatementErrorsAreAllCollectedWithTheOrigin) {
  std::optional<ModuleOrigin> origin = ModuleOrigin{"lib", "test-modules/lib.toml"};
  auto failed = scan_test_module_source(
      "import * from 'a';\nexport const ok = 1;\nexport 5;\nimport x from '../y';\n", origin, true);
  ASSERT_FALSE(failed.has_value());
  ASSERT_EQ(failed.error().size(), 3u);
  EXPECT_EQ(failed.error()[0],
            test_module_syntax_error("expected 'as' after '*' in import statement", origin, 1));
  EXPECT_EQ(failed.error()[1], test_module_syntax_error("unsupported export syntax", origin, 3));
  EXPECT_EQ(failed.error()[2], (TestModuleError{TestModuleError::Specifier{"../y", origin, 4}}));
}

TEST(ScanTestModule, RegularExpressionsAndDivision) {
  // The script text is /[/}]\//g. Neither the slash inside the class nor the escaped one ends the
  // expression; the one before g does.
  ModuleScan scan = scan_module("const r = /[/}]\\//g;\nexport const x = 1;\n");
  EXPECT_EQ(declared_names(scan), std::vector<std::string>{"x"});

  auto tokens = tokens_of("a = b / c / d");
  // If the first slash opened a regular expression, `/ c /` would become one Literal and only five
  // tokens would remain.
  ASSERT_EQ(tokens.size(), 7u);
  EXPECT_EQ(tokens[3].kind, TokenKind::Punctuator);
  EXPECT_EQ(tokens[5].kind, TokenKind::Punctuator);

  tokens = tokens_of("return /x}/i.test(s)");
  ASSERT_GE(tokens.size(), 2u);
  EXPECT_EQ(tokens[1].kind, TokenKind::Literal);
  EXPECT_EQ(tokens[1].start, 7u);
  // The flag belongs to the literal: the slash is at 7 and the end after `i` is 12. `return` is an
  // Identifier token just like a variable name, yet a slash after it starts an expression rather
  // than a division.
  EXPECT_EQ(tokens[1].end, 12u);
  EXPECT_EQ(tokens.back().depth, 0u);

  // After `)` and `]` a slash divides.
  tokens = tokens_of("(a) / 2; x[1] / 3; f() / g");
  std::size_t divisions = 0;
  for (const auto& t : tokens)
    divisions += t.kind == TokenKind::Punctuator && t.text == "/" ? 1 : 0;
  // All three slashes must be punctuators; one read as the start of a regular expression would
  // swallow text up to the next slash and lower the count.
  EXPECT_EQ(divisions, 3u);
}

TEST(ScanTestModule, TemplateLiteralsWithNestedSubstitutions) {
  // The substitution holds an object whose value is another template. The `}` that closes the
  // object must not end the outer substitution, so the tokenizer has to match braces separately
  // for each open template.
  const std::string source = "const t = `a${ {k: `n${1}`}.k }b\n`;\nexport const y = 2;\n";
  ModuleScan scan = scan_module(source);
  ASSERT_EQ(scan.exports.size(), 1u);
  EXPECT_EQ(scan.exports[0].line, 3u);
  EXPECT_EQ(declared_names(scan), std::vector<std::string>{"y"});

  auto tokens = tokens_of("`a${x}b${y}c`");
  // Segments include their delimiters, so the five tokens cover the source without a gap: 0-4,
  // 4-5, 5-9, 9-10 and 10-13.
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[0].end, 4u);  // "`a${"
  EXPECT_EQ(tokens[1].text, "x");
  EXPECT_EQ(tokens[2].start, 5u);  // "}b${"
  EXPECT_EQ(tokens[2].end, 9u);
  EXPECT_EQ(tokens[4].end, 13u);
  EXPECT_EQ(tokens[4].kind, TokenKind::Literal);
}

TEST(ScanTestModule, TokensCarryDepthAndLine) {
  auto tokens = tokens_of("{ a }\n} }\n...x ?.y a?.5:1 1e+5 'q\\'s'");
  ASSERT_GE(tokens.size(), 5u);
  EXPECT_EQ(tokens[0].depth, 1u);
  EXPECT_EQ(tokens[1].depth, 1u);
  EXPECT_EQ(tokens[2].depth, 0u);
  EXPECT_EQ(tokens[3].depth, 0u);  // never below 0
  EXPECT_EQ(tokens[3].line, 2u);
  std::vector<std::string> texts;
  // Tokens 0 to 4 are the braces and the `a` checked above; the list starts at `...`.
  for (std::size_t i = 5; i < tokens.size(); ++i) texts.push_back(tokens[i].text);
  // In `a?.5:1` a digit follows the dot, so this is a conditional `?` and the number .5, not
  // optional chaining. `1e+5` comes out as three tokens: a literal, `+` and a literal. Literals
  // carry empty text, hence the empty strings.
  EXPECT_EQ(texts, (std::vector<std::string>{"...", "x", "?.", "y", "a", "?", "", ":", "", "", "+",
                                             "", "q's"}));
  EXPECT_EQ(tokens.back().kind, TokenKind::String);
  EXPECT_EQ(tokens.back().line, 3u);

  tokens = tokens_of("été = $x_1 + _y; \xC2\xA0 →");
  // The no-break space counts as white space and gives no token. The arrow is no identifier
  // character and becomes a one-character punctuator.
  ASSERT_EQ(tokens.size(), 7u);
  EXPECT_EQ(tokens[0].text, "été");
  EXPECT_EQ(tokens[2].text, "$x_1");
  EXPECT_EQ(tokens[6].text, "→");
  EXPECT_EQ(tokens[6].kind, TokenKind::Punctuator);
}

TEST(ScanTestModule, StringDecoding) {
  auto tokens = tokens_of("'a\\nb\\tc\\rd\\x41\\\\e\\\nf'");
  ASSERT_EQ(tokens.size(), 1u);
  // Besides n, t and r, an escaped character here just loses its backslash, so `\x41` gives x41. A
  // backslash before a line break removes both, which joins e and f.
  EXPECT_EQ(tokens[0].text, "a\nb\tc\rdx41\\ef");
}

TEST(ScanTestModule, TokenizerErrorsAndTheirLines) {
  struct Case {
    std::string_view source;
    std::string error;
  };
  const Case cases[] = {
      {"\n\nconst s = 'ab\ncd';", "line 3: unterminated string"},
      {"const s = 'a\\\nb\nc';", "line 2: unterminated string"},
      {"x;\nconst s = \"a\\\nbc", "line 2: unterminated string"},
      {"/* a\nb\nc", "line 3: unterminated block comment"},
      {"/*/ export const a = 1;", "line 1: unterminated block comment"},
      {"\nx = /abc\n/;", "line 2: unterminated regular expression"},
      {"x = /a\\\n/;", "line 1: unterminated regular expression"},
      {"x = /[/]", "line 1: unterminated regular expression"},
      {"\n`abc\n${x}\ndef", "line 3: unterminated template literal"},
      {"`abc", "line 1: unterminated template literal"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scan_errors(c.source), std::vector<std::string>{c.error}) << c.source;

  // A tokenizer error is the only error, and it carries the origin.
  std::optional<ModuleOrigin> origin = ModuleOrigin{"m", "test-modules/m.toml"};
  auto failed = scan_test_module_source("export 5;\n'open", origin, true);
  ASSERT_FALSE(failed.has_value());
  ASSERT_EQ(failed.error().size(), 1u);
  EXPECT_EQ(failed.error()[0], test_module_syntax_error("unterminated string", origin, 2));
}

TEST(ScanTestModule, LineContinuationsCountTowardsLaterLines) {
  ModuleScan scan =
      scan_module("const s = 'a\\\nb';\nexport const x = `\n${1}\\\n`;\nexport const y = 1;");
  ASSERT_EQ(scan.exports.size(), 2u);
  // One line break is hidden in the continued string and one follows its statement: 1+2=3.
  EXPECT_EQ(scan.exports[0].line, 3u);
  // The template adds a raw line break and a continued one, and the break after its `;` makes it
  // 3+3=6.
  EXPECT_EQ(scan.exports[1].line, 6u);
}

TEST(ScanTestModule, DeclarationsEndAtLineBreaksUnlessContinued) {
  ModuleScan scan = scan_module("export const a = 1\nexport const b = 2\n");
  EXPECT_EQ(declared_names(scan), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(scan.exports[1].line, 2u);

  // A leading `+` continues the initialiser, so the comma after it starts a
  // second declarator; a bare name on the next line does not.
  EXPECT_EQ(declared_names(scan_module("export const a = x\n  + y, b = 2;")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(declared_names(scan_module("export const a = x\ny, b = 2;")),
            (std::vector<std::string>{"a"}));
  // `typeof` still needs its operand, so the line break does not end the initialiser, and the
  // comma after x starts the declarator b.
  EXPECT_EQ(declared_names(scan_module("export const a = typeof\nx, b = 2;")),
            (std::vector<std::string>{"a", "b"}));
}

TEST(ScanTestModule, SkipExpressionStopsWhereTheExpressionEnds) {
  struct Case {
    std::string_view source;
    std::size_t stop;  // token index
  };
  // A stop equal to the number of tokens means the expression ran to the end, as in `a` followed
  // by `(b)`, four tokens. In `{a: 1}}` the unmatched brace, token 5, ends it. Line breaks inside
  // the call's parentheses do not count, but the one after `)` does, since `z` cannot continue the
  // call.
  const Case cases[] = {
      {"a + f(b, c), d", 8},                                 // the comma at depth 0
      {"[1, 2]; x", 5},      {"{a: 1}}", 5}, {"a\n(b)", 4},  // `(` continues
      {"a\n!b", 1},          {"a\n...b", 1}, {"x ?.\ny", 3}, {"'s'\n?.y", 3}, {"f(\n1\n)\nz", 4},
  };
  for (const Case& c : cases) {
    auto tokens = tokens_of(c.source);
    std::size_t cursor = 0;
    skip_expression(tokens, cursor);
    EXPECT_EQ(cursor, c.stop) << c.source;
  }
}

TEST(ScanTestModule, StatementEndTakesAFollowingSemicolon) {
  auto tokens = tokens_of("a ; b");
  std::size_t cursor = 1;
  // The cursor stands on the `;` at byte 2, so the end moves from 1, after `a`, to 3 and the
  // cursor steps past it.
  EXPECT_EQ(statement_end(tokens, cursor), 3u);
  EXPECT_EQ(cursor, 2u);
  cursor = 3;
  // A cursor equal to the token count is valid: there is no `;` to take, so the end is that of `b`
  // and the cursor stays.
  EXPECT_EQ(statement_end(tokens, cursor), 5u);
  EXPECT_EQ(cursor, 3u);
  // The vector is a temporary that lives until the end of the full expression, so the pointer is
  // good only inside this call.
  EXPECT_TRUE(is_from_keyword(&tokens_of("from")[0]));
  // The decoded text of the string is also from, so the token's kind has to be checked along with
  // its text.
  EXPECT_FALSE(is_from_keyword(&tokens_of("'from'")[0]));
  EXPECT_FALSE(is_from_keyword(nullptr));
}

TEST(ScanTestModule, ManyStatementsOnOneLineScanInLinearTime) {
  // Every initialiser would run to the end of the line; statements that
  // overlap must not pass over the same tokens again.
  std::string source;
  // At five tokens a statement this makes 200,000 tokens. Going over the rest of the line for each
  // statement would take about 40,000 times 100,000, or four billion, steps. No clock is read, so
  // such a regression would show only as a very slow run.
  const int count = 40000;
  for (int i = 0; i < count; ++i) source += "export const a" + std::to_string(i) + " = 1 ";
  ModuleScan scan = scan_module(source);
  EXPECT_EQ(scan.exports.size(), static_cast<std::size_t>(count));
}

}  // namespace
}  // namespace td::spec
