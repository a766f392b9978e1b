/*
 * Checks how a Suite is read from JSON and written back, which inputs are refused and with what
 * text, and the two helpers for quarantine and labels. Most tests send spec text through
 * read_spec_record and compare either the rewritten JSON or the error. The field order in Suite's
 * describe() shows through in several places: the written text, the list of expected field names
 * and the array form. Moving a field there changes all three.
 */
#include "td-spec/objects/suite.hpp"

#include <gtest/gtest.h>

#include "td-core/json.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::spec_value;

// Returns the refusal with the path of the field at fault, or an empty string if the read
// succeeds. An input that is wrongly accepted thus fails the comparison with its expected text.
std::string suite_refusal(std::string_view text) {
  auto r = read_spec_record<Suite>(spec_value(text));
  return r ? std::string() : r.error().spec_detail();
}

// A failed read is recorded and gives an empty string, so the caller's comparison fails as well
// instead of touching a missing value.
std::string round_trip(std::string_view text) {
  auto r = read_spec_record<Suite>(spec_value(text));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().spec_detail());
  return r ? core::to_json_text(core::to_json_value(*r)) : std::string();
}

// Every field of a suite has a default, so an empty table is a complete suite. Whether a field is
// written depends on its rule: retries and failFast are left out at their default value, while
// maxParallel is left out only when absent, which is why a zero survives.
TEST(SuiteObject, EmptyTableReadsAndWritesEmpty) {
  auto s = read_spec_record<Suite>(spec_value("{}"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->retries, 0u);
  EXPECT_FALSE(s->fail_fast);
  EXPECT_FALSE(s->max_parallel.has_value());
  EXPECT_EQ(core::to_json_text(core::to_json_value(*s)), "{}");
  // Zero retries and a false failFast are not written; a zero maxParallel is.
  EXPECT_EQ(round_trip(R"({"retries":0,"failFast":false,"maxParallel":0})"),
            R"({"maxParallel":0})");
}

TEST(SuiteObject, FullSuiteRoundTripsInDeclarationOrder) {
  // The input names the fields in reverse, and the output follows describe(). Several spellings
  // are evened out on the way: the kind {"webhook": null} becomes a plain string, and the row
  // ["admin"] is read by position and written as a table without its empty params. The params come
  // back as a, b because spec_value hands over keys in byte order.
  EXPECT_EQ(
      round_trip(R"({
        "notify": [{"kind": "github", "url": "https://hooks", "on": ["failed"], "secretRef": "GH", "repo": "o/r",
                    "context": "ci"}, {"kind": {"webhook": null}, "url": "https://w"}],
        "timezone": "Europe/Berlin", "schedule": "0 3 * * *", "failFast": true, "maxParallel": 4, "retries": 2,
        "quarantine": ["flaky-*"],
        "cases": [{"name": "guest", "params": {"user": "guest"}}, ["admin"]],
        "matrixExclude": [{"tier": "pro", "locale": "de"}],
        "matrix": {"tier": ["free", "pro"], "locale": ["de", 1, 1.5, true, [1], {"a": 1}]},
        "params": {"b": 1, "a": "x"},
        "environment": "staging",
        "selector": {"matchLabels": {"os": "linux"}},
        "teardown": "cleanup", "setup": "seed",
        "testSelector": {"matchExpressions": [{"key": "team", "operator": "Exists"}]},
        "tests": ["checkout-*", "login"]
      })"),
      R"({"tests":["checkout-*","login"],"testSelector":{"matchExpressions":[{"key":"team","operator":"Exists"}]},)"
      R"("setup":"seed","teardown":"cleanup","selector":{"matchLabels":{"os":"linux"}},"environment":"staging",)"
      R"("params":{"a":"x","b":1},"matrix":{"locale":["de",1,1.5,true,[1],{"a":1}],"tier":["free","pro"]},)"
      R"("matrixExclude":[{"locale":"de","tier":"pro"}],"cases":[{"name":"guest","params":{"user":"guest"}},)"
      R"({"name":"admin"}],"quarantine":["flaky-*"],"retries":2,"maxParallel":4,"failFast":true,)"
      R"("schedule":"0 3 * * *","timezone":"Europe/Berlin","notify":[{"kind":"github","url":"https://hooks",)"
      R"("on":["failed"],"secretRef":"GH","repo":"o/r","context":"ci"},{"kind":"webhook","url":"https://w"}]})");
}

TEST(SuiteObject, ParamsKeepReadOrderWhileMatrixSorts) {
  // Built in memory (not from a file): params keep their order, the matrix
  // and case-row params are written in byte order.
  boost::json::object spec{
      {"params", boost::json::object{{"b", 1}, {"a", 2}}},
      {"matrix", boost::json::object{{"y", boost::json::array{1}}, {"x", boost::json::array{2}}}},
      {"cases", boost::json::array{boost::json::object{
                    {"name", "c"}, {"params", boost::json::object{{"z", 1}, {"m", 2}}}}}}};
  // The object goes straight to the reader without spec_value, so b stays ahead of a. Suite params
  // are a boost::json::object, which keeps insertion order, while the matrix and the params of a
  // case row are std::map and therefore sorted.
  auto s = read_spec_record<Suite>(spec);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(
      core::to_json_text(core::to_json_value(*s)),
      R"({"params":{"b":1,"a":2},"matrix":{"x":[2],"y":[1]},"cases":[{"name":"c","params":{"m":2,"z":1}}]})");
}

TEST(SuiteObject, Refusals) {
  // Each pair holds the input and the full refusal, whose path joins field names and zero-based
  // list positions with dots, as in notify.0.kind. The value 4294967296 is one more than a 32-bit
  // unsigned integer can hold, and 1.0 is refused as a count although it is whole. In the last row
  // the unknown key zeta sorts after tests, so the type error is met first.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"tests":"login"})", R"(tests: invalid type: string "login", expected a sequence)"},
      {R"({"retries":-1})", "retries: invalid value: integer `-1`, expected u32"},
      {R"({"retries":4294967296})", "retries: invalid value: integer `4294967296`, expected u32"},
      {R"({"retries":1.0})", "retries: invalid type: floating point `1.0`, expected u32"},
      {R"({"maxParallel":"2"})", R"(maxParallel: invalid type: string "2", expected u32)"},
      {R"({"failFast":"yes"})", R"(failFast: invalid type: string "yes", expected a boolean)"},
      {R"({"matrix":{"locale":"de"}})",
       R"(matrix.locale: invalid type: string "de", expected a sequence)"},
      {R"({"matrix":[]})", "matrix: invalid type: sequence, expected a map"},
      {R"({"matrixExclude":["x"]})",
       R"(matrixExclude.0: invalid type: string "x", expected a map)"},
      {R"({"params":[1]})", "params: invalid type: sequence, expected a map"},
      {R"({"notify":[{"kind":"slack","url":"u"}]})",
       "notify.0.kind: unknown variant `slack`, expected one of `webhook`, `github`, `gitlab`"},
      {R"({"notify":[{"kind":1,"url":"u"}]})",
       "notify.0.kind: invalid type: integer `1`, expected string or map"},
      {R"({"notify":[{"kind":"webhook","url":"u"},{"kind":"webhook"}]})",
       "notify.1: missing field `url`"},
      {R"({"notify":[["github"]]})",
       "notify.0: invalid length 1, expected struct SuiteNotify with 6 elements"},
      {R"({"cases":[{"params":{}}]})", "cases.0: missing field `name`"},
      {R"({"cases":[[]]})",
       "cases.0: invalid length 0, expected struct SuiteCaseRow with 2 elements"},
      {R"({"cases":["guest"]})",
       R"(cases.0: invalid type: string "guest", expected struct SuiteCaseRow)"},
      {R"({"selector":"app=web"})", "selector: selector must be a table"},
      {R"({"testSelector":{"matchLabels":{"a":1}}})",
       "testSelector: " + core::parse_label_selector_value(spec_value(R"({"matchLabels":{"a":1}})"))
                              .error()
                              .message},
      {R"(5)", "invalid type: integer `5`, expected struct Suite"},
      {R"({"zeta":1,"tests":"x"})", R"(tests: invalid type: string "x", expected a sequence)"},
  };
  for (const auto& [text, detail] : cases) EXPECT_EQ(suite_refusal(text), detail) << text;
}

