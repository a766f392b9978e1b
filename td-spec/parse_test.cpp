/*
 * Checks four functions: the spec reader, the limit check on request values, the conversion
 * without limits, and the search for the line of a key path. Reader tests mostly go through two
 * helpers that record an unexpected outcome as a test failure and still return a value. Small
 * generators build dotted keys of a chosen depth, so that a limit is tried both exactly at its
 * edge and one step past it. Messages are mostly compared whole, which makes their wording part of
 * what is fixed here. The tests share no mutable state and can run in any order.
 */
#include "td-spec/parse.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace td::spec {
namespace {

namespace json = boost::json;

// Uses EXPECT because gtest's fatal ASSERT macros cannot return from a function with a result. The
// error is streamed only when the expectation fails, so it is not read from a successful result.
json::value parse_ok(std::string_view text) {
  auto v = parse_spec_toml(text);
  EXPECT_TRUE(v) << v.error().message;
  // After a failure the caller gets JSON null in place of the parsed object.
  return v.value_or(json::value());
}

// The text is cut to 200 bytes in the failure output because some inputs here are about a megabyte
// long. An unexpected success yields a default error, so callers can still compare its fields.
SpecParseError parse_err(std::string_view text) {
  auto v = parse_spec_toml(text);
  EXPECT_FALSE(v) << text.substr(0, 200);
  return v ? SpecParseError{} : v.error();
}

// "a.a.….a" with `segments` segments.
std::string deep_key(std::size_t segments) {
  // The first segment is already in place, so the loop starts at 1: deep_key(3) gives "a.a.a". The
  // length is 2 * segments - 1 bytes.
  std::string key = "a";
  for (std::size_t i = 1; i < segments; ++i) key += ".a";
  return key;
}

// "k1.k2.….kN = 1": a value N levels below the top.
std::string dotted(std::size_t levels, std::string_view value = "1") {
  // Numbered names make the levels easy to tell apart: dotted(2) is "k1.k2 = 1" with a newline, so
  // more lines can follow. With the top table at depth 0, the value ends up at depth `levels`.
  std::string key;
  for (std::size_t i = 1; i <= levels; ++i) key += fmt::format("{}k{}", i > 1 ? "." : "", i);
  return fmt::format("{} = {}\n", key, value);
}

TEST(ParseSpecToml, ConvertsValuesWithKeysInByteOrder) {
  const json::value v = parse_ok(R"(
apiVersion = "taldrin/v1"
kind = "Layer"
"ä" = true
B = -3
_ = 0
a10 = 18
a9 = 9223372036854775807
b = 1.5

[metadata]
name = "web"
labels = { zone = "eu", app = "web" }

[[spec.inputs]]
name = "cpu"
[[spec.inputs]]
name = "mem"
list = [1, "two", [3.0], { x = false }]
)");
  // The members are written in another order in the text: nested and inline tables are sorted just
  // like the top one.
  EXPECT_EQ(json::serialize(v.at("metadata")),
            R"({"labels":{"app":"web","zone":"eu"},"name":"web"})");
  // Boost.JSON writes the double 3.0 as 3E0, so the serialized text also shows that it did not
  // turn into an integer.
  EXPECT_EQ(json::serialize(v.at("spec")),
            R"({"inputs":[{"name":"cpu"},{"list":[1,"two",[3E0],{"x":false}],"name":"mem"}]})");
  // Byte order puts "B" (0x42) before "_" (0x5F) and both before lower-case letters. "a10"
  // precedes "a9" because '1' is less than '9', and the UTF-8 bytes C3 A4 sort after all ASCII
  // keys.
  std::vector<std::string> keys;
  for (const auto& member : v.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "_", "a10", "a9", "apiVersion", "b", "kind",
                                            "metadata", "spec", "\xc3\xa4"}));
  // Integers keep their sign in the number kind: unsigned unless negative.
  EXPECT_TRUE(v.at("a10").is_uint64());
  EXPECT_TRUE(v.at("_").is_uint64());
  // 2^63 - 1 is the largest signed 64-bit integer. It too is stored as unsigned.
  EXPECT_EQ(v.at("a9").as_uint64(), 9223372036854775807u);
  EXPECT_EQ(v.at("B").as_int64(), -3);
  EXPECT_EQ(v.at("b").as_double(), 1.5);
  EXPECT_TRUE(v.at("spec").at("inputs").at(1).at("list").at(2).at(0).is_double());
  // A text with no keys gives an empty object, not null.
  EXPECT_TRUE(parse_ok("").as_object().empty());
}

