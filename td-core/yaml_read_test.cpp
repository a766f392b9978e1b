/*
 * Checks read_yaml_value on the typing of scalars, on texts built to exhaust the reader, and on
 * text left over after the first document. The leftover cases compare the full message, so a
 * change of wording or of reported position fails here.
 */
#include "td-core/yaml_read.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace td::core {
namespace {

namespace json = boost::json;

TEST(YamlRead, ValuesAndHostileTexts) {
  auto v =
      read_yaml_value("a: 1\nb: '1'\nc: true\nd: ~\ne: 1.5\nf: [x, 2]\ng: 18446744073709551615\n");
  ASSERT_TRUE(v.has_value());
  // Comparing serialized text also checks the key order and the kinds of number: 2^64-1 stays
  // exact, and Boost.JSON writes the double 1.5 as 1.5E0.
  EXPECT_EQ(json::serialize(*v),
            R"({"a":1,"b":"1","c":true,"d":null,"e":1.5E0,"f":["x",2],"g":18446744073709551615})");
  // Each later key repeats the one before it ten times. With aliases expanded, the root and `a` to
  // `e` come to 123,456 values and `f` alone would add 1,111,111, so the limit of 250,000 is
  // passed inside `f`.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 0; i < 8; ++i)
    bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n",
                        char('b' + i), char('b' + i), char('a' + i), char('a' + i), char('a' + i),
                        char('a' + i), char('a' + i), char('a' + i), char('a' + i), char('a' + i),
                        char('a' + i), char('a' + i));
  EXPECT_FALSE(read_yaml_value(bomb).has_value());
  EXPECT_FALSE(read_yaml_value(std::string(5000, '[')).has_value());
  EXPECT_FALSE(read_yaml_value("a: [1\n").has_value());
}

// Nothing of a text is dropped: text after a top-level flow collection, or
// a second document, is refused.
TEST(YamlRead, TextTheDocumentLeavesOverIsRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"{sources: {a: 1}}\nsinks:\n  b: 2\n",
       "more than one document: another begins at line 2 column 1"},
      {"[x]\na = 1", "more than one document: another begins at line 2 column 1"},
      {"a: 1\n---\nb: 2\n", "more than one document: another begins at line 3 column 1"},
      {"a: 1\n---\n", "more than one document: another begins at line 3 column 1"},
      {"a: 1\n---\nb: [\n", "more than one document: another begins at line 3 column 1"},
      // Where the library can neither take nor refuse a character, it reads
      // one empty document after another there, for ever.
      {",a1\n l", "unexpected character at line 1 column 1"},
      {",a1\n \xECl", "unexpected character at line 1 column 1"},
      {",", "unexpected character at line 1 column 1"},
      {"- a\n,", "more than one document: another begins at line 2 column 1"},
      {",ersion: \xD4u\nh[ierarchy:\x08  0ov", "unexpected character at line 1 column 1"},
  };
  for (const auto& [text, refusal] : cases) {
    auto read = read_yaml_value(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), refusal) << text;
  }
  // What may follow the document without a refusal: a comment, the end marker `...`, or nothing.
  // The empty text reads as null.
  for (std::string_view whole : {"{a: 1}  # note\n", "{a: 1}\n...\n", "a: 1\n", ""})
    EXPECT_TRUE(read_yaml_value(whole).has_value()) << whole;
}

}  // namespace
}  // namespace td::core
