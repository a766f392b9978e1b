/*
 * Checks event conversion, number parsing and redaction by comparing the JSON text they produce
 * with expected text. The first two tests run tables of input and output pairs through a small
 * helper or a direct call, and the last one edits a nested value in place and checks both the
 * count and the result.
 */
#include "td-vector/tap.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"

namespace td::vector {
namespace {

// Dereferences the parse result unchecked, so the text passed in must be valid JSON.
boost::json::value json(std::string_view text) { return *core::read_json(text); }

// A refused event shows as "(nothing)", which is not JSON, so both outcomes fit in one table.
std::string converted(std::string_view event) {
  auto out = parse_vector_tap_events(json(event));
  return out ? core::to_json_text(*out) : std::string("(nothing)");
}

TEST(VectorTapEvents, ConvertedToTheNativeShape) {
  // The text is compared exactly, so member order matters too. Several rows pin fallbacks: a
  // metric of 5 acts like {}, a log beats a metric in the same event, unpadded raw_bytes gives an
  // empty string, and a tag without a value gives null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"metric": {}})", R"({"metric":{"name":null,"kind":"incremental"}})"},
      {R"({"metric": 5})", R"({"metric":{"name":null,"kind":"incremental"}})"},
      {R"({"log": {"value": 1}, "metric": {}})", R"({"log":null})"},
      {R"({"metric": {"gauge": {"value": 1.5}, "kind": "Absolute", "name": "up"}})",
       R"({"metric":{"name":"up","kind":"absolute","gauge":{"value":1.5}}})"},
      {R"({"metric": {"name": "c", "namespace": "", "kind": 3, "counter": {"value": "42"},
          "interval_ms": "1000", "timestamp": {"seconds": "1"}}})",
       R"({"metric":{"name":"c","timestamp":{"seconds":"1"},"interval_ms":1000,"kind":"incremental","counter":{"value":42}}})"},
      {R"({"metric": {"name": "s", "namespace": 4, "set": {"values": ["7", "a"]}}})",
       R"({"metric":{"name":"s","kind":"incremental","set":{"values":[7,"a"]}}})"},
      {R"({"metric": {"name": "h", "aggregated_histogram3": {"buckets": [{"count": "3", "upper_limit": 0.5}], "count": "9"}}})",
       R"({"metric":{"name":"h","kind":"incremental","aggregated_histogram":{"buckets":[{"count":3,"upper_limit":0.5}],"count":9}}})"},
      {R"({"metric": {"name": "d", "distribution2": {"samples": []}}})",
       R"({"metric":{"name":"d","kind":"incremental","distribution":{"samples":[],"statistic":"histogram"}}})"},
      {R"({"metric": {"name": "d", "distribution2": {"statistic": "Summary", "samples": []}}})",
       R"({"metric":{"name":"d","kind":"incremental","distribution":{"statistic":"summary","samples":[]}}})"},
      {R"({"metric": {"name": "t", "tags_v1": {"host": "x", "env": "p"},
          "tags_v2": {"host": {"values": [{"value": "a"}, {}, {"value": "b"}]},
                      "only": {"values": [{}]}, "bad": 3}}})",
       R"({"metric":{"name":"t","tags":{"host":"b","env":"p","only":null,"bad":null},"kind":"incremental"}})"},
      {R"({"log": {"value": {"map": {"fields": {"message": {"raw_bytes": "aGk="}, "n": {"integer": "-5"},
          "f": {"float": "NaN"}, "g": {"float": "1e3"}, "b": {"boolean": true},
          "bad": {"raw_bytes": "aGk"}, "l": {"array": {"items": [{"null_value": 0}]}},
          "m": {"map": 3}}}}}})",
       R"({"log":{"message":"hi","n":-5,"f":null,"g":1000.0,"b":true,"bad":"","l":[null],"m":{}}})"},
      {R"({"log": {"fields": {"a": {"integer": 1}}}})", R"({"log":{"a":1}})"},
      {R"({"log": {}})", R"({"log":{}})"},
      {R"({"trace": {}})", "(nothing)"},
      {"[1]", "(nothing)"},
      {"null", "(nothing)"},
  };
  for (const auto& [event, expected] : cases) {
    // One expectation serves all rows, so the trace is what names the failing event.
    SCOPED_TRACE(event);
    EXPECT_EQ(converted(event), expected);
  }
}

TEST(VectorTapEvents, NumericTexts) {
  // Rows sit at the edges: one past the largest int64 turns into a float, while a lone sign, a
  // double sign or a leading space leaves the text as it was.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("42")", "42"},         {R"("+7")", "7"},
      {R"("-0")", "0"},          {R"("9223372036854775808")", "9.223372036854776e18"},
      {R"("1e3")", "1000.0"},    {R"("2.5")", "2.5"},
      {R"("Infinity")", "null"}, {R"("-inf")", "null"},
      {R"("nan")", "null"},      {R"("1e400")", "null"},
      {R"("")", R"("")"},        {R"("-")", R"("-")"},
      {R"("+-1")", R"("+-1")"},  {R"(" 1")", R"(" 1")"},
      {R"("abc")", R"("abc")"},  {"true", "true"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(core::to_json_text(numeric_json_value(json(text))), expected);
  }
  // Checks the stored kind itself: plain digits give an int64, while an exponent gives a double
  // even for a whole number such as 1000.
  EXPECT_TRUE(numeric_json_value(json(R"("42")")).is_int64());
  EXPECT_TRUE(numeric_json_value(json(R"("1e3")")).is_double());
}

TEST(VectorTapEvents, RedactionByNameAtAnyDepth) {
  auto value =
      json(R"({"a": {"CARD": 1, "x": [{"card": "<redacted>"}, {"deeper": {"Card": {"n": 1}}}]},
                        "cardx": 2})");
  // CARD and the last Card change. The middle card already holds the marker and cardx matches only
  // in part, hence 2.
  EXPECT_EQ(redact_json_fields_by_name(value, {"Card"}), 2u);
  EXPECT_EQ(
      core::to_json_text(value),
      R"({"a":{"CARD":"<redacted>","x":[{"card":"<redacted>"},{"deeper":{"Card":"<redacted>"}}]},"cardx":2})");
  auto untouched = json(R"({"card": 1})");
  // An empty name list must leave the value as it is.
  EXPECT_EQ(redact_json_fields_by_name(untouched, {}), 0u);
  EXPECT_EQ(core::to_json_text(untouched), R"({"card":1})");
}

}  // namespace
}  // namespace td::vector