TEST(ParseSpecToml, LimitsTheFileSizeBeforeParsing) {
  // The head ends by opening a comment, so the padding belongs to that comment and the file still
  // holds the single key "a" at exactly the largest size.
  const std::string head = "a = 1\n#";
  std::string text = head + std::string(kSpecFileMaxBytes - head.size(), 'x');
  ASSERT_EQ(text.size(), 1'048'576u);
  EXPECT_EQ(json::serialize(parse_ok(text)), R"({"a":1})");
  text += "x";
  EXPECT_EQ(parse_err(text),
            (SpecParseError{"file is 1048577 bytes, the limit is 1048576", std::nullopt}));
  // Too large is reported even when the text would not parse at all.
  EXPECT_EQ(parse_err(std::string(kSpecFileMaxBytes + 10, '=')).message,
            "file is 1048586 bytes, the limit is 1048576");
}

TEST(ParseSpecToml, ReportsSyntaxErrorsWithTheirLine) {
  struct Case {
    std::string_view text;
    std::uint32_t line;
  } cases[] = {
      {"=", 1},
      {"a = 1\nb = 2\nc = = 3\n", 3},
      {"a = 1\n\n\n[t]\nx = 1\n[t]\n", 6},
      {"a = \"unterminated\nb = 2\n", 1},
      {"a = 1\na = 2\n", 2},
      {"a = {x = 1,,\n y = 2}\n", 1},  // one comma between members
      {"t = 1979-05-27T25:00:00Z\n", 1},
  };
  for (const auto& c : cases) {
    const SpecParseError e = parse_err(c.text);
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_FALSE(e.message.empty()) << c.text;
    EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
  }
}

