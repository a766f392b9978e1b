/*
 * Exercises the JSON reader, the value locator and the writers on literal texts with known
 * results. Refusals are mostly compared as whole messages, so wording, line and column are part of
 * what the reader promises. Options vary through JsonReadOptions, and its callback is watched by
 * recording the questions it gets. Writer tests that need a tree take it from read_json, so they
 * also rely on the reader keeping integers and doubles apart.
 */
#include "td-core/json_read.hpp"

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include <cmath>
#include <optional>
#include <string>

#include "td-core/json_write.hpp"

namespace td::core {
namespace {

// The column counts the bytes consumed on the line, the offending one included: in "[1 2]" the 2
// is the fourth byte, hence column 4. When the input runs out, as in "[1", it is the length read,
// 2. Malformed UTF-8 is reported at the closing quote, so ed a0 80 gives column 5, while a raw tab
// is reported at its own place.
TEST(ReadJson, RefusesWithReasonAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[}", "expected value at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"{\n}\n\n  ]", "trailing characters at line 4 column 3"},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// The limit refuses the bracket that reaches it: with the default of 128, 127 levels read and the
// 128th opening fails, at column 128.
TEST(ReadJson, StopsAtTheNestingLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(read_json(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = read_json(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 128");
  std::string mixed;
  // Each round opens an object and an array, so 64 rounds make 128 levels drawn from one shared
  // count. Nothing is closed, so the limit has to be met before the end of input is.
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_EQ(read_json(mixed).error().reason, "recursion limit exceeded");
  EXPECT_FALSE(read_json("[[[1]]]", {.max_depth = 3}).has_value());
  EXPECT_TRUE(read_json("[[1]]", {.max_depth = 3}).has_value());
}

TEST(ReadJson, KeepsARepeatedKeyAtItsFirstPlaceWithItsLastValue) {
  auto r = read_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(to_json_text(*r), R"({"a":3,"b":2})");
  // Many members take the hashed path of the object.
  std::string many = "{";
  // Gives k0 to k39, each followed by a comma, so that a second k3 can close the object. It must
  // replace the value at index 3 and not become a 41st member.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"k3\":\"last\"}";
  auto big = read_json(many);
  ASSERT_TRUE(big.has_value());
  const auto& object = big->as_object();
  EXPECT_EQ(object.size(), 40u);
  EXPECT_EQ((object.begin() + 3)->key(), "k3");
  EXPECT_EQ((object.begin() + 3)->value().as_string(), "last");
}

TEST(ReadJson, RefusesARepeatedKeyWhenAsked) {
  JsonReadOptions strict;
  strict.refuse_duplicate_keys = true;
  auto r = read_json(R"({"a":1,"b":{"a":2},"a":3})", strict);
  ASSERT_FALSE(r.has_value());
  // Column 22 is the closing quote of the second outer key a, so the refusal comes before its
  // value is read. The a inside b belongs to another object.
  EXPECT_EQ(r.error().message(), "duplicate field `a` at line 1 column 22");
  // The same key in sibling or nested objects is no repetition.
  EXPECT_TRUE(read_json(R"([{"a":1},{"a":2,"b":{"a":3}}])", strict).has_value());
  // Maps whose last value counts may repeat keys, only at their own level.
  strict.repeatable_under = {"tags"};
  // The exemption covers just the object that is itself the value of tags. An object deeper inside
  // it, one in an array under tags and one under a later sibling are checked as usual.
  EXPECT_TRUE(read_json(R"({"tags":{"a":"1","a":"2"},"b":1})", strict).has_value());
  EXPECT_FALSE(read_json(R"({"tags":{"a":{"b":1,"b":2}}})", strict).has_value());
  EXPECT_FALSE(read_json(R"({"tags":[{"a":1,"a":2}]})", strict).has_value());
  EXPECT_FALSE(read_json(R"({"tags":1,"x":{"a":1,"a":2}})", strict).has_value());
  // Keys compare after their escapes are decoded.
  EXPECT_FALSE(read_json(R"({"a":1,"\u0061":2})", strict).has_value());
}

TEST(ReadJson, FindsARepeatedKeyAmongManyMembers) {
  JsonReadOptions strict;
  strict.refuse_duplicate_keys = true;
  // Repeats before, at and well past the point where the keys are indexed,
  // including a first key repeated last.
  for (const int members : {3, 32, 33, 5000}) {
    // The text keeps a comma after its last member and so serves twice: overwriting that comma
    // with a brace gives the valid object, and appending one more member gives the repeated key.
    std::string text = "{";
    for (int i = 0; i < members; ++i)
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    SCOPED_TRACE(members);
    auto whole = text;
    whole.back() = '}';
    auto read = read_json(whole, strict);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->as_object().size(), static_cast<std::size_t>(members));
    for (const int again : {0, members - 1}) {
      auto repeated = text + "\"k" + std::to_string(again) + "\":0}";
      auto refused = read_json(repeated, strict);
      ASSERT_FALSE(refused.has_value());
      EXPECT_NE(refused.error().message().find("duplicate field `k" + std::to_string(again) + "`"),
                std::string::npos);
    }
  }
}

TEST(ReadJson, AskedWhereARepeatedKeyMayKeepItsLastValue) {
  std::vector<std::string> asked;
  JsonReadOptions strict;
  strict.refuse_duplicate_keys = true;
  // Only the objects under "free" (at any depth) may repeat keys.
  strict.repeatable_at = [&](std::span<const PathSegment> path, std::string_view key) {
    Path p{{path.begin(), path.end()}};
    asked.push_back(p.api_text() + " " + std::string(key));
    // The emptiness test must come first: a repeat in the root object arrives with an empty path,
    // on which front() is undefined.
    return (!path.empty() && path.front().key == "free") || key == "skipped";
  };
  auto kept = read_json(R"({"free":{"x":[{"a":1,"a":2}],"x":3},"n":1})", strict);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->at("free").at("x"), 3);
  // The repeat of a is asked about first because it lies in the first value of x, which is read
  // before the second x is met.
  EXPECT_EQ(asked, (std::vector<std::string>{"free.x[0] a", "free x"}));
  // Each repeat is asked about by its key: one may repeat where another
  // may not.
  asked.clear();
  auto by_key = read_json(R"({"skipped":1,"a":1,"skipped":2,"skipped":3,"a":2})", strict);
  ASSERT_FALSE(by_key.has_value());
  EXPECT_EQ(by_key.error().reason, "duplicate field `a`");
  // An answer is not remembered: skipped is asked about at its second and again at its third
  // occurrence. Refusing a ends the reading.
  EXPECT_EQ(asked, (std::vector<std::string>{". skipped", ". skipped", ". a"}));
  // Keys with escapes are named decoded in the path.
  asked.clear();
  auto refused = read_json("{\"r\\u0065c\":[1,\n {\"a\":1,\"a\":2}]}", strict);
  ASSERT_FALSE(refused.has_value());
  // Columns restart after the line break; counting the leading space, the second a fills bytes 9
  // to 11 of its line.
  EXPECT_EQ(refused.error().message(), "duplicate field `a` at line 2 column 11");
  EXPECT_EQ(asked, (std::vector<std::string>{"rec[1] a"}));
  // No repetition, no question.
  asked.clear();
  EXPECT_TRUE(read_json(R"({"a":{"a":{"a":1}}})", strict).has_value());
  EXPECT_TRUE(asked.empty());
}

TEST(LocateJsonValue, FindsTheValueAtAPath) {
  // The text is awkward to scan on purpose of the checks below: a comma and a bracket inside a
  // string, spaces around a colon, and c given twice with values of different kinds.
  const std::string text = "{\"a\": [1, {\"b\" : \"x,]\"},  [2]],\n \"c\":{\"d\":null}, \"c\": 7 }";
  auto at = [&](std::vector<PathSegment> path) -> std::string {
    auto span = locate_json_value(text, path);
    if (!span) return "none";
    return text.substr(span->begin, span->end - span->begin);
  };
  auto key = [](std::string k) { return PathSegment{PathSegment::Kind::key, std::move(k), 0}; };
  auto index = [](std::size_t i) { return PathSegment{PathSegment::Kind::index, {}, i}; };
  EXPECT_EQ(at({}), text);
  EXPECT_EQ(at({key("a"), index(1), key("b")}), "\"x,]\"");
  EXPECT_EQ(at({key("a"), index(2)}), "[2]");
  EXPECT_EQ(at({key("c")}), "7");  // a repeated key: its last value
  // Three ways to miss: the array ends at index 2, no member is called z, and an index cannot step
  // into an object.
  EXPECT_EQ(at({key("a"), index(3)}), "none");
  EXPECT_EQ(at({key("z")}), "none");
  EXPECT_EQ(at({index(0)}), "none");
  auto b = locate_json_value(text, std::vector<PathSegment>{key("a"), index(1), key("b")});
  ASSERT_TRUE(b);
  // The key's span includes its quotes but not the space before the colon.
  EXPECT_EQ(text.substr(b->key_begin, b->key_end - b->key_begin), "\"b\"");
  // Positions as the reader's messages give them.
  EXPECT_EQ(json_error_at(text, text.find('7') + 1, "x").message(), "x at line 2 column 23");
  // Once the line break itself is consumed, the position is already on the next line, before its
  // first byte.
  EXPECT_EQ(json_error_at(text, text.find('\n') + 1, "x").message(), "x at line 2 column 0");
}

TEST(ReadJson, KeepsIntegerKindsApart) {
  // Dereferences the result unchecked, so it may only be given texts that read.
  auto kind_of = [](std::string_view text) { return read_json(text)->kind(); };
  using boost::json::kind;
  EXPECT_EQ(kind_of("5"), kind::int64);
  EXPECT_EQ(kind_of("-5"), kind::int64);
  EXPECT_EQ(kind_of("-9223372036854775808"), kind::int64);
  // One below the smallest int64 fits neither integer kind, as uint64 holds no negatives, so it
  // becomes a double.
  EXPECT_EQ(kind_of("-9223372036854775809"), kind::double_);
  EXPECT_EQ(kind_of("9223372036854775807"), kind::int64);
  EXPECT_EQ(kind_of("18446744073709551615"), kind::uint64);
  EXPECT_EQ(kind_of("18446744073709551616"), kind::double_);
  EXPECT_EQ(kind_of("5.0"), kind::double_);
  EXPECT_EQ(kind_of("5e0"), kind::double_);
  // Read as an integer, zero has no sign to keep; written as -0.0 it is a double and keeps it.
  EXPECT_EQ(read_json("-0")->as_int64(), 0);
  EXPECT_EQ(read_json("1e-400")->as_double(), 0.0);
  EXPECT_EQ(read_json("0.1")->as_double(), 0.1);
  EXPECT_EQ(read_json("  true ")->as_bool(), true);
}

// Whether a number beyond a double's range reads as zero or is refused
// depends on its true magnitude, whatever the lengths of its digit runs.
TEST(ReadJson, DecidesHugeAndTinyNumbersByTheirMagnitude) {
  // These zeros move the leading digit far from the decimal point, so the exponent alone decides
  // nothing. In the case worth 1e9, the 1 stands at decimal place 200001, and 200010 - 200001
  // leaves 9.
  const std::string zeros(200000, '0');
  struct Case {
    std::string text;
    std::optional<double> value;  // nothing: refused as out of range
  } cases[] = {
      {"0." + zeros + "1e+1000000", std::nullopt},  // about 1e+799999
      {"1" + zeros + "e-1000000", 0.0},             // about 1e-800000
      {"-1" + zeros + "e-1000000", -0.0},
      {"0." + zeros + "1e+200010", 1e9},
      {"1" + zeros + "e-200003", 1e-3},
      {"1e-99999999999999999999999999", 0.0},
      {"1e+99999999999999999999999999", std::nullopt},
      {"0.0e99999999999999999999999999", 0.0},
      {"1e-400", 0.0},
      {"1e400", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.size() > 40 ? c.text.substr(0, 20) + "…" : c.text;
    auto r = read_json(c.text);
    if (!c.value) {
      ASSERT_FALSE(r.has_value()) << shown;
      EXPECT_EQ(r.error().reason, "number out of range") << shown;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << shown << ": " << r.error().message();
    EXPECT_EQ(r->as_double(), *c.value) << shown;
    // -0.0 and 0.0 compare equal, so the sign needs its own check; the negative number that
    // underflows depends on it.
    EXPECT_EQ(std::signbit(r->as_double()), std::signbit(*c.value)) << shown;
  }
}

TEST(ReadJson, DecodesStringEscapes) {
  // The raw literal leaves the backslashes for the reader to decode. The surrogates d83d and de00
  // combine into the single code point U+1F600, which takes four UTF-8 bytes.
  auto r = read_json(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "plain", "caf\u00e9 ok"])");
  ASSERT_TRUE(r.has_value());
  const auto& a = r->as_array();
  EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(a[2].as_string(), "plain");
  EXPECT_EQ(a[3].as_string(), "caf\xc3\xa9 ok");
}

// Input and output differ in one place: 1e15 becomes 1000000000000000.0, because up to sixteen
// digits before the point are written plainly, while 1e16 keeps its exponent. The byte 7f and the
// slash pass through unescaped.
TEST(WriteJson, CompactWithHouseEscapesAndFloatForms) {
  auto r = read_json(
      "{\"s\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9/\",\"n\":[1,-2,18446744073709551615,"
      "1.0,0.1,1e16,1e15,1.5e-7,0.00001,1e-6,123.456,-0.0,1e300],\"o\":{},\"a\":[],\"t\":true,\"z\":null}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(
      to_json_text(*r),
      "{\"s\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9/\",\"n\":[1,-2,18446744073709551615,"
      "1.0,0.1,1e16,1000000000000000.0,1.5e-7,0.00001,1e-6,123.456,-0.0,1e300],\"o\":{},\"a\":[],"
      "\"t\":true,\"z\":null}");
}

TEST(WriteJson, AnotherDoubleFormReachesEveryNestedDouble) {
  auto value = read_json(R"({"a":[1.5,{"b":2.0}],"n":3,"s":"x"})");
  ASSERT_TRUE(value);
  std::string out;
  // The lambda captures nothing, which lets it convert to the plain function pointer
  // JsonDoubleWriter. The 3 is an int64 and so bypasses it.
  append_json(out, *value, [](std::string& text, double d) { text += d < 2 ? "<2" : ">=2"; });
  EXPECT_EQ(out, R"({"a":[<2,{"b":>=2}],"n":3,"s":"x"})");
}

TEST(WriteJson, FloatMessageTextIsPlainDecimal) {
  EXPECT_EQ(float_message_text(5.0), "5.0");
  EXPECT_EQ(float_message_text(0.1), "0.1");
  EXPECT_EQ(float_message_text(1e20), "100000000000000000000.0");
  // The digits 15 with a point of -6 give six zeros after "0." and then the digits.
  EXPECT_EQ(float_message_text(1.5e-7), "0.00000015");
  EXPECT_EQ(float_message_text(-0.0), "-0.0");
  EXPECT_EQ(float_message_text(-2.5), "-2.5");
}

}  // namespace
}  // namespace td::core