TEST(SuiteObject, UnknownKeys) {
  // Takes the bare message, which carries no path even for the nested keys below.
  auto message = [](std::string_view text) {
    auto r = read_spec_record<Suite>(spec_value(text));
    return r ? std::string() : r.error().message;
  };
  // The message lists all field names in declaration order, so adding or renaming a field of Suite
  // means updating this text.
  EXPECT_EQ(
      message(R"({"test":["a"]})"),
      "unknown field `test`, expected one of `tests`, `testSelector`, `setup`, `teardown`, `selector`, "
      "`environment`, `params`, `matrix`, `matrixExclude`, `cases`, `quarantine`, `retries`, `maxParallel`, "
      "`failFast`, `schedule`, `timezone`, `notify`");
  // alpha sorts before tests, so the unknown key is the first error.
  EXPECT_EQ(message(R"({"alpha":1,"tests":"x"})").substr(0, 23), "unknown field `alpha`, ");
  // Nested records are strict too, and the message lists the fields of the inner record, not those
  // of the suite.
  EXPECT_EQ(
      message(R"({"notify":[{"kind":"webhook","url":"u","to":"x"}]})"),
      "unknown field `to`, expected one of `kind`, `url`, `on`, `secretRef`, `repo`, `context`");
  // With just two fields the wording changes from "one of" to "or".
  EXPECT_EQ(message(R"({"cases":[{"name":"a","values":{}}]})"),
            "unknown field `values`, expected `name` or `params`");
}