TEST(ParseSpecToml, CountsKeysOverTheWholeFile) {
  // 100 tables of 99 keys: 100 + 9,900 = 10,000 keys.
  std::string text;
  for (int t = 0; t < 100; ++t) {
    text += fmt::format("[t{}]\n", t);
    for (int k = 0; k < 99; ++k) text += fmt::format("k{} = {}\n", k, k);
  }
  EXPECT_EQ(parse_ok(text).as_object().size(), 100u);
  // The header adds "extra" below t99 as key 10,001. The error carries no line because the text
  // itself is valid TOML.
  EXPECT_EQ(parse_err(text + "[t99.extra]\n"),
            (SpecParseError{"more than 10000 keys", std::nullopt}));

  // The same limit with all keys on one level: 10,000 pass, and "z" is one too many.
  std::string flat;
  for (int k = 0; k < 10'000; ++k) flat += fmt::format("k{} = true\n", k);
  EXPECT_TRUE(parse_spec_toml(flat));
  EXPECT_EQ(parse_err(flat + "z = true\n").message, "more than 10000 keys");
}

TEST(ParseSpecToml, LimitsNestingTo32LevelsBelowTheTop) {
  EXPECT_TRUE(parse_spec_toml(dotted(32)));
  // The array sits at depth 31 and its element at depth 32, the last depth allowed.
  EXPECT_TRUE(parse_spec_toml(dotted(31, "[1]")));
  // An empty container at depth 32 passes because nothing lies below it; with one element, as
  // further down, that element would be at depth 33.
  EXPECT_TRUE(parse_spec_toml(dotted(32, "{}")));
  EXPECT_TRUE(parse_spec_toml(dotted(32, "[]")));
  const SpecParseError deep{"nesting deeper than 32", std::nullopt};
  EXPECT_EQ(parse_err(dotted(33)), deep);  // a scalar at depth 33
  EXPECT_EQ(parse_err(dotted(33, "{}")), deep);
  EXPECT_EQ(parse_err(dotted(32, "[1]")), deep);
  EXPECT_EQ(parse_err(dotted(32, "{ x = 1 }")), deep);
  // An array of tables adds the level of its elements.
  EXPECT_TRUE(parse_spec_toml("[[" + deep_key(30) + "]]\nx = 1\n"));
  // With 30 segments the array is at depth 30, its table at 31 and x at 32. One more segment moves
  // x to 33.
  EXPECT_EQ(parse_err("[[" + deep_key(31) + "]]\nx = 1\n"), deep);
  EXPECT_EQ(parse_err("a = " + std::string(40, '[') + std::string(40, ']') + "\n"), deep);
}

TEST(ParseSpecToml, RefusesHugeNestingWithoutHandingItToTheParser) {
  const SpecParseError deep{"nesting deeper than 32", std::nullopt};
  // The key takes 599,999 bytes, which stays under the file size limit, so the nesting message is
  // the one that must come back.
  const std::string key = deep_key(300'000);
  // The deep key is tried in each position: as a plain key, in both kinds of table header, in an
  // inline table, below a header and after a byte order mark.
  EXPECT_EQ(parse_err(key + " = 1\n"), deep);
  EXPECT_EQ(parse_err("[" + key + "]\n"), deep);
  EXPECT_EQ(parse_err("[[" + key + "]]\n"), deep);
  EXPECT_EQ(parse_err("x = { " + key + " = 1 }\n"), deep);
  EXPECT_EQ(parse_err("[t]\n" + key + " = 1\n"), deep);
  EXPECT_EQ(parse_err("\xEF\xBB\xBF" + key + " = 1\n"), deep);
  // The brackets are never closed, yet the depth is reported and not the syntax error.
  EXPECT_EQ(parse_err("x = " + std::string(100'000, '[') + "\n"), deep);
  // Where the scanner cannot follow a line, the text cannot parse: the
  // parser stops at that line and never reaches the deep key after it.
  const auto lost = parse_err("x = {{\n" + key + " = 1\n");
  EXPECT_EQ(lost.line, 1u) << lost.message;

  // Dots inside strings and comments are not keys: deeper than the scan
  // limit, but not keys, so these files read.
  const std::string dots = deep_key(1'000);
  // Each text hides the dots from the key count in its own way. The quoted key near the end is a
  // single segment however many dots it holds.
  const std::string texts[] = {
      "a = \"" + dots + "\"\n",
      "a = '" + dots + "'\n",
      "a = \"\"\"\n" + dots + " = \"\"\"\n",
      "a = '''\n" + dots + "\n'''\n",
      R"(a = """x\"""  )" + dots + "\"\"\"\n",  // an escaped quote does not close
      "a = '''x''" + dots + "'''\n",
      "a = \"\"\"x\"\"\"\"\"\nb = 1\n",  // two quotes before the closing three
      "# " + dots + "\n",
      "\"" + dots + "\" = 1\n",
      "a = [ # " + dots + "\n 1 ]\n",
  };
  for (const std::string& text : texts) {
    auto v = parse_spec_toml(text);
    EXPECT_TRUE(v) << text.substr(0, 40) << ": " << v.error().message;
  }
}

TEST(ParseSpecToml, RefusesDatesTimesAndNonFiniteFloats) {
  // The expected messages show a normalized datetime, not the source text: the space between date
  // and time becomes "T", and ".500" becomes ".5".
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"t = 1979-05-27T07:32:00Z",
       "datetime 1979-05-27T07:32:00Z is not supported; quote it as a string"},
      {"t = 1979-05-27 07:32:00.500+01:30",
       "datetime 1979-05-27T07:32:00.5+01:30 is not supported; quote it as a string"},
      {"t = 1979-05-27T00:32:00.999999-07:00",
       "datetime 1979-05-27T00:32:00.999999-07:00 is not supported; quote it as a string"},
      {"t = 1979-05-27T07:32:00",
       "datetime 1979-05-27T07:32:00 is not supported; quote it as a string"},
      {"t = 1979-05-27", "datetime 1979-05-27 is not supported; quote it as a string"},
      {"t = 07:32:00", "datetime 07:32:00 is not supported; quote it as a string"},
      {"t = [\"a\", 07:32:00.25]", "datetime 07:32:00.25 is not supported; quote it as a string"},
      {"f = inf", "nan and inf are not allowed"},
      {"f = -inf", "nan and inf are not allowed"},
      {"f = +inf", "nan and inf are not allowed"},
      {"f = nan", "nan and inf are not allowed"},
      {"f = [1.0, -nan]", "nan and inf are not allowed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_err(c.text), (SpecParseError{std::string(c.message), std::nullopt})) << c.text;
  }
  // The advice in the message holds: the same datetime in quotes is read as an ordinary string.
  EXPECT_EQ(parse_ok("t = \"1979-05-27T07:32:00Z\"").at("t").as_string(), "1979-05-27T07:32:00Z");
}

TEST(ParseSpecToml, ReadsTomlOnePointOne) {
  // A trailing comma and line breaks in an inline table, and the escapes \x and \e, are syntax
  // errors in TOML 1.0.
  EXPECT_EQ(boost::json::serialize(parse_ok("a = { b = 1, }")), R"({"a":{"b":1}})");
  EXPECT_EQ(boost::json::serialize(parse_ok("a = {\n  b = 1,\n  c = \"x\"\n}")),
            R"({"a":{"b":1,"c":"x"}})");
  // The raw literal hands the backslash to the TOML parser; in an ordinary literal the C++
  // compiler would already have decoded it.
  EXPECT_EQ(parse_ok(R"(s = "\x41")").at("s").as_string(), "A");
  EXPECT_EQ(parse_ok(R"(s = "\e")").at("s").as_string(), "\x1b");
  // A time without seconds reads; spec files take no times, so it is refused as one.
  EXPECT_EQ(parse_err("t = 07:32"),
            (SpecParseError{"datetime 07:32:00 is not supported; quote it as a string", std::nullopt}));
}

TEST(ParseSpecToml, LimitsStringLengthEverywhere) {
  const std::string ok(kMaxStringBytes, 'x');
  EXPECT_TRUE(parse_spec_toml("a = \"" + ok + "\""));
  // In a spec file a key named "content" gets no larger allowance, unlike in
  // check_json_value_limits.
  EXPECT_EQ(parse_err("content = \"" + ok + "x\""),
            (SpecParseError{"string of 262145 bytes, the limit is 262144", std::nullopt}));
  EXPECT_EQ(parse_err("a = ['''" + ok + "y''']").message,
            "string of 262145 bytes, the limit is 262144");
}

TEST(ParseSpecToml, StopsAtTheFirstFaultInKeyOrder) {
  // "a" comes before "b", so its fault is the one reported.
  EXPECT_EQ(parse_err("b = nan\na = 1979-05-27\n").message,
            "datetime 1979-05-27 is not supported; quote it as a string");
  // Here the two kinds of fault have swapped keys, which shows that key order decides and not the
  // kind of fault or its place in the text.
  EXPECT_EQ(parse_err("b = 1979-05-27\na = [1, nan]\n").message, "nan and inf are not allowed");
}

TEST(CheckJsonValueLimits, CountsKeysOverTheWholeValue) {
  // Builds `top` outer keys, "inner" being one of them, and `nested` keys inside it. The loop
  // starts at 1 for that reason: body(60, 40) has 60 + 40 = 100 keys.
  auto body = [](int top, int nested) {
    json::object inner;
    for (int i = 0; i < nested; ++i) inner[fmt::format("n{}", i)] = i;
    json::object o;
    o["inner"] = std::move(inner);
    for (int i = 1; i < top; ++i) o[fmt::format("k{}", i)] = i;
    return json::value(std::move(o));
  };
  EXPECT_TRUE(check_json_value_limits(body(60, 40), 100));
  const auto too_many = check_json_value_limits(body(60, 41), 100);
  // A fatal check, because the next line reads the error, which exists only on failure.
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), (Error{"limits", "more than 100 keys"}));
  // Keys of objects inside arrays count too.
  json::value arr = json::array{json::object{{"a", 1}, {"b", 2}}, json::object{{"c", 3}}};
  EXPECT_TRUE(check_json_value_limits(arr, 3));
  EXPECT_EQ(check_json_value_limits(arr, 2).error().message, "more than 2 keys");
  EXPECT_TRUE(
      check_json_value_limits(body(20'000, 20'000), std::numeric_limits<std::uint64_t>::max()));
  // A limit of 0 still admits a value without any keys, such as null or an empty object.
  EXPECT_TRUE(check_json_value_limits(json::value(nullptr), 0));
  EXPECT_TRUE(check_json_value_limits(json::object{}, 0));
}

TEST(CheckJsonValueLimits, AllowsLongerStringsOnlyDirectlyUnderContent) {
  // One byte over the general limit and far below the one for "content", so the outcome depends on
  // where the string stands.
  const json::string long_text(std::string(kMaxStringBytes + 1, 'x'));
  const json::string max_content(std::string(kMaxContentStringBytes, 'y'));
  // The larger limit covers a string that is itself the member's value. Inside an array or object
  // under "content" the general limit applies again, and the name is compared with its case, so
  // "Content" does not count.
  struct Case {
    json::value value;
    std::optional<std::string> error;
  } cases[] = {
      {json::string(std::string(kMaxStringBytes, 'x')), std::nullopt},
      {long_text, "string of 262145 bytes, the limit is 262144"},
      {json::object{{"text", long_text}}, "string of 262145 bytes, the limit is 262144"},
      {json::object{{"content", long_text}}, std::nullopt},
      {json::object{{"content", max_content}}, std::nullopt},
      {json::object{{"content", json::string(std::string(kMaxContentStringBytes + 1, 'y'))}},
       "string of 1048577 bytes, the limit is 1048576"},
      {json::object{{"content", json::array{long_text}}},
       "string of 262145 bytes, the limit is 262144"},
      {json::object{{"content", json::object{{"x", long_text}}}},
       "string of 262145 bytes, the limit is 262144"},
      {json::object{{"Content", long_text}}, "string of 262145 bytes, the limit is 262144"},
  };
  for (const auto& c : cases) {
    const auto r = check_json_value_limits(c.value, kRequestMaxKeys);
    if (c.error) {
      ASSERT_FALSE(r) << *c.error;
      EXPECT_EQ(r.error(), (Error{"limits", *c.error}));
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
  }
}

TEST(CheckJsonValueLimits, LimitsNestingTo32) {
  // Wraps from the inside out, an object first and then an array in turn: nested(2, 1) is
  // [{"k":1}]. The leaf ends up at depth `levels`.
  auto nested = [](int levels, json::value leaf) {
    for (int i = 0; i < levels; ++i) {
      leaf = i % 2 ? json::value(json::array{std::move(leaf)})
                   : json::value(json::object{{"k", std::move(leaf)}});
    }
    return leaf;
  };
  EXPECT_TRUE(check_json_value_limits(nested(32, 1), kRequestMaxKeys));
  EXPECT_TRUE(check_json_value_limits(nested(31, json::array{}), kRequestMaxKeys));
  EXPECT_EQ(check_json_value_limits(nested(33, 1), kRequestMaxKeys).error().message,
            "nesting deeper than 32");
  // An empty container counts by its own depth: it passes at 32 and fails at 33.
  EXPECT_TRUE(check_json_value_limits(nested(32, json::object{}), kRequestMaxKeys));
  EXPECT_EQ(check_json_value_limits(nested(33, json::object{}), kRequestMaxKeys).error().message,
            "nesting deeper than 32");
}

TEST(TomlValueToJson, MapsEverythingWithoutLimits) {
  std::string text =
      "t = 1979-05-27T07:32:00Z\nd = 2024-02-29\nf = [inf, nan, 2.5]\nn = -1\nu = 1\n";
  // Breaks two limits of parse_spec_toml at once, with a string of 262,145 bytes at depth 40. The
  // dotted key adds just "k1" to the top level.
  text += dotted(40, "\"" + std::string(kMaxStringBytes + 1, 's') + "\"");
  const toml::table table = toml::parse(text);
  const json::value v = toml_value_to_json(table);
  std::vector<std::string> keys;
  for (const auto& member : v.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"d", "f", "k1", "n", "t", "u"}));
  EXPECT_EQ(v.at("t").as_string(), "1979-05-27T07:32:00Z");
  EXPECT_EQ(v.at("d").as_string(), "2024-02-29");
  // JSON has no way to write an infinity or NaN, hence null.
  EXPECT_TRUE(v.at("f").at(0).is_null());
  EXPECT_TRUE(v.at("f").at(1).is_null());
  EXPECT_EQ(v.at("f").at(2).as_double(), 2.5);
  EXPECT_EQ(v.at("n").as_int64(), -1);
  EXPECT_EQ(v.at("u").as_uint64(), 1u);
  // A single leaf node is accepted as well, not just a whole table.
  EXPECT_EQ(toml_value_to_json(*table.get("u")).as_uint64(), 1u);
}

TEST(LocateKeyPathLine, FindsTheDeepestElementOfThePath) {
  const std::string text = R"(apiVersion = "taldrin/v1"
kind = "Layer"

[spec]
agentKind = "vector"

[[spec.inputs]]
name = "a"

[[spec.inputs]]
name = "b"
options = { list = [
  "x",
  "y",
] }

[[spec.inputs]]
name = "c"
)";
  using P = std::vector<std::string>;
  struct Case {
    P path;
    std::optional<KeyPathLine> expected;
  } cases[] = {
      {P{"spec", "inputs", "7"}, KeyPathLine{7, 2}},
      {P{"spec", "inputs", "+1"}, KeyPathLine{10, 3}},
      {P{"spec", "inputs", "1", "name"}, KeyPathLine{11, 4}},
      {P{"spec", "inputs", "1", "options", "list", "1"}, KeyPathLine{14, 6}},
      {P{"spec", "inputs", "2", "name", "deeper"}, KeyPathLine{18, 4}},
      {P{"spec", "agentKind"}, KeyPathLine{5, 2}},
      {P{"spec", "missing"}, KeyPathLine{4, 1}},
      {P{"kind"}, KeyPathLine{2, 1}},
      {P{"spec", "inputs", "-1"}, KeyPathLine{7, 2}},
      {P{"spec", "inputs", "+"}, KeyPathLine{7, 2}},
      {P{"spec", "inputs", ""}, KeyPathLine{7, 2}},
      {P{"spec", "inputs", "1a"}, KeyPathLine{7, 2}},
      {P{"spec", "inputs", "99999999999999999999999"}, KeyPathLine{7, 2}},
      {P{"metadata"}, std::nullopt},
      {P{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locate_key_path_line(text, c.path), c.expected)
        << fmt::format("{}", fmt::join(c.path, "."));
  }
  EXPECT_EQ(locate_key_path_line("a = = 1\n", P{"a"}), std::nullopt);
  // The element "a" does occur in this text, yet the huge key gives none.
  EXPECT_EQ(locate_key_path_line(deep_key(300'000) + " = 1\n", P{"a"}), std::nullopt);
}

}  // namespace
}  // namespace td::spec
