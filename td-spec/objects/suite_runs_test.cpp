/*
 * Checks how a test, a matrix, exclusions, case rows and fixed values combine into an ordered list
 * of runs. Most tests read suite JSON with the spec reader, expand it with suite_test_runs and
 * compare one string per run, which covers order, label and values together. Exclusion equality
 * and label texts are also checked through direct calls, where single values are easier to vary.
 */
#include "td-spec/objects/suite_runs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "td-core/json.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::spec_value;

// A test declaring the given plain parameters; startUrl refers to baseUrl.
spec::Test test_with(std::vector<std::string> params) {
  spec::Test t;
  t.timeout = "1s";
  t.script = "s";
  t.browser = TestBrowser{};
  t.browser->start_url = ParamText::reference("baseUrl");
  // Each name is declared with a default Param. Passing baseUrl declares it as well, but the start
  // URL's reference keeps it from counting as plain.
  for (auto& p : params) t.params.emplace(p, Param{});
  return t;
}

// The suite fields of a Suite read from JSON.
struct SuiteFields {
  Suite suite;
  explicit SuiteFields(std::string_view json) {
    auto s = read_spec_record<Suite>(spec_value(json));
    // A failed read is reported without ending the test. The suite then stays at its defaults, so
    // a comparison that follows sees an empty matrix and no cases.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().spec_detail());
    if (s) suite = std::move(*s);
  }
};

// Each run as "variant|params" ("-" for no variant).
std::vector<std::string> runs_of(const spec::Test& test, std::string_view suite_json,
                                 const boost::json::object& fixed = {}) {
  SuiteFields f(suite_json);
  std::vector<std::string> out;
  for (const auto& run :
       suite_test_runs(test, f.suite.matrix, f.suite.matrix_exclude, f.suite.cases, fixed)) {
    // The params are written in insertion order, so the expected strings also pin the order of
    // their keys.
    out.push_back(run.variant.value_or("-") + "|" +
                  core::to_json_text(boost::json::value(run.params)));
  }
  return out;
}

using Runs = std::vector<std::string>;
// The JSON names tier first, but the matrix is a sorted map, so labels begin with locale.
constexpr std::string_view kMatrix = R"({"matrix":{"tier":["free","pro"],"locale":["de","en"]}})";

// Declaring a parameter alone creates no variant; something in the suite has to give it values.
TEST(SuiteRuns, NoMatrixNoCasesGivesOneRun) {
  EXPECT_EQ(runs_of(test_with({"tier"}), "{}"), Runs{"-|{}"});
}

TEST(SuiteRuns, MatrixCombinationsFirstKeySlowest) {
  EXPECT_EQ(runs_of(test_with({"locale", "tier"}), kMatrix),
            (Runs{R"(locale=de,tier=free|{"locale":"de","tier":"free"})",
                  R"(locale=de,tier=pro|{"locale":"de","tier":"pro"})",
                  R"(locale=en,tier=free|{"locale":"en","tier":"free"})",
                  R"(locale=en,tier=pro|{"locale":"en","tier":"pro"})"}));
  // The test does not declare locale, so that key neither multiplies the runs nor shows up in a
  // label: two runs, not four. With no declared parameter at all, the next check falls back to the
  // single run without a variant.
  EXPECT_EQ(runs_of(test_with({"tier"}), kMatrix),
            (Runs{R"(tier=free|{"tier":"free"})", R"(tier=pro|{"tier":"pro"})"}));
  EXPECT_EQ(runs_of(test_with({}), kMatrix), Runs{"-|{}"});
}

TEST(SuiteRuns, KeysThatDoNotMultiply) {
  // An empty list, a key the target refers to, and a key the request sets.
  EXPECT_EQ(runs_of(test_with({"tier", "baseUrl", "locale"}),
                    R"({"matrix":{"tier":[],"baseUrl":["a","b"],"locale":["de","en"]}})",
                    {{"locale", "fr"}}),
            Runs{"-|{}"});
  // A direct call is needed to reach the fallback inside suite_matrix_runs, because
  // suite_test_runs returns its own single run before calling it when nothing applies.
  auto t = test_with({"locale", "tier"});
  auto plain = suite_matrix_runs(t, {{"tier", {}}}, {}, {});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_FALSE(plain[0].variant.has_value());
}