TEST(SuiteObject, ArrayFormReadsPositionally) {
  // Positions follow the declaration order: the list is tests, null leaves testSelector absent and
  // the string is setup. The fields after the third take their defaults.
  auto s = read_spec_record<Suite>(spec_value(R"([["a"],null,"setup-test"])"));
  ASSERT_TRUE(s.has_value()) << s.error().spec_detail();
  EXPECT_EQ(core::to_json_text(core::to_json_value(*s)), R"({"tests":["a"],"setup":"setup-test"})");
  // The first 17 values fill the 17 fields with acceptable values, so the trailing 1 is the only
  // thing to refuse.
  EXPECT_EQ(
      suite_refusal(R"([[],null,null,null,null,null,{},{},[],[],[],0,null,false,null,null,[],1])"),
      // The spec reader names the record for surplus values too.
      "invalid length 18, expected struct Suite with 17 elements");
}

TEST(SuiteObject, NotifyKindInTableFormTakesAnEmptyTable) {
  // TOML has no null, so a file names the variant with an empty table.
  auto s = read_spec_record<Suite>(spec_value(R"({"notify":[{"kind":{"github":{}},"url":"u"}]})"));
  // The fatal check has to come first, since the next line reads through the result.
  ASSERT_TRUE(s.has_value()) << s.error().spec_detail();
  EXPECT_EQ(s->notify.at(0).kind, SuiteNotifyKind::github);
  // A kind carries no data, so a table with content is refused, and the path goes down to the
  // variant name.
  EXPECT_EQ(suite_refusal(R"({"notify":[{"kind":{"github":{"x":1}},"url":"u"}]})"),
            "notify.0.kind.github: invalid type: map, expected unit");
}

TEST(SuiteQuarantine, MatchesStarPatterns) {
  Suite s;
  // A suite without patterns quarantines nothing.
  EXPECT_FALSE(suite_quarantines_test(s, "shop-cart"));
  s.quarantine = {"shop-*"};
  EXPECT_TRUE(suite_quarantines_test(s, "shop-cart"));
  // A pattern has to cover the whole name: "shop-*" does not match when shop- comes later in it.
  EXPECT_FALSE(suite_quarantines_test(s, "my-shop-cart"));
  // The first pattern does not match, so the second one has to be tried.
  s.quarantine = {"login", "*-cart"};
  EXPECT_TRUE(suite_quarantines_test(s, "my-shop-cart"));
}

TEST(SuiteCaseLabel, WithAndWithoutVariant) {
  // No variant means no brackets. The variant text goes in unchanged, so the commas of a matrix
  // label stay within a single pair.
  EXPECT_EQ(format_suite_case_label("login", std::nullopt), "login");
  EXPECT_EQ(format_suite_case_label("login", "tier=free"), "login [tier=free]");
  EXPECT_EQ(format_suite_case_label("checkout", "locale=de,tier=free"),
            "checkout [locale=de,tier=free]");
}

}  // namespace
}  // namespace td::spec
