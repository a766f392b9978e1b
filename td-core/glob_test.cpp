/*
 * Checks the compiler, the matcher and both regular-expression writers, mostly with tables of
 * patterns and expected results. The compiled() helper turns pattern text into tokens for tests
 * that expect success, while the error test calls the compiler directly. One test also runs the
 * plain form in RE2 and compares it with the matcher, so a change to either that alters what is
 * accepted shows up there.
 */
#include "td-core/glob.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace td::core {
namespace {

GlobPattern compiled(std::string_view source) {
  auto p = compile_glob_pattern(source);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns one.
  // After a failure the caller goes on with an empty pattern, which matches only the empty text.
  EXPECT_TRUE(p.has_value()) << source << ": " << (p ? "" : p.error().message);
  return p ? *p : GlobPattern{};
}

struct MatchCase {
  std::string_view pattern;
  std::string_view text;
  bool matches;
};

TEST(Glob, MatchesWholeTexts) {
  // The class cases pin down details that differ from regular expressions: only "!" negates, so
  // "[^a]" holds "^" and "a", and a leading "]" is a member. "[!a]" still needs one character, so
  // it does not match the empty text.
  const MatchCase cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ba", false},
      {"*a*", "xxaxx", true},
      {"*a*", "bcd", false},
      {"**", "", true},
      {"**", "abc", true},
      {"a**b", "aXYZb", true},
      {"?", "", false},
      {"?", "\xc3\xa9", true},  // one character, two bytes
      {"??", "\xc3\xa9", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[!a]", "b", true},
      {"[!a]", "a", false},
      {"[!a]", "", false},
      {"[^a]", "^", true},
      {"[^a]", "a", true},
      {"[^a]", "b", false},
      {"[a-]", "a", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[]a]", "]", true},
      {"[]a]", "a", true},
      {"[]a]", "b", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[\\]]", "]", true},
      {"[a\\-z]", "-", true},
      {"[a\\-z]", "m", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\a", "a", true},
      {"a]{b}!", "a]{b}!", true},
      {"*.example.com", "web.example.com", true},
      {"*.example.com", "example.com", false},
      {"*ab*ab", "xxabyyab", true},
      {"*ab*ab", "xxabyyabz", false},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
      {"HOST-*", "host-1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_matches(compiled(c.pattern), c.text), c.matches)
        << "pattern " << c.pattern << " text " << c.text;
  }
}

TEST(Glob, FoldsOnlyAsciiCaseWhenAsked) {
  // "[Z-a]" covers 0x5A to 0x61, so "_" at 0x5F is a member with folding on, which would fail if
  // the bounds were lowered first.
  const MatchCase folded[] = {
      {"HOST-*", "host-1", true},
      {"host-*", "HOST-1", true},
      {"[A-C]x", "bx", true},
      {"[a-c]x", "BX", true},
      {"[!A-C]", "b", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é differ: only ASCII folds
      {"[Z-a]", "_", true},
  };
  for (const auto& c : folded) {
    EXPECT_EQ(glob_matches(compiled(c.pattern), c.text, true), c.matches)
        << "pattern " << c.pattern << " text " << c.text;
  }
  EXPECT_FALSE(glob_matches(compiled("[A-C]x"), "bx"));
}

TEST(Glob, CompilesTokens) {
  auto p = compiled("a**?[!0-9x]\\*");
  // Nine source elements shrink to five tokens: "a", one star for "**", the "?", the whole class,
  // and a literal "*" from the escape.
  ASSERT_EQ(p.tokens.size(), 5u);
  EXPECT_EQ(p.tokens[0], GlobToken(GlobChar{'a'}));
  EXPECT_EQ(p.tokens[1], GlobToken(GlobStar{}));
  EXPECT_EQ(p.tokens[2], GlobToken(GlobAny{}));
  EXPECT_EQ(p.tokens[3], GlobToken(GlobClass{{{'0', '9'}, {'x', 'x'}}, true}));
  EXPECT_EQ(p.tokens[4], GlobToken(GlobChar{'*'}));
  EXPECT_EQ(p.source, "a**?[!0-9x]\\*");
  EXPECT_EQ(compiled("**").tokens.size(), 1u);
}

TEST(Glob, CompileErrors) {
  // In "[]" the bracket counts as a member, so the class is still open when the text ends. "[a-"
  // ends before a range can form, while "[a-\" has begun one and fails on the escape of its upper
  // bound.
  struct Case {
    std::string_view pattern;
    std::string_view message;
  } cases[] = {
      {"[", "unterminated ["},
      {"[!", "unterminated ["},
      {"[]", "unterminated ["},
      {"[abc", "unterminated ["},
      {"[a-", "unterminated ["},
      {"[z-a]", "reversed range z-a"},
      {"[\xc3\xa9-a]", "reversed range \xc3\xa9-a"},
      {"abc\\", "trailing backslash"},
      {"[a\\", "trailing backslash"},
      {"[a-\\", "trailing backslash"},
  };
  for (const auto& c : cases) {
    auto r = compile_glob_pattern(c.pattern);
    ASSERT_FALSE(r.has_value()) << c.pattern;
    EXPECT_EQ(r.error().message, c.message) << c.pattern;
  }
}

TEST(Glob, PostgresForm) {
  // The literal and the class bounds become eight-digit escapes, 0x61 for "a" and 0x30 to 0x39 for
  // the digits, while "?" and "*" turn into bare syntax.
  EXPECT_EQ(glob_to_postgres_regex(compiled("a?[!0-9]*")),
            "^\\U00000061.[^\\U00000030-\\U00000039].*$");
  EXPECT_EQ(glob_to_postgres_regex(compiled("")), "^$");
  EXPECT_EQ(glob_to_postgres_regex(compiled("\xc3\xa9")), "^\\U000000E9$");
}

TEST(Glob, PlainForm) {
  EXPECT_EQ(glob_to_plain_regex(compiled("a.b*")), "^a\\.b.*$");
  EXPECT_EQ(glob_to_plain_regex(compiled("[!a-c]?(x)")), "^[^a-c].\\(x\\)$");
  // The four refusals: a character beyond ASCII, a tab (9, below 32), a "-" as class member, and
  // an escaped "^" as class member.
  EXPECT_EQ(glob_to_plain_regex(compiled("\xc3\xa9")), std::nullopt);
  EXPECT_EQ(glob_to_plain_regex(compiled("a\tb")), std::nullopt);
  EXPECT_EQ(glob_to_plain_regex(compiled("[a-]")), std::nullopt);
  EXPECT_EQ(glob_to_plain_regex(compiled("[\\^]")), std::nullopt);
}

// The plain form, run by a real regular-expression engine, accepts exactly
// what the glob matcher accepts.
TEST(Glob, PlainFormAgreesWithMatcher) {
  const std::string_view patterns[] = {"a.b*",     "*.example.com", "[!a-c]?x",  "x[.]y",
                                       "{a}|(b)+", "a$^b",          "\\[lit\\]", "*a*a*"};
  const std::string_view texts[] = {"",      "a.b", "aXb",  "a.bcd",      "web.example.com",
                                    "dQx",   "a?x", "x.y",  "{a}|(b)+",   "a$^b",
                                    "[lit]", "aa",  "baab", "example.com"};
  for (auto source : patterns) {
    auto p = compiled(source);
    auto plain = glob_to_plain_regex(p);
    ASSERT_TRUE(plain.has_value()) << source;
    RE2 re(*plain);
    ASSERT_TRUE(re.ok()) << *plain;
    for (auto text : texts) {
      // FullMatch has to cover the whole text, as the glob matcher does. Each of the 8 patterns
      // meets each of the 14 texts, so both acceptance and refusal are compared.
      EXPECT_EQ(RE2::FullMatch(std::string(text), re), glob_matches(p, text))
          << "pattern " << source << " text " << text;
    }
  }
}

TEST(Glob, LongTextsMatchWithoutBlowUp) {
  // Once four "a" are matched, the last star takes the remaining characters one by one and never
  // goes back to an earlier star. A matcher that retried every star would try a vast number of
  // splits before giving up.
  std::string text(20000, 'a');
  EXPECT_FALSE(glob_matches(compiled("*a*a*a*a*b"), text));
  text += 'b';
  EXPECT_TRUE(glob_matches(compiled("*a*a*a*a*b"), text));
}

}  // namespace
}  // namespace td::core
