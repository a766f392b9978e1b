// Size and count bounds of the single-object rules, built in code where a
// fixture file would be unwieldy.

#include <gtest/gtest.h>

#include <string>

#include "td-spec/file/rules_suite.hpp"
#include "td-spec/file/rules_test_target.hpp"
#include "td-spec/file/rules_tests.hpp"

namespace td::spec {
namespace {

// Flattens findings to "code: message", so one comparison covers their number, order and text.
// Paths are left out, and tests that care about them check them separately.
std::vector<std::string> codes(const Diagnostics& found) {
  std::vector<std::string> out;
  for (const auto& d : found) out.push_back(d.code + ": " + d.message);
  return out;
}

// A small browser test that gives no findings by itself, so whatever a test below reports comes
// from what it changed.
Test browser_test() {
  Test test;
  test.timeout = "1m";
  test.browser = TestBrowser{.start_url = ParamText::literal("https://shop.example/")};
  return test;
}

TEST(TestRuleLimits, ScriptsUpTo256KiB) {
  spec::Test test = browser_test();
  // 256 KiB is 262,144 bytes, the largest size that passes. The single byte appended below crosses
  // the bound.
  test.script = std::string(262'144, 'x');
  Diagnostics found;
  check_test_object("tests/t.toml", test, found);
  EXPECT_TRUE(found.empty());
  test.script += 'x';
  // `found` is still empty from the passing call, so it needs no clearing here.
  check_test_object("tests/t.toml", test, found);
  EXPECT_EQ(codes(found),
            std::vector<std::string>{"test.script_size: script is larger than 256 KiB"});

  found.clear();
  // Module scripts have the same bound but a code of their own.
  check_test_module_object("test-modules/m.toml", TestModule{std::string(262'144, 'x')}, found);
  EXPECT_TRUE(found.empty());
  check_test_module_object("test-modules/m.toml", TestModule{std::string(262'145, 'x')}, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].code, "test_module.script_size");
  EXPECT_EQ(found[0].path, "spec.script");
}

TEST(TestRuleLimits, TimeoutOfExactlyTenMinutes) {
  spec::Test test = browser_test();
  // Ten minutes are 600 seconds. The value in nanoseconds is one nanosecond more, so it catches a
  // comparison that looks at whole seconds alone and would let it pass.
  for (auto [timeout, ok] :
       {std::pair{"10m", true}, {"600s", true}, {"600000000001ns", false}, {"601s", false}}) {
    test.timeout = timeout;
    Diagnostics found;
    check_test_object("tests/t.toml", test, found);
    EXPECT_EQ(found.empty(), ok) << timeout;
  }
}

TEST(TestRuleLimits, FileCountAndTotalSize) {
  spec::Test test = browser_test();
  // These 33 names and "noext" make 34 files. The count is reported once and first, and the names
  // are still checked after it.
  for (int i = 0; i < 33; ++i)
    test.files["f" + std::to_string(i) + ".txt"] = TestFile{TestFile::Encoding::text, "x"};
  test.files["noext"] = TestFile{TestFile::Encoding::text, "x"};
  Diagnostics found;
  check_test_object("tests/t.toml", test, found);
  EXPECT_EQ(codes(found),
            (std::vector<std::string>{
                "test.files: 34 files; a test has at most 32",
                "test.files: file name \"noext\" has no extension (orders.csv, logo.png)",
            }));

  // 786,432 bytes in all pass; one byte more does not. A file that does not
  // decode adds nothing.
  test = browser_test();
  // The bound is 768 × 1024 = 786,432 bytes. This file leaves room for three.
  test.files["a.bin"] = TestFile{TestFile::Encoding::text, std::string(786'432 - 3, 'a')};
  // Size is counted after decoding: these four characters are three bytes, which fill the total
  // exactly. Counting the encoded text would exceed it by one.
  test.files["b.bin"] = TestFile{TestFile::Encoding::base64, "YWFh"};  // "aaa"
  // "!" is outside the base64 alphabet. If these 1,000 characters counted, a size finding would
  // join the decoding one.
  test.files["c.bin"] = TestFile{TestFile::Encoding::base64, std::string(1000, '!')};
  found.clear();
  check_test_object("tests/t.toml", test, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].message.starts_with("c.bin: base64 does not decode: ")) << found[0].message;
  // Replaces the earlier entry with four decoded bytes, so the total is 786,429 + 4 = 786,433.
  test.files["b.bin"] = TestFile{TestFile::Encoding::base64, "YWFhYQ=="};  // "aaaa"
  found.clear();
  check_test_object("tests/t.toml", test, found);
  // The decoding finding stays first and the total size comes after it.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].message,
            "the files are 786433 bytes; a test's files are at most 768 KiB in all");
  EXPECT_EQ(found[1].path, "spec.files");
}

TEST(TestRuleLimits, ParameterNamesUpTo63Characters) {
  spec::Test test = browser_test();
  // The first character counts towards the length: this name has 63 characters and passes, the
  // next has 64 and does not.
  test.params["$" + std::string(62, 'a')] = Param{};
  test.params["_" + std::string(63, 'a')] = Param{};
  Diagnostics found;
  check_test_object("tests/t.toml", test, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, "spec.params._" + std::string(63, 'a'));
}

TEST(TestRuleLimits, FiftyOneCookiesAreAllStillChecked) {
  spec::Test test = browser_test();
  // Indexes run from 0 to 50, so the bad name set below sits on the one cookie past the limit.
  // Finding it shows that the checks do not stop at 50.
  for (int i = 0; i < 51; ++i)
    test.browser->cookies.push_back(TestCookie{.name = "c", .value = ParamText::literal("")});
  test.browser->cookies[50].name = "bad name";
  Diagnostics found;
  // Calls the browser check directly, without the other rules of check_test_object.
  check_test_browser_target("tests/t.toml", test, found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].message, "at most 50 cookies");
  EXPECT_EQ(found[0].path, "spec.browser.cookies");
  EXPECT_EQ(found[1].path, "spec.browser.cookies.50.name");
}

TEST(TestRuleLimits, BothTargetsHideTheTargetRules) {
  spec::Test test = browser_test();
  // The ftp URL and the empty app are bait for the rules of each target. Neither shows up in the
  // expected list, while the files rule still reports.
  test.browser->start_url = ParamText::literal("ftp://x");
  test.desktop = TestDesktop{.app = ParamText::literal("")};
  test.files["a.txt"] = TestFile{};
  Diagnostics found;
  check_test_object("tests/t.toml", test, found);
  EXPECT_EQ(codes(found),
            (std::vector<std::string>{"test.target: a test has either browser or desktop",
                                      "test.files: files are for browser tests (app.upload)"}));
}

TEST(SuiteRuleLimits, CasesAndCaseNames) {
  Suite suite;
  suite.tests = {"a"};
  // One case more than the 64 allowed. The names of the first two are then set to 128 and 129
  // characters, so just index 1 breaks the name rule.
  for (int i = 0; i < 65; ++i)
    suite.cases.push_back(SuiteCaseRow{.name = "case-" + std::to_string(i)});
  suite.cases[0].name = std::string(128, 'x');
  suite.cases[1].name = std::string(129, 'x');
  Diagnostics found;
  check_suite_object("suites/s.toml", suite, found);
  EXPECT_EQ(codes(found), (std::vector<std::string>{
                              "suite.cases: suite has 65 cases; at most 64 are allowed",
                              "suite.cases: cases.1.name must be 1 to 128 printable characters"}));
}

TEST(SuiteRuleLimits, MatrixCombinationCount) {
  Suite suite;
  suite.tests = {"a"};
  auto values = [](int n) {
    std::vector<boost::json::value> out;
    for (int i = 0; i < n; ++i) out.emplace_back(i);
    return out;
  };
  // 4 × 8 = 32 combinations is the most that passes, and 6 × 6 = 36 below is too many.
  suite.matrix = {{"a", values(4)}, {"b", values(8)}};
  Diagnostics found;
  check_suite_object("suites/s.toml", suite, found);
  EXPECT_TRUE(found.empty());
  suite.matrix = {{"a", values(6)}, {"b", values(6)}};
  check_suite_object("suites/s.toml", suite, found);
  EXPECT_EQ(codes(found),
            std::vector<std::string>{
                "suite.matrix: matrix produces 36 combinations; at most 32 are allowed"});
  // The product saturates rather than wrapping round to a small number.
  found.clear();
  suite.matrix.clear();
  // Nine keys of 256 values make 2^72 combinations. Wrapped to 64 bits that would be 0 and pass
  // the limit, so the expected count is the largest 64-bit value, 2^64 - 1.
  for (int k = 0; k < 9; ++k) suite.matrix["k" + std::to_string(k)] = values(256);
  check_suite_object("suites/s.toml", suite, found);
  EXPECT_EQ(codes(found), std::vector<std::string>{
                              "suite.matrix: matrix produces 18446744073709551615 combinations; "
                              "at most 32 are allowed"});
}

}  // namespace
}  // namespace td::spec
