/*
 * Checks the lexer through its public functions, mostly with tables of input and expected output.
 * shapes and error_of turn a result into plain strings, so one comparison covers a whole token
 * list or a whole message with its position. Expected offsets are bytes, while columns in messages
 * are characters. The checks inside the table loops are non-fatal, so the remaining cases still
 * run after one fails.
 */
#include "td-alloy-syntax/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace td::alloy {
namespace {

using K = AlloyTokenKind;

// "kind:payload" per token, EndOfFile left out.
std::vector<std::string> shapes(std::string_view src) {
  auto r = tokenize_alloy(src);
  // A failed read is recorded with its message and gives an empty list, so the caller's table goes
  // on to its next case.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  std::vector<std::string> out;
  if (!r) return out;
  for (const AlloyToken& t : r->tokens) {
    if (t.kind == K::EndOfFile) continue;
    const char* k = t.kind == K::Identifier ? "id"
                    : t.kind == K::String   ? "str"
                    : t.kind == K::Number   ? "num"
                                            : "punct";
    out.push_back(std::string(k) + ":" + t.payload);
  }
  return out;
}

std::string error_of(std::string_view src) {
  auto r = tokenize_alloy(src);
  // Success gets a text of its own, so a case that wrongly passes shows up as a plain mismatch.
  return r ? std::string("no error") : r.error().display();
}

TEST(AlloyLexer, EmptyInputIsOneEndOfFileToken) {
  auto r = tokenize_alloy("");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->tokens.size(), 1u);
  EXPECT_EQ(r->tokens[0], (AlloyToken{K::EndOfFile, "", 0, 0, true}));
  EXPECT_TRUE(r->comments.empty());
}

TEST(AlloyLexer, OffsetsAndLineBreakFlags) {
  auto r = tokenize_alloy("a = 1\n  b=\"x\" /* c\n */ c /* d */ d\n");
  ASSERT_TRUE(r.has_value());
  // Offsets of the string run from 10 to 13 because they include the quotes, though the payload is
  // one character. The c at 23 is flagged because the comment before it holds a line feed; the d
  // at 33 follows a comment without one.
  const std::vector<AlloyToken> want = {
      {K::Identifier, "a", 0, 1, true},    {K::Punctuation, "=", 2, 3, false},
      {K::Number, "1", 4, 5, false},       {K::Identifier, "b", 8, 9, true},
      {K::Punctuation, "=", 9, 10, false}, {K::String, "x", 10, 13, false},
      {K::Identifier, "c", 23, 24, true},  {K::Identifier, "d", 33, 34, false},
      {K::EndOfFile, "", 35, 35, true},
  };
  EXPECT_EQ(r->tokens, want);
}

TEST(AlloyLexer, TokenShapes) {
  struct Case {
    std::string src;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"1. .5 1.e3 1e-3 10 2E+7",
       {"num:1.", "num:.5", "num:1.e3", "num:1e-3", "num:10", "num:2E+7"}},
      {"1.2.3", {"num:1.2", "num:.3"}},
      {"0x1F", {"num:0", "id:x1F"}},
      {"a.b", {"id:a", "punct:.", "id:b"}},
      {"true false null", {"id:true", "id:false", "id:null"}},
      {"_x9 éte ab١٢", {"id:_x9", "id:éte", "id:ab١٢"}},
      {"== != <= >= && || ! % ( ) * + , - . / : < = > [ ] ^ { }",
       {"punct:==", "punct:!=", "punct:<=", "punct:>=", "punct:&&", "punct:||", "punct:!",
        "punct:%",  "punct:(",  "punct:)",  "punct:*",  "punct:+",  "punct:,",  "punct:-",
        "punct:.",  "punct:/",  "punct::",  "punct:<",  "punct:=",  "punct:>",  "punct:[",
        "punct:]",  "punct:^",  "punct:{",  "punct:}"}},
      {"a===b", {"id:a", "punct:==", "punct:=", "id:b"}},
      {"\"\\u00e9\" \"\\x41\" \"\\101\" \"\\U0001F600\"", {"str:é", "str:A", "str:A", "str:😀"}},
      {R"("\"\\\a\b\f\n\r\t\v")", {"str:\"\\\a\b\f\n\r\t\v"}},
      {"\"tab\there\rcr\"", {"str:tab\there\rcr"}},
      {"`raw \\n \"q\"\r\nline`", {"str:raw \\n \"q\"\nline"}},
      {"``", {"str:"}},
      {"a\r\nb\r\n", {"id:a", "id:b"}},
      {"/**/a/*/ */b", {"id:a", "id:b"}},
      // Huge numbers are kept as their text; nothing is converted.
      {std::string(400, '9') + " 1e999999", {"num:" + std::string(400, '9'), "num:1e999999"}},
  };
  for (const Case& c : cases) EXPECT_EQ(shapes(c.src), c.want) << c.src;
}