TEST(SuiteRuns, Exclusions) {
  auto t = test_with({"locale", "tier"});
  // An entry that names one key removes each combination with that value, whatever the other keys
  // hold, so both pro runs go.
  EXPECT_EQ(
      runs_of(
          t,
          R"({"matrix":{"tier":["free","pro"],"locale":["de","en"]},"matrixExclude":[{"tier":"pro"}]})"),
      (Runs{R"(locale=de,tier=free|{"locale":"de","tier":"free"})",
            R"(locale=en,tier=free|{"locale":"en","tier":"free"})"}));
  // region is neither an applicable key nor fixed: nothing is removed...
  const char* regional =
      R"({"matrix":{"tier":["free","pro"],"locale":["de","en"]},"matrixExclude":[{"locale":"de","region":"eu"}]})";
  EXPECT_EQ(runs_of(t, regional).size(), 4u);
  // ...until the request sets region to eu.
  EXPECT_EQ(runs_of(t, regional, {{"region", "eu"}}),
            (Runs{R"(locale=en,tier=free|{"locale":"en","tier":"free"})",
                  R"(locale=en,tier=pro|{"locale":"en","tier":"pro"})"}));
  // Every combination excluded and no case applies: no run at all.
  EXPECT_EQ(runs_of(test_with({"tier"}),
                    R"({"matrix":{"tier":["free"]},"matrixExclude":[{"tier":"free"}]})"),
            Runs{});
}

TEST(SuiteRuns, ExclusionEqualityKeepsKinds) {
  // The three objects hold an integer, a double and a string. Only the integer equals the excluded
  // integer 1, although 1.0 has the same numeric value and "1" would give the same label.
  boost::json::object one_int{{"x", 1}};
  boost::json::object one_float{{"x", 1.0}};
  boost::json::object one_text{{"x", "1"}};
  const std::vector<PlainValueMap> exclude_int{{{"x", boost::json::value(1)}}};
  EXPECT_TRUE(matrix_exclusion_matches(one_int, {}, exclude_int));
  EXPECT_FALSE(matrix_exclusion_matches(one_float, {}, exclude_int));
  EXPECT_FALSE(matrix_exclusion_matches(one_text, {}, exclude_int));
  // An empty entry removes nothing, even though it has no key that could fail to match.
  EXPECT_FALSE(matrix_exclusion_matches(one_int, {}, {PlainValueMap{}}));
  // Boost.JSON stores signed and unsigned integers as different kinds, but equal integers still
  // match across the two.
  EXPECT_TRUE(
      matrix_exclusion_matches(boost::json::object{{"x", std::uint64_t{1}}}, {}, exclude_int));
  // Lists element by element; tables whatever their key order.
  const std::vector<PlainValueMap> exclude_table{{{"x", spec_value(R"({"a":1,"b":[true,"s"]})")}}};
  boost::json::object table;
  table["x"] = boost::json::object{{"b", boost::json::array{true, "s"}}, {"a", 1}};
  EXPECT_TRUE(matrix_exclusion_matches(table, {}, exclude_table));
  // Turning one nested integer into a double is enough to break the match, so kinds count at depth
  // as well.
  table["x"].as_object()["a"] = 1.0;
  EXPECT_FALSE(matrix_exclusion_matches(table, {}, exclude_table));
}

TEST(SuiteRuns, VariantLabelTexts) {
  // Each pair holds the JSON read and the label expected. The values near the limits guard the
  // switch between the two float forms: 0.00001 has exponent -5 and is written out while 0.000001
  // has -6 and becomes 1e-6, and 1e15 is written out while 1e16 is not.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("de")", "de"},
      {"true", "true"},
      {"false", "false"},
      {"-12", "-12"},
      {"0.5", "0.5"},
      {"2.0", "2.0"},
      {"1e16", "1e+16"},
      {"1500.0", "1500.0"},
      {"0.25", "0.25"},
      {"0.001", "0.001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"2.5e20", "2.5e+20"},
      {"12.5", "12.5"},
      {"0.0", "0.0"},
      {"-0.0", "0.0"},
      {"-2.5", "-2.5"},
      {"1e15", "1000000000000000.0"},
      {"123456789012345.6", "123456789012345.6"},
      {"-1.5e16", "-1.5e+16"},
      {R"(["a","b"])", R"(["a","b"])"},
      {R"({"k":[1,2.0,"q\"x"]})", R"({"k":[1,2.0,"q\"x"]})"},
      {R"([1e16])", "[1e+16]"},
      {"null", "null"},
  };
  for (const auto& [json, text] : cases)
    EXPECT_EQ(matrix_value_label_text(spec_value(json)), text) << json;
  // The special float form belongs to the label alone: the same value reads 1e+16 in the variant
  // and 1e16 in the params. The flag key leads because the matrix is sorted.
  EXPECT_EQ(
      runs_of(test_with({"ratio", "flag"}), R"({"matrix":{"ratio":[0.5,2.0,1e16],"flag":[true]}})"),
      (Runs{R"(flag=true,ratio=0.5|{"flag":true,"ratio":0.5})",
            R"(flag=true,ratio=2.0|{"flag":true,"ratio":2.0})",
            R"(flag=true,ratio=1e+16|{"flag":true,"ratio":1e16})"}));
}

