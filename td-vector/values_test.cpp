/*
 * Pins the exact TOML text that option values, given as JSON literals, turn into: inline forms,
 * refused text, and the layout of a whole nested table. Strings are compared in full, so even a
 * change of spacing or key order fails.
 */
#include "td-vector/values.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/toml_read.hpp"

namespace td::vector {
namespace {

// Dereferences the result unchecked, so the text has to be valid JSON.
boost::json::value json(std::string_view text) { return *core::read_json(text); }

TEST(VectorValues, InlineForms) {
  // Text with a line break is expected as a ''' literal, which knows no escapes; text that ends in
  // a quote, or holds ''' or a bell character, has to use the escaped form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", R"("")"},
      {"true", "true"},
      {"-42", "-42"},
      {"18446744073709551615", "18446744073709551615"},
      {"2.0", "2.0"},
      {"0.5", "0.5"},
      {"1e21", "1e21"},
      {R"("a\"b")", R"("a\"b")"},
      {R"("line one\nline 'two' ok")", "'''\nline one\nline 'two' ok'''"},
      {R"("ends with\nquote'")", R"("ends with\nquote'")"},
      {R"("tab\tand\nbell\u0007")", R"("tab\tand\nbell\u0007")"},
      {R"("three '''\nin a row")", R"("three '''\nin a row")"},
      {"[]", "[]"},
      {R"([1, "a", null])", R"([1, "a", ""])"},
      {R"({"secretRef": "db"})", R"("@{taldrin:db}")"},
      {R"({"secretRef": "db", "format": "Bearer {} and {}", "other": 1})",
       R"("Bearer @{taldrin:db} and @{taldrin:db}")"},
      {R"({"secretRef": "db", "format": "no hole"})", R"("no hole")"},
      {R"({"secretRef": 7})", R"("@{taldrin:}")"},
      // A secret reference among tables keeps the array inline.
      {R"([{"secretRef": "a"}, {"b": 1, "a.b": {"c": []}}])",
       R"(["@{taldrin:a}", { "a.b" = { c = [] }, b = 1 }])"},
      {R"([1, {"k": "v"}, {}])", R"([1, { k = "v" }, {  }])"},
      // Tables in an inline array that hold an array of plain tables.
      {R"([1, {"list": [{"x": 1}, {"y": 2}]}])", R"([1, { list = [{ x = 1 }, { y = 2 }] }])"},
      {R"([[{"x": 1}], 2])", R"([[{ x = 1 }], 2])"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(value);
    auto lowered = lower_option_value(json(value));
    ASSERT_TRUE(lowered.has_value());
    ASSERT_TRUE(lowered->has_value());
    EXPECT_EQ(**lowered, text);
  }
  // Success without text: an object, or an array of nothing but tables, needs headers of its own.
  for (std::string_view tables : {R"({})", R"({"a": 1})", R"([{"a": 1}, {}])"}) {
    auto lowered = lower_option_value(json(tables));
    ASSERT_TRUE(lowered.has_value());
    EXPECT_FALSE(lowered->has_value()) << tables;
  }
}

// A format text of a secret reference is refused too: it would put a
// placeholder into the artifact that no secret reference asked for.
TEST(VectorValues, ForgedPlaceholdersAreRefusedAnywhere) {
  // The prefix alone is enough for refusal, with or without a closing brace.
  for (std::string_view value :
       {R"("x@{taldrin")", R"(["ok", "@{taldrin/token}"])", R"([1, {"k": "@{taldrin:x}"}])",
        R"({"secretRef": "a", "x": 1, "format": "@{taldrin"})"}) {
    SCOPED_TRACE(value);
    auto lowered = lower_option_value(json(value));
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error().code, "vector.reserved_text");
    EXPECT_EQ(lowered.error().message,
              "@{taldrin\u2026 is reserved for Taldrin's own placeholders");
  }
}

// Raw text has to come before the first header, since TOML gives a key after a header to that
// table. The secret reference `a` is an object yet sorts among the plain keys.
TEST(VectorValues, TablesGoAfterPlainKeysDepthFirstAndRawBetween) {
  std::string out;
  auto written = write_toml_table(
      out, "sinks.\"a.b\"",
      json(R"({"z": 1, "nested": {"y": {"deep": true}, "x": 2}, "list": [{"n": 1}, {"n": 2}],
               "a key": "v", "a": {"secretRef": "s"}})")
          .as_object(),
      std::string_view("raw = 1\n\r\n"));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(out, R"(a = "@{taldrin:s}"
"a key" = "v"
z = 1
raw = 1

[[sinks."a.b".list]]
n = 1

[[sinks."a.b".list]]
n = 2

[sinks."a.b".nested]
x = 2

[sinks."a.b".nested.y]
deep = true
)");
  // The output has no header for the prefix itself, so one is put in front before parsing it back.
  EXPECT_TRUE(core::read_toml("[sinks.\"a.b\"]\n" + out).has_value());
}

}  // namespace
}  // namespace td::vector
