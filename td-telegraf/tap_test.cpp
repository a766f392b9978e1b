/*
 * Checks the texts a tap is built from: the state metric, quoted field values, point patterns and
 * the tag put into an input's options. Most cases sit in tables of input and expected result, and
 * a failing row prints its input. The tests share no state and run no agent; they work on strings
 * and parsed JSON alone.
 */
#include "td-telegraf/tap.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace td::telegraf {
namespace {

namespace json = boost::json;

TEST(TelegrafTap, StateLineIsOneLineProtocolMetric) {
  // A window of 0 comes out as 1i, while limit and seconds_left may be 0, as the second call
  // shows.
  EXPECT_EQ(tap_state_line({"cpu", "a\"b"}, 10, 0, 30, {}),
            "taldrin_tap_state points=\"cpu,a\\\"b\",limit=10i,window=1i,seconds_left=30i,"
            "redact=\"\"\n");
  EXPECT_EQ(tap_state_line({}, 0, 5, 0, {"Password", "token"}),
            "taldrin_tap_state points=\"\",limit=0i,window=5i,seconds_left=0i,"
            "redact=\"Password,token\"\n");
  EXPECT_EQ(influx_string("a\\\"b"), "\"a\\\\\\\"b\"");
}

TEST(TelegrafTap, PointPatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // "ab*ba" must not match "aba": the texts before and after a star may not share a character,
  // here the b. A star may also stand for nothing, so "cpu*" matches "cpu".
  const Case cases[] = {
      {"cpu*", "cpu", true},       {"cpu*", "cpu.edge", true}, {"*edge", "cpu.edge", true},
      {"c*u*e", "cpu.edge", true}, {"ab*ba", "aba", false},    {"*", "", true},
      {"*", "anything", true},     {"cpu", "cpu", true},       {"cpu", "cpu.edge", false},
      {"a*b*c", "acb", false},     {"a**c", "ac", true},       {"*x*", "abc", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tap_point_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

TEST(TelegrafTap, TagsFollowTheOptionsUnlessRawSetsThem) {
  struct Case {
    const char* options;
    std::optional<std::string_view> raw;
    const char* expected;
  };
  // A taginclude list gains the tap tag, since Telegraf drops tags not listed there; the string
  // form stays as it is.
  const Case cases[] = {
      {R"({})", std::nullopt, R"({"tags":{"taldrin_tap":"cpu.a"}})"},
      {R"({"tags":{"team":"x"}})", std::nullopt, R"({"tags":{"team":"x","taldrin_tap":"cpu.a"}})"},
      {R"({"taginclude":["host"]})", std::nullopt,
       R"({"taginclude":["host","taldrin_tap"],"tags":{"taldrin_tap":"cpu.a"}})"},
      {R"({"taginclude":"host"})", std::nullopt,
       R"({"taginclude":"host","tags":{"taldrin_tap":"cpu.a"}})"},
      {R"({})", "tags = { team = \"a\" }", R"({})"},
      {R"({})", "taginclude = [\"x\"]", R"({})"},
      {R"({})", "interval = \"1s\"", R"({"tags":{"taldrin_tap":"cpu.a"}})"},
  };
  for (const auto& c : cases) {
    auto options = json::parse(c.options).as_object();
    ASSERT_TRUE(add_tap_tag("inputs.cpu.a", "cpu.a", options, c.raw).has_value()) << c.options;
    // Compares serialized text, so key order counts: Boost.JSON keeps insertion order.
    EXPECT_EQ(json::serialize(options), c.expected) << c.options;
  }
  auto bad = json::parse(R"({"tags":"x"})").as_object();
  auto refused = add_tap_tag("inputs.cpu", "cpu", bad, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "telegraf.tags");
  EXPECT_EQ(refused.error().message, "inputs.cpu: tags must be a table");
}

}  // namespace
}  // namespace td::telegraf