TEST(AlloyLexer, Comments) {
  auto r = tokenize_alloy("// x  \n//  two\n//\na // tail\r\n/* gone */ // end");
  ASSERT_TRUE(r.has_value());
  // The gone comment is missing because block comments are not recorded. The fourth text ends
  // before the carriage return, and the second keeps one of its two leading spaces.
  const std::vector<AlloyComment> want = {
      {0, "x"}, {7, " two"}, {15, ""}, {20, "tail"}, {40, "end"}};
  EXPECT_EQ(r->comments, want);
  // The line feed after a comment is a line break for the next token.
  auto b = tokenize_alloy("a // c\nb");
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->tokens[1].newline_before);
  // A raw string's line feeds are not line breaks between tokens.
  auto raw = tokenize_alloy("`a\nb` c");
  ASSERT_TRUE(raw.has_value());
  EXPECT_FALSE(raw->tokens[1].newline_before);
}

TEST(AlloyLexer, Errors) {
  struct Case {
    std::string src;
    std::string want;
  };
  // Unclosed text is reported at its opening mark, escapes at their backslash. In \18 the 8 is not
  // an octal digit, so the escape is malformed, whereas \8 is unknown. Some literals are split in
  // two because a following a or 1 would be read as part of the hex escape, and the NUL case
  // passes a length because a plain literal would end at that byte.
  const std::vector<Case> cases = {
      {"/*/", "1:1: comment not terminated"},
      {"a /* b", "1:3: comment not terminated"},
      {"x = 1e", "1:5: exponent has no digits"},
      {"x = 1e+", "1:5: exponent has no digits"},
      {"x = 2.5Ex", "1:5: exponent has no digits"},
      {"a\n  b = \"abc\nd\"", "2:7: string literal not terminated"},
      {"\"abc", "1:1: string literal not terminated"},
      {"\"abc\\", "1:1: string literal not terminated"},
      {"`abc", "1:1: raw string literal not terminated"},
      {"\"a\\x80\"", "1:3: byte escapes above 0x7f are not supported"},
      {"\"a\\200\"", "1:3: byte escapes above 0x7f are not supported"},
      {"\"\\ud800\"", "1:2: escape sequence is invalid Unicode code point"},
      {"\"\\U00110000\"", "1:2: escape sequence is invalid Unicode code point"},
      {"\"\\x4\"", "1:2: illegal character in escape sequence"},
      {"\"\\u12g4\"", "1:2: illegal character in escape sequence"},
      {"\"\\18\"", "1:2: illegal character in escape sequence"},
      {"\"\\u12", "1:2: illegal character in escape sequence"},
      {"\"\\'\"", "1:2: unknown escape sequence"},
      {"\"\\?\"", "1:2: unknown escape sequence"},
      {"\"\\8\"", "1:2: unknown escape sequence"},
      {"\"\\\n\"", "1:2: unknown escape sequence"},
      {"a;b", "1:2: illegal character ';'"},
      {"&", "1:1: illegal character '&'"},
      {"a | b", "1:3: illegal character '|'"},
      {"'", "1:1: illegal character '\\''"},
      {"\\", "1:1: illegal character '\\\\'"},
      {"#", "1:1: illegal character '#'"},
      {"a\vb", "1:2: illegal character '\\u{b}'"},
      {std::string("a\0b", 3), "1:2: illegal character '\\0'"},
      {"\xEF\xBB\xBF"
       "a = 1",
       "1:1: illegal character '\\u{feff}'"},
      {"x =\xC2\xA0"
       "1",
       "1:4: illegal character '\\u{a0}'"},
      {"éé;", "1:3: illegal character ';'"},
      {"a\n\tb;", "2:3: illegal character ';'"},
      {"€", "1:1: illegal character '€'"},
      // Text that is not UTF-8 is refused where the bad byte stands.
      {"a = \"\xff\"", "1:6: invalid UTF-8"},
      {"é\n// \xC3", "2:4: invalid UTF-8"},
      {"\xED\xA0\x80", "1:1: invalid UTF-8"},
      {"\xC0\xAF", "1:1: invalid UTF-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.src), c.want) << c.src;
}

TEST(AlloyLexer, ErrorPositions) {
  struct Case {
    std::string src;
    std::size_t offset;
    std::size_t line, column;
  };
  const std::vector<Case> cases = {
      {"", 0, 1, 1},     {"abc", 99, 1, 4},  // clamped to the end
      {"é", 1, 1, 1},                        // inside a character: its first byte
      {"aé€b", 6, 1, 4}, {"a\r\nb", 3, 2, 1}, {"\t\tx", 2, 1, 3}, {"a\n\n", 3, 3, 1},
  };
  for (const Case& c : cases) {
    const AlloyParseError e = alloy_error_at(c.src, c.offset, "m");
    EXPECT_EQ(e, (AlloyParseError{"m", c.line, c.column})) << c.src << " @" << c.offset;
  }
  EXPECT_EQ((AlloyParseError{"string literal not terminated", 3, 14}).display(),
            "3:14: string literal not terminated");
}

}  // namespace
}  // namespace td::alloy
