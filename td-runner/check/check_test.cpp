/*
 * Holds the script check to its exact messages, their order, lines and codes. Most tests are
 * tables: each script goes through check_test_script with a shared context, and the resulting
 * messages are compared with the expected list, so an extra finding fails as surely as an absent
 * one. Syntax errors, key chords, quoting and use from several threads have tests of their own. No
 * scope of answers is installed here, so the checks run in the calling thread. Engine wording is
 * part of many expectations and has to be updated when the engine's messages change.
 */
#include "td-runner/check/check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "td-runner/check/test_names.hpp"

namespace td::runner {
namespace {

// The messages of the findings, in their order.
std::vector<std::string> check_test_script_messages(std::string_view script,
                                                    const TestScriptNames& names) {
  std::vector<std::string> out;
  for (auto& f : check_test_script_findings(script, names)) out.push_back(std::move(f.message));
  return out;
}

// The long texts shared by several cases. This one starts after the name, so a case puts ": page"
// or ": cy" in front of it; the others begin with their own colon. All are meant to follow the
// output of line().
constexpr std::string_view kFramework =
    " is not defined: test scripts use the test API, app.* (app.click({ role: \"button\", "
    "name: \"\u2026\" }); see /catalog/test/api.d.ts)";
constexpr std::string_view kSynchronous =
    ": the test API is synchronous: no async or await (app.click(sel), not await "
    "page.click(sel); see /catalog/test/api.d.ts)";
constexpr std::string_view kCss =
    ": CSS selector string is for browser tests; desktop tests select by { role, name }, "
    "{ text }, { automationId } or { ocr }";
constexpr std::string_view kLiteralAssert =
    ": app.assert with a literal condition never fails; assert on a value, e.g. "
    "app.assert(app.find({ text: \"monatlich\" }), \"price missing\")";

// Adds no colon: the text passed in must bring it, as in line(1, kCss).
std::string line(int n, std::string_view text) { return "line " + std::to_string(n) + std::string(text); }

struct Case {
  std::string_view script;
  ScriptTarget target;
  // Empty when the script must pass. Otherwise the full list in the order of finding.
  std::vector<std::string> messages;  // every finding has the code test.script
};

// The cases play on near misses of these names: params.amout, params["usr"] and "lgo.png" must be
// reported, while params.amount and "logo.png" must not.
const ScriptCheckContext kContext{{"user", "amount"}, {"logo.png", "invoice.pdf"}};

std::vector<std::string> messages(const std::vector<ScriptFinding>& findings,
                                  std::string_view code) {
  std::vector<std::string> out;
  for (const auto& f : findings) {
    // Checks the code here, so that the tables need to list messages only. A failure shows the
    // message it belongs to and the loop goes on.
    EXPECT_EQ(f.code, code) << f.message;
    out.push_back(f.message);
  }
  return out;
}

// Short names keep the table readable. U stands for a target for which neither the browser nor the
// desktop restrictions apply.
constexpr auto B = ScriptTarget::Browser;
constexpr auto D = ScriptTarget::Desktop;
constexpr auto U = ScriptTarget::Unspecified;

TEST(TestScriptCheck, Rules) {
  // Each group sets a reported form beside a similar one that must pass. For example,
  // console.error is reported but console?.error is not, as the rule wants a plain dot. { fetch: 2
  // } passes while { await: 1 } does not, because only some rules exempt property names.
  // app.assert(true, "m") passes, as true is not treated as a literal condition, whereas "x", 1
  // and {} are. The scripts carry line breaks so that the line numbers are tested too.
  const Case cases[] = {
      {"", B, {}},
      {"app.step(\"open\");\napp.click({ role: \"button\", name: \"OK\" });\n"
       "console.log(params.user);",
       B,
       {}},
      // Methods.
      {"app.clik(x);", B, {"line 1: app.clik is not part of the test API"}},
      {"app?.clik(x);", B, {"line 1: app.clik is not part of the test API"}},
      {"\napp.navigate(\"https://x\");", D, {"line 2: app.navigate is for browser tests"}},
      {"app.dismissWindows();", B, {"line 1: app.dismissWindows is for desktop tests"}},
      {"app.navigate(u); app.dismissWindows();", U, {}},
      {"x.app.clik(); a.fetch(); a.params.nope;", B, {}},
      {"app[\"click\"](x);\napp[name];", B,
       {"line 1: dynamic access to app is not allowed",
        "line 2: dynamic access to app is not allowed"}},
      // Asynchronous code, modules, console.
      {"async function f() {\n  await g();\n  await  await h();\n}", B,
       {"line 1: async is not supported; the test API is synchronous",
        "line 2: await is not supported; the test API is synchronous",
        "line 3: await is not supported; the test API is synchronous"}},
      {"const o = { await: 1, fetch: 2, params: 3 };", B,
       {"line 1: await is not supported; the test API is synchronous"}},
      {"const o = { import: 1 };", B, {"line 1: modules are not available in test scripts"}},
      {"console.error(x); console?.error(x); console.log(x);", B,
       {"line 1: console.error is not available; use console.log or print"}},
      // Parameters.
      {"f(params.amount, params?.user, params[\"user\"]);", B, {}},
      {"f(params.amout);\nf(params[\"usr\"]);", B,
       {"line 1: params.amout is not a parameter of this test",
        "line 2: params.usr is not a parameter of this test"}},
      {"const params = { a: 1 };\nf(params.a);", B, {}},
      {"function params() {}\nf(params.a);", B, {}},
      // Other test frameworks.
      {"page.click(\"#ok\");", B, {line(1, std::string(": page") + std::string(kFramework))}},
      {"cy(\"x\");\nconst page = app;\npage.click(x);", B,
       {line(1, std::string(": cy") + std::string(kFramework))}},
      {"let browser = 1; browser.x;", B, {}},
      // Globals.
      {"fetch(u);\nglobalThis.x = 1;\nsetTimeout(f, 1);", B,
       {"line 1: fetch is not available in test scripts",
        "line 2: globalThis is not available in test scripts",
        "line 3: setTimeout is not available in test scripts"}},
      {"const o = { eval: 1 }; o.eval;", B, {}},
      // Selectors.
      {"app.click(\"#ok\");\napp.upload(\"#file\", \"invoice.pdf\");", D,
       {line(1, kCss), "line 2: app.upload is for browser tests"}},
      {"app.click({ css: \"#a\", xpath: \"//b\" });", D,
       {"line 1: selector field css is for browser tests",
        "line 1: selector field xpath is for browser tests"}},
      {"app.waitFor({ url: \"x\", frame: \"f\" });", D,
       {"line 1: app.waitFor({ url }) is for browser tests",
        "line 1: selector field frame is for browser tests"}},
      {"app.click({ automationId: \"ok\" });\napp.waitFor({ window: \"Save\" });\n"
       "app.waitFor({ window: \"Save\", ocr: \"x\" });",
       B,
       {"line 1: selector field automationId is for desktop tests",
        "line 3: selector field window is for desktop tests",
        "line 3: selector field ocr is for desktop tests"}},
      {"app.waitFor([{ window: \"Save\" }]);", B,
       {"line 1: selector field window is for desktop tests"}},
      {"app.click({ css: \"a\", automationId: \"b\" });", U, {}},
      {"app.click([]);", B, {"line 1: selector array must not be empty"}},
      {"app.click([\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\n{ ocr: \"i\" }]);", B,
       {"line 1: selector array has at most 8 selectors",
        "line 2: selector field ocr is for desktop tests"}},
      {"app.click([\"a\", [\"b\"]]);", B, {"line 1: nested selector arrays are not allowed"}},
      {"app.click(sel); app.click(\"a\" + b); app.find(make());", D, {}},
      {"app.drag({ text: \"a\" }, \"#b\");", D, {line(1, kCss)}},
      {"app.expectImage({ image: \"logo.png\" });\napp.find({ image: \"lgo.png\" });", B,
       {"line 2: \"lgo.png\" is not one of the test's files"}},
      // Click button.
      {"app.click(x, { button: \"left\" }); app.click(x, { button: \"Right\" });", B,
       {"line 1: click: unknown button \"Right\" (expected \"left\", \"right\", or \"middle\")"}},
      // Files.
      {"app.expectImage(x, \"logo.png\");\napp.expectImage(x, [\"a\\\"b.png\", \"invoice.pdf\"]);"
       "\napp.upload(\"#f\", [\"x.pdf\", \"y.pdf\"]);",
       B,
       {"line 2: \"a\\\"b.png\" is not one of the test's files",
        "line 3: \"x.pdf\" is not one of the test's files",
        "line 3: \"y.pdf\" is not one of the test's files"}},
      // Literal assertions.
      {"app.assert(true, \"m\"); app.assert(x > 1); app.assert([1]);", B, {}},
      {"app.assert(\"x\", \"m\");\napp.assert(1);\napp.assert({});", B,
       {line(1, kLiteralAssert), line(2, kLiteralAssert), line(3, kLiteralAssert)}},
      // Consecutive equal messages collapse; the same on two lines stays.
      {"app.clik(); app.clik();\napp.clik();", B,
       {"line 1: app.clik is not part of the test API",
        "line 2: app.clik is not part of the test API"}},
      // The tokenizer's error after a clean compile cannot happen for these
      // three forms, which the engine refuses first.
      {"let s = \"a\nb\";", B,
       {"line 1: syntax error: SyntaxError: \"\" string literal contains an unescaped line "
        "break"}},
  };
  for (const auto& c : cases) {
    auto findings = check_test_script(c.script, kContext, c.target);
    // Prints the script on failure, since the cases have no names.
    EXPECT_EQ(messages(findings, "test.script"), c.messages) << c.script;
  }
}

TEST(TestScriptCheck, WithoutAContextNamesAreNotChecked) {
  // kContext would make params.nope a finding. Without a context both the parameter rule and the
  // file rules are skipped, while rules such as the one for unknown methods would still apply.
  auto findings = check_test_script(
      "f(params.nope);\napp.expectImage({ image: \"x.png\" }, \"y.png\");", std::nullopt,
      ScriptTarget::Browser);
  EXPECT_TRUE(findings.empty());
}

// Expected wherever a number ends in an underscore followed by a byte outside ASCII, whether that
// byte starts a valid character or stands alone.
constexpr std::string_view kTrailingSeparator =
    ": syntax error: SyntaxError: underscore can appear only between digits, not after the last "
    "digit in a number";

// A script that does not compile gets the syntax finding and at most one hint about async or
// await. The rules do not run on it, so the unknown method in "app.clik(`x" is not mentioned.
TEST(TestScriptCheck, SyntaxErrors) {
  struct C {
    std::string_view script;
    std::vector<std::string> messages;
  };
  const C cases[] = {
      {"await app.click(\"#ok\");\nawait app.click(\"#b\");",
       {"line 1: syntax error: SyntaxError: await is only valid in async functions, async "
        "generators and modules",
        line(1, kSynchronous)}},
      {"\n\nlet let = 1;",
       {"line 3: syntax error: SyntaxError: a lexical declaration can't define a 'let' "
        "binding"}},
      {"app.click(", {"line 1: syntax error: SyntaxError: expected expression, got end of script"}},
      // The tokenizer fails too: no second finding, and nothing of the rules.
      {"app.clik(`x", {"line 1: syntax error: SyntaxError: `` literal not terminated before "
                       "end of script"}},
      {std::string_view("a\0b", 3), {"syntax error: script contains a NUL byte"}},
      // A numeric separator before a character outside ASCII, which the
      // engine never returns from.
      {"x=1_\xC3\xA9", {line(1, kTrailingSeparator)}},
      {"7_\xAA", {line(1, kTrailingSeparator)}},
      {"app.step(\"a\");\nx=0x1_\xAA", {line(2, kTrailingSeparator)}},
      {"`${1.5e5_\xE2\x80\xA8}`", {line(1, kTrailingSeparator)}},
      {"x = 1\xE2\x80\xA8y = .5_\xC2\xA0", {line(2, kTrailingSeparator)}},
      // After a letter digit of a hexadecimal number too.
      {"x=0xa_\xC3\xA9", {line(1, kTrailingSeparator)}},
      {"x=0xF_\xC3\xA9", {line(1, kTrailingSeparator)}},
      {"x=0xab_cd_\xC3\xA9", {line(1, kTrailingSeparator)}},
      {"x=[0xa_\xC3\xA9]", {line(1, kTrailingSeparator)}},
      {"x=`${0xa_\xC3\xA9}`", {line(1, kTrailingSeparator)}},
      {"f(0xe_\xF0\x9F\x98\x80)", {line(1, kTrailingSeparator)}},
      {"x = 1__a; y = 2_\xC3\xA9",
       {"line 1: syntax error: SyntaxError: number cannot contain multiple adjacent underscores"}},
  };
  for (const auto& c : cases) {
    // The target makes no difference to these scripts, as compiling comes before any rule that
    // looks at it.
    auto findings = check_test_script(c.script, kContext, ScriptTarget::Browser);
    EXPECT_EQ(messages(findings, "test.script"), c.messages) << c.script;
  }
  // After the syntax finding only the first async or await is reported, at
  // its own line.
  auto got = messages(check_test_script("app.step(\"a\");\n\nx = async () => 1; }\nawait f();",
                                        kContext, ScriptTarget::Browser),
                      "test.script");
  ASSERT_EQ(got.size(), 2u);
  // Compares the beginning only, so the engine's wording for the stray brace is left open.
  EXPECT_TRUE(got[0].starts_with("line 3: syntax error: SyntaxError: ")) << got[0];
  EXPECT_EQ(got[1], line(3, kSynchronous));
}

// Where the characters of such a separator are no number, the script is
// taken as before.
TEST(TestScriptCheck, SeparatorsBeforeNonAsciiOutsideNumbers) {
  for (std::string_view script :
       {"app.step(\"1_\xC3\xA9\");", "// 2_\xC3\xA9\napp.step('3_\xC3\xA9');",
        "const x1_\xC3\xA9 = /4_\xC3\xA9/;", "const xab_\xC3\xA9 = 1;", "app.step(`5_\xC3\xA9${6}_\xC3\xA9`); /* 7_\xC3\xA9 */"}) {
    EXPECT_EQ(messages(check_test_script(script, kContext, ScriptTarget::Browser), "test.script"),
              std::vector<std::string>{})
        << script;
  }
  // A stray byte is refused where it stands, as in any other place.
  auto stray = messages(
      check_test_script("app.step(\"7_\xAA\");", kContext, ScriptTarget::Browser), "test.script");
  ASSERT_EQ(stray.size(), 1u);
  // The byte is the one used in "7_\xAA" above. There the number's separator is reported; inside a
  // string the engine complains about the byte itself.
  EXPECT_EQ(stray[0],
            "line 1: syntax error: SyntaxError: 0xAA byte doesn't begin a valid UTF-8 code point");
}

TEST(TestScriptCheck, KeyChordsFollowTheOtherFindings) {
  const std::string script =
      "app.press(\"Alt+Tab\");\napp.press(\"Win+R\");\napp.press(\" ctrl + esc \");\n"
      "app.press(\"Control+Alt+Delete\");\napp.press(\"Ctrl+Tab\");\napp.press(\"Alt+F4\");\n"
      "app.press(\"+\");\napp.press(\"Meta\");\napp.press(\"shift+OS+x\", 2);\n"
      "app.clik();\napp.press(key);";
  auto findings = check_test_script(script, kContext, ScriptTarget::Desktop);
  const std::vector<ScriptFinding> expected = {
      {"line 10: app.clik is not part of the test API", "test.script"},
      {"line 1: press: \"Alt+Tab\" goes to the Windows shell, not the app; desktop tests send "
       "keys to the app only",
       "test.desktop_shell_key"},
      {"line 2: press: \"Win+R\" goes to the Windows shell, not the app; desktop tests send keys "
       "to the app only",
       "test.desktop_shell_key"},
      {"line 3: press: \" ctrl + esc \" goes to the Windows shell, not the app; desktop tests "
       "send keys to the app only",
       "test.desktop_shell_key"},
      {"line 4: press: \"Control+Alt+Delete\" goes to the Windows shell, not the app; desktop "
       "tests send keys to the app only",
       "test.desktop_shell_key"},
      {"line 8: press: \"Meta\" goes to the Windows shell, not the app; desktop tests send keys "
       "to the app only",
       "test.desktop_shell_key"},
      {"line 9: press: \"shift+OS+x\" goes to the Windows shell, not the app; desktop tests "
       "send keys to the app only",
       "test.desktop_shell_key"},
  };
  EXPECT_EQ(findings, expected);
  // Cut off before app.clik, the script holds nothing but the press calls. The chord rule is for
  // desktop tests, so a browser test accepts them all.
  EXPECT_TRUE(check_test_script(script.substr(0, script.find("app.clik")), kContext,
                                ScriptTarget::Browser)
                  .empty());
}

TEST(TestScriptCheck, ShellKeyReasons) {
  EXPECT_EQ(shell_key_reason("alt+esc"), "\"alt+esc\" goes to the Windows shell, not the app");
  // Delete needs control and alt together, so control alone gives no reason, while the next chord
  // has both.
  EXPECT_EQ(shell_key_reason("Ctrl+Del"), std::nullopt);
  EXPECT_EQ(shell_key_reason("ctrl+alt+del"),
            "\"ctrl+alt+del\" goes to the Windows shell, not the app");
  // This modifier is counted as control, and control with escape belongs to the shell.
  EXPECT_EQ(shell_key_reason("controlormeta+escape"),
            "\"controlormeta+escape\" goes to the Windows shell, not the app");
  // Trimmed first, so this is the plus key and not a chord of empty names.
  EXPECT_EQ(shell_key_reason(" + "), std::nullopt);
  EXPECT_EQ(shell_key_reason("ctrl++"), std::nullopt);  // main key empty
  // As the main key it needs no modifier.
  EXPECT_EQ(shell_key_reason("super"), "\"super\" goes to the Windows shell, not the app");
}

TEST(TestScriptCheck, QuotedValues) {
  EXPECT_EQ(quote_value("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote_value("l\nr\rt\t'"), R"("l\nr\rt\t'")");
  // The bytes C2 85 form the control character U+0085 and are escaped as one. C3 A9 is a printable
  // character above that range and is copied unchanged.
  EXPECT_EQ(quote_value("\x01\x7f\xC2\x85\xC3\xA9"), "\"\\u{1}\\u{7f}\\u{85}\xC3\xA9\"");
}

TEST(TestScriptCheck, TestNamesAndCallsOnSeveralThreads) {
  spec::Test test;
  // Only the keys matter: the entries are empty, and their names alone are expected below.
  test.params["user"] = {};
  test.files["logo.png"] = {};
  auto names = test_param_and_file_names(test);
  EXPECT_EQ(names.param_names, std::vector<std::string>{"user"});
  EXPECT_EQ(names.file_names, std::vector<std::string>{"logo.png"});
  // A test with nothing else set is not a desktop test, so the script below is checked as a
  // browser script and may use app.navigate.
  EXPECT_FALSE(names.desktop);
  EXPECT_EQ(check_test_script_messages("app.navigate(params.user);", names),
            std::vector<std::string>{});

  // Each thread has its own engine context; every call its own global.
  std::vector<std::thread> threads;
  // Sized before any thread starts and not resized after, so each thread can write its own element
  // without a lock. The names are shared but only read.
  std::vector<std::vector<std::string>> got(4);
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      // Repeats the check so that the threads overlap and each reuses its engine context. A thread
      // keeps the result of its last round.
      for (int n = 0; n < 20; ++n)
        got[i] = check_test_script_messages("var x = 1;\nlet x = 2;\nf(params.other);", names);
    });
  // Every thread must have ended before the results are read.
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), 1u);
    EXPECT_TRUE(g[0].starts_with("line 2: syntax error: SyntaxError: ")) << g[0];
  }
  // A global's declarations do not survive into the next call.
  EXPECT_TRUE(check_test_script_messages("let y = 1;", names).empty());
  EXPECT_TRUE(check_test_script_messages("let y = 1;", names).empty());
}

}  // namespace
}  // namespace td::runner
