/*
 * Checks the quoting helpers, the tree lookups and equality, and the text writer against literal
 * results. Small builder functions make tree nodes directly, without the parser, so offsets are
 * zero unless a test sets them and string content is given in its raw, already escaped form. The
 * writer tests compare whole outputs, so each space, comma and line end counts.
 */
#include "td-lscl/ast.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace td::lscl {
namespace {

LsValue str(std::string raw, char quote = '"') { return LsValue{LsString{std::move(raw), quote}}; }
LsValue word(std::string text) { return LsValue{LsBareword{std::move(text)}}; }
LsValue num(std::string text) { return LsValue{LsNumber{std::move(text)}}; }
LsValue arr(std::vector<LsValue> elements) { return LsValue{LsArray{std::move(elements)}}; }
LsAttribute attr(std::string name, LsValue value, std::size_t start = 0) {
  return LsAttribute{std::move(name), std::move(value), start};
}
// Leaves the comments empty; a test that needs them sets them on the result or builds LsPlugin
// itself.
LsPlugin plugin(std::string name, std::vector<LsAttribute> attributes = {}, std::size_t start = 0) {
  return LsPlugin{std::move(name), std::move(attributes), {}, start};
}

TEST(LsQuote, QuotesEscapesAndRefusesTrailingBackslash) {
  struct Case {
    std::string text;
    std::optional<std::string> quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\", std::nullopt},
      {"\\", std::nullopt},
      {"a\\b", "\"a\\\\b\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("n\0ul", 4), "\"n\\0ul\""},
      // Other control characters and non-ASCII text stay as they are.
      {"\x01\x7f caf\xc3\xa9 '", "\"\x01\x7f caf\xc3\xa9 '\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_ls_text(c.text), c.quoted) << c.text;
  }
}

TEST(LsQuote, StringFromTextDropsTheOuterQuotes) {
  EXPECT_EQ(ls_string_from_text("C:\\"), std::nullopt);
  auto s = ls_string_from_text("say \"hi\"\n");
  ASSERT_TRUE(s.has_value());
  // The raw text holds the escapes but not the outer quotes: the two inner quotes and the line end
  // take a backslash each.
  EXPECT_EQ(s->raw, "say \\\"hi\\\"\\n");
  EXPECT_EQ(s->quote, '"');
}

TEST(LsQuote, StringValueWithAndWithoutEscapes) {
  struct Case {
    std::string raw;
    bool escapes;
    std::string value;
  };
  const Case cases[] = {
      {"a\\qb\\", true, "a\\qb\\"},
      {"\\'\\0", true, std::string("'\0", 2)},
      {"\\\"\\\\\\n\\r\\t", true, "\"\\\n\r\t"},
      {"\\\\n", true, "\\n"},  // the pair is taken first
      {"a\\nb", false, "a\\nb"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ls_string_value(LsString{c.raw, '"'}, c.escapes), c.value) << c.raw;
  }
  // Quoting then reading back gives the text again.
  for (std::string text : {"plain", "a\"b", "tab\there", "x\\y", "line\r\n"}) {
    auto s = ls_string_from_text(text);
    // Stops the test before an empty optional is dereferenced; none of the listed texts ends in a
    // backslash, so each one can be quoted.
    ASSERT_TRUE(s);
    EXPECT_EQ(ls_string_value(*s, true), text);
  }
}

TEST(LsTree, HashKeyTextAndUniqueAttributes) {
  EXPECT_EQ(ls_hash_key_text(LsNumber{"-1.5"}), "-1.5");
  EXPECT_EQ(ls_hash_key_text(LsBareword{"a"}), "a");
  EXPECT_EQ(ls_hash_key_text(LsString{"a", '\''}), "'a'");
  EXPECT_EQ(ls_hash_key_text(LsString{"a\\\"", '"'}), "\"a\\\"\"");

  // Two tags with different values: the lookup gives null instead of picking one, the same result
  // as for a missing name.
  auto p = plugin("x", {attr("id", str("one")), attr("tag", word("a")), attr("tag", word("b"))});
  ASSERT_NE(find_unique_attribute(p, "id"), nullptr);
  EXPECT_EQ(*find_unique_attribute(p, "id"), str("one"));
  EXPECT_EQ(find_unique_attribute(p, "tag"), nullptr);
  EXPECT_EQ(find_unique_attribute(p, "missing"), nullptr);
}

TEST(LsTree, ValueEqualityIsStructuralAndSeesPluginOffsets) {
  struct Case {
    LsValue a;
    LsValue b;
    bool equal;
  };
  auto hash = [](LsHashKey key, LsValue value) {
    return LsValue{LsHash{{LsHashEntry{std::move(key), std::move(value)}}}};
  };
  // Equality looks at form, not meaning: 1 and 1.0 differ, a bareword and a string with the same
  // letters differ, and so do the two quote characters. The plugin cases change one thing at a
  // time: its offset from 4 to 9, an attribute's offset from 1 to 2, and its comments.
  const Case cases[] = {
      {word("json"), word("json"), true},
      {word("json"), str("json"), false},
      {num("1"), word("1"), false},
      {num("1"), num("1.0"), false},
      {str("a", '"'), str("a", '\''), false},
      {arr({num("1"), num("2")}), arr({num("1"), num("2")}), true},
      {arr({num("1")}), arr({num("1"), num("2")}), false},
      {hash(LsBareword{"a"}, num("1")), hash(LsBareword{"a"}, num("1")), true},
      {hash(LsBareword{"a"}, num("1")), hash(LsString{"a", '"'}, num("1")), false},
      {hash(LsString{"a", '"'}, num("1")), hash(LsString{"a", '\''}, num("1")), false},
      {hash(LsBareword{"a"}, num("1")), hash(LsBareword{"a"}, num("2")), false},
      {LsValue{plugin("json", {}, 4)}, LsValue{plugin("json", {}, 4)}, true},
      {LsValue{plugin("json", {}, 4)}, LsValue{plugin("json", {}, 9)}, false},
      {LsValue{plugin("json", {attr("a", num("1"), 1)})},
       LsValue{plugin("json", {attr("a", num("1"), 2)})}, false},
      {LsValue{LsPlugin{"json", {}, {"note"}, 0}}, LsValue{plugin("json")}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ls_value_equal(cases[i].a, cases[i].b), cases[i].equal) << "case " << i;
  }
}

TEST(LsWriter, WritesBranchesAndElse) {
  LsBranch branch;
  branch.clauses.push_back(
      LsClause{"[type] == \"x\"",
               0,
               {LsItem{plugin("mutate", {attr("add_tag", arr({str("a"), str("b")}))})}}});
  branch.else_items = std::vector<LsItem>{LsItem{plugin("drop")}};
  LsConfig config;
  config.sections.push_back(LsSection{LsSectionKind::filter, {LsItem{branch}}});
  EXPECT_EQ(write_ls_config(config),
            "filter {\n"
            "  if [type] == \"x\" {\n"
            "    mutate {\n"
            "      add_tag => [\"a\", \"b\"]\n"
            "    }\n"
            "  } else {\n"
            "    drop {}\n"
            "  }\n"
            "}\n");
}

TEST(LsWriter, WritesElseIfChainsAndEmptyBlocks) {
  LsBranch branch;
  branch.clauses.push_back(LsClause{"[a]", 0, {}});
  branch.clauses.push_back(LsClause{"[b]", 0, {LsItem{plugin("drop")}}});
  branch.clauses.push_back(LsClause{"[c] =~ /x/", 0, {}});
  // An assigned empty vector, not an absent one: the expected text still ends the chain with an
  // else block.
  branch.else_items = std::vector<LsItem>{};
  LsConfig config;
  config.sections.push_back(LsSection{LsSectionKind::output, {LsItem{branch}}});
  // The sections come out in the order of the vector, output before input here.
  config.sections.push_back(LsSection{LsSectionKind::input, {}});
  EXPECT_EQ(write_ls_config(config),
            "output {\n"
            "  if [a] {\n"
            "  } else if [b] {\n"
            "    drop {}\n"
            "  } else if [c] =~ /x/ {\n"
            "  } else {\n"
            "  }\n"
            "}\n"
            "input {\n"
            "}\n");
}

TEST(LsWriter, CommentLines) {
  struct Case {
    std::vector<std::string> comments;
    std::string written;
  };
  // The piece after the last LF of "a\n" is empty and gives a bare "#"; an empty comment does the
  // same, while an empty list writes nothing.
  const Case cases[] = {
      {{"a\nb"}, "# a\n# b\n"},
      {{"a\n"}, "# a\n#\n"},
      {{""}, "#\n"},
      {{"one", "two"}, "# one\n# two\n"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    LsConfig config;
    config.comments = c.comments;
    EXPECT_EQ(write_ls_config(config), c.written);
  }
  // A plugin's comments sit at its own depth.
  LsConfig config;
  // The plugin is at depth 1 inside the section, so each comment line, the second half of the
  // split one included, starts with two spaces.
  LsPlugin p = plugin("stdin");
  p.comments = {"instance input.stdin.x", "two\nlines"};
  config.sections.push_back(LsSection{LsSectionKind::input, {LsItem{p}}});
  EXPECT_EQ(write_ls_config(config),
            "input {\n  # instance input.stdin.x\n  # two\n  # lines\n  stdin {}\n}\n");
}

TEST(LsWriter, AttributeNamesAndValues) {
  struct Case {
    LsAttribute attribute;
    std::string written;  // the attribute line(s) inside a plugin at depth 0
  };
  LsHash nested{{LsHashEntry{LsBareword{"inner"}, arr({num("1"), num("-2.5")})}}};
  // Numbers, words and strings keep an array on one line; a hash or another array inside spreads
  // it out, as in [[1], []]. The quoted plugin name already holds its quotes and is written as it
  // is.
  const Case cases[] = {
      {attr("my key", word("x")), "  \"my key\" => x\n"},
      {attr("a\\", word("x")), "  'a\\' => x\n"},
      {attr("", word("x")), "  \"\" => x\n"},
      {attr("ok_name-1", str("v", '\'')), "  ok_name-1 => 'v'\n"},
      {attr("list", arr({word("ab"), num("1"), str("s")})), "  list => [ab, 1, \"s\"]\n"},
      {attr("empty", arr({})), "  empty => []\n"},
      {attr("h", LsValue{LsHash{}}), "  h => {}\n"},
      {attr("one_hash", arr({LsValue{LsHash{{LsHashEntry{LsString{"k", '\''}, num("1")}}}}})),
       "  one_hash => [\n    {\n      'k' => 1\n    }\n  ]\n"},
      {attr("nested", arr({arr({num("1")}), arr({})})), "  nested => [\n    [1],\n    []\n  ]\n"},
      {attr("h", LsValue{nested}), "  h => {\n    inner => [1, -2.5]\n  }\n"},
      {attr("codec", LsValue{plugin("json", {attr("charset", str("UTF-8"))})}),
       "  codec => json {\n    charset => \"UTF-8\"\n  }\n"},
      {attr("codec", LsValue{plugin("\"quoted\"")}), "  codec => \"quoted\" {}\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The plugin sits at depth 0, so the attribute starts at two spaces and the closing brace at
    // none.
    write_ls_plugin(out, plugin("p", {c.attribute}), 0);
    EXPECT_EQ(out, "p {\n" + c.written + "}") << c.attribute.name;
  }
}

}  // namespace
}  // namespace td::lscl