TEST(SuiteRuns, CaseRows) {
  // The admin row also sets other, which the test does not declare. That value is dropped from the
  // run's params while the run itself stays.
  const char* cases =
      R"({"cases":[{"name":"guest","params":{"user":"guest"}},{"name":"admin","params":{"user":"admin","other":1}}]})";
  EXPECT_EQ(runs_of(test_with({"user"}), cases),
            (Runs{R"(guest|{"user":"guest"})", R"(admin|{"user":"admin"})"}));
  // After the matrix runs.
  EXPECT_EQ(
      runs_of(
          test_with({"user", "tier"}),
          R"({"matrix":{"tier":["free"]},"cases":[{"name":"guest","params":{"user":"guest"}}]})"),
      (Runs{R"(tier=free|{"tier":"free"})", R"(guest|{"user":"guest"})"}));
  // A request that sets user keeps the cases applying, with empty params.
  EXPECT_EQ(runs_of(test_with({"user"}), cases, {{"user", "x"}}), (Runs{"guest|{}", "admin|{}"}));
  // Cases without params name repetitions of every test.
  EXPECT_EQ(runs_of(test_with({}), R"({"cases":[{"name":"one"},{"name":"two","params":{}}]})"),
            (Runs{"one|{}", "two|{}"}));
  // Cases that set only undeclared parameters give no case run, even when
  // one case has no params at all.
  EXPECT_EQ(runs_of(test_with({"tier"}),
                    R"({"cases":[{"name":"a","params":{"user":"x"}},{"name":"b"}]})"),
            Runs{"-|{}"});
  // Cases that do not apply leave the matrix runs as they are.
  EXPECT_EQ(runs_of(test_with({"tier"}),
                    R"({"matrix":{"tier":["free"]},"cases":[{"name":"a","params":{"user":"x"}}]})"),
            Runs{R"(tier=free|{"tier":"free"})"});
}

TEST(SuiteRuns, CaseNamesAlreadyUsedGiveNoRun) {
  // The first case bears the label of a matrix run and is dropped, although its locale differs. Of
  // the two cases named x the earlier one stays, so it is the value that shows which row was used.
  EXPECT_EQ(
      runs_of(
          test_with({"locale"}),
          R"({"matrix":{"locale":["de"]},"cases":[{"name":"locale=de","params":{"locale":"fr"}},)"
          R"({"name":"x","params":{"locale":"it"}},{"name":"x","params":{"locale":"es"}}]})"),
      (Runs{R"(locale=de|{"locale":"de"})", R"(x|{"locale":"it"})"}));
  // Matrix runs with equal labels are all kept.
  EXPECT_EQ(runs_of(test_with({"x"}), R"({"matrix":{"x":[1,"1"]}})"),
            (Runs{R"(x=1|{"x":1})", R"(x=1|{"x":"1"})"}));
}

TEST(SuiteRuns, LargestValidSuiteExpandsFully) {
  // 32 combinations (five keys of two values) and 64 cases.
  std::string suite = R"({"matrix":{"a":[1,2],"b":[1,2],"c":[1,2],"d":[1,2],"e":[1,2]},"cases":[)";
  // Each case sets a to its own index, so the params of a run reveal the row it came from.
  for (int i = 0; i < 64; ++i)
    suite += fmt::format(R"({}{{"name":"case-{}","params":{{"a":{}}}}})", i ? "," : "", i, i);
  suite += "]}";
  auto runs = runs_of(test_with({"a", "b", "c", "d", "e"}), suite);
  // The 32 matrix runs and the 64 cases add up to 96; no case name equals a matrix label.
  ASSERT_EQ(runs.size(), 96u);
  // With two values per key the index reads like a binary number whose highest bit is a and lowest
  // is e. Run 1 therefore changes e alone, and run 31 has the second value for all five.
  EXPECT_EQ(runs[0], R"(a=1,b=1,c=1,d=1,e=1|{"a":1,"b":1,"c":1,"d":1,"e":1})");
  EXPECT_EQ(runs[1], R"(a=1,b=1,c=1,d=1,e=2|{"a":1,"b":1,"c":1,"d":1,"e":2})");
  EXPECT_EQ(runs[31], R"(a=2,b=2,c=2,d=2,e=2|{"a":2,"b":2,"c":2,"d":2,"e":2})");
  // Index 32 is the first position after the matrix runs.
  EXPECT_EQ(runs[32], R"(case-0|{"a":0})");
  EXPECT_EQ(runs[95], R"(case-63|{"a":63})");
  // With an exclusion on one key half the combinations go.
  std::string excluded = suite;
  // Position 1 is just behind the opening brace, so the new key joins the same object.
  excluded.insert(1, R"("matrixExclude":[{"e":2}],)");
  // Exclusions act on matrix combinations only: 16 of the 32 remain and all 64 cases stay, which
  // makes 80.
  EXPECT_EQ(runs_of(test_with({"a", "b", "c", "d", "e"}), excluded).size(), 80u);
}

}  // namespace
}  // namespace td::spec
