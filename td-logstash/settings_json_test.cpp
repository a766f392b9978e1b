/*
 * Checks how plugin settings turn into JSON, comparing serialized text so that key order and
 * number kinds count too. Most rows go through the parser and ls_attributes_to_json; the number
 * test builds LsNumber directly, and the merge test feeds parsed JSON to merge_json_setting.
 */
#include "td-logstash/settings_json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"

#include "td-lscl/parse.hpp"

namespace td::logstash {
namespace {

// A parse failure is recorded without stopping the test and gives an empty text, so the remaining
// rows of a table still run.
std::string settings(std::string_view body, bool escapes = true, bool booleans = false) {
  auto attributes = lscl::parse_ls_attributes(body);
  EXPECT_TRUE(attributes.has_value()) << body;
  if (!attributes) return "";
  return core::to_json_text(
      boost::json::value(ls_attributes_to_json(*attributes, escapes, booleans)));
}

// Values merge left to right, two at a time: "a" and "b" become ["a","b"], which then absorbs "c"
// without nesting.
TEST(LogstashSettingsJson, RepeatedSettingsMerge) {
  struct Case {
    std::string body;
    std::string json;
  };
  // 1 and 1.0 differ in kind and stay a pair, while the bareword yes and the string "yes" give the
  // same JSON string and collapse.
  const Case cases[] = {
      {R"(add_tag => "a" add_tag => "b")", R"({"add_tag":["a","b"]})"},
      {R"(add_tag => "a" add_tag => "b" add_tag => "c")", R"({"add_tag":["a","b","c"]})"},
      {R"(add_tag => ["a"] add_tag => ["b", "c"])", R"({"add_tag":["a","b","c"]})"},
      {R"(x => 1 x => 1)", R"({"x":1})"},
      {R"(x => 1 x => 1.0)", R"({"x":[1,1.0]})"},
      {R"(x => "a" x => ["b"])", R"({"x":["a",["b"]]})"},
      {R"(x => "a" x => "a")", R"({"x":"a"})"},
      {R"(x => yes x => "yes")", R"({"x":"yes"})"},
      {R"(h => { "k" => 1 "m" => 2 } h => { "k" => 3 })", R"({"h":{"m":2,"k":[1,3]}})"},
      {R"(h => { "k" => { "a" => 1 } } h => { "k" => { "b" => 2 } })",
       R"({"h":{"k":{"a":1,"b":2}}})"},
      // The repeated key leaves its place to the last one and goes last.
      {R"(a => 1 b => 2 c => 3 a => 4)", R"({"c":3,"b":2,"a":[1,4]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings(c.body), c.json) << c.body;
}

TEST(LogstashSettingsJson, ValuesByKind) {
  struct Case {
    std::string value;
    std::string json;
    bool escapes = true;
    bool booleans = false;
  };
  // 12345678901234567890 would fit 64 unsigned bits but exceeds the signed maximum,
  // 9223372036854775807, and becomes a double; the signed minimum stays an integer.
  const Case cases[] = {
      {"5", "5"},
      {"-5", "-5"},
      {"-0", "0"},
      {"12345678901234567890", "1.2345678901234567e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"true", "\"true\""},
      {"true", "true", true, true},
      {"false", "false", true, true},
      {"True", "\"True\"", true, true},
      {R"("a\tb")", R"("a\tb")"},
      {R"("a\tb")", R"("a\\tb")", false},
      {R"('it\'s')", R"("it's")"},
      {R"({ "q\"k" => 1 bare => 2 3 => 4 })", R"({"q\"k":1,"bare":2,"3":4})"},
      {R"({ "q\"k" => 1 })", R"({"q\\\"k":1})", false},
      {R"([1, "a", [bb]])", R"([1,"a",["bb"]])"},
      {R"(json { charset => "UTF-8" })", R"({"json":{"charset":"UTF-8"}})"},
      {"json {}", R"({"json":{}})"},
      {"json", R"("json")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(settings("v => " + c.value, c.escapes, c.booleans), R"({"v":)" + c.json + "}")
        << c.value;
}

// Serialized text cannot tell a signed 5 from an unsigned one, so the kind is asked directly: -5
// is signed, +5 and -0 are unsigned.
TEST(LogstashSettingsJson, NumbersKeepTheirKind) {
  auto value = [](std::string text) {
    return ls_value_to_json(lscl::LsValue{lscl::LsNumber{std::move(text)}}, true, false);
  };
  EXPECT_TRUE(value("-5").is_int64());
  EXPECT_TRUE(value("+5").is_uint64());
  EXPECT_EQ(value("+5").get_uint64(), 5u);
  EXPECT_TRUE(value("-0").is_uint64());
  EXPECT_TRUE(value("9223372036854775808").is_double());
  EXPECT_TRUE(value("1.2.3").is_string());  // not a decimal number: kept as written
  EXPECT_EQ(value("1.2.3").get_string(), "1.2.3");
}

// Only an array in first place absorbs, so {} followed by [1] makes a pair; inside objects the
// same rules apply to each shared key.
TEST(LogstashSettingsJson, MergeRules) {
  auto j = [](std::string_view text) { return boost::json::parse(text); };
  struct Case {
    std::string first, second, merged;
  };
  const Case cases[] = {
      {"null", "null", "null"},
      {"true", "false", "[true,false]"},
      {"1", "-1", "[1,-1]"},
      {"2.5", "2.5", "2.5"},
      {"[]", "[]", "[]"},
      {"{}", "[1]", "[{},[1]]"},
      {R"({"a":[1]})", R"({"a":2,"b":3})", R"({"a":[1,2],"b":3})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::to_json_text(merge_json_setting(j(c.first), j(c.second))), c.merged)
        << c.first << " + " << c.second;
}

}  // namespace
}  // namespace td::logstash
