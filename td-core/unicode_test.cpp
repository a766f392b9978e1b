/*
 * Pins the Unicode helpers on well-formed and ill-formed text. The cases cover the property
 * tables, trimming at either end, decoding and encoding at each UTF-8 length, and lower-casing
 * that changes the length or depends on context.
 */
#include "td-core/unicode.hpp"

#include <gtest/gtest.h>

namespace td::core {
namespace {

TEST(UnicodeProperties, FollowTheUnicodeTables) {
  // Holds both ends of each White_Space range and all the single code points.
  for (char32_t ws :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
        U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(ws)) << static_cast<unsigned>(ws);
  }
  // Zero-width space and the byte-order mark are not White_Space.
  for (char32_t not_ws : {U'a', U'\u200b', U'\ufeff', U'\u001c', U'\0'}) {
    EXPECT_FALSE(is_white_space(not_ws)) << static_cast<unsigned>(not_ws);
  }
  EXPECT_TRUE(is_alphabetic(U'a'));
  EXPECT_TRUE(is_alphabetic(U'\u00e4'));  // ä
  EXPECT_TRUE(is_alphabetic(U'\u4e2d'));  // 中
  EXPECT_TRUE(is_alphabetic(U'\u2160'));  // Ⅰ roman numeral one: Alphabetic and Nl
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_FALSE(is_alphabetic(U'_'));
  EXPECT_TRUE(is_numeric(U'7'));
  EXPECT_TRUE(is_numeric(U'\u0663'));  // Arabic-Indic three (Nd)
  EXPECT_TRUE(is_numeric(U'\u2160'));  // Nl
  EXPECT_TRUE(is_numeric(U'\u00bd'));  // ½ (No)
  EXPECT_FALSE(is_numeric(U'a'));
  EXPECT_TRUE(is_alphanumeric(U'z'));
  EXPECT_TRUE(is_alphanumeric(U'0'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
}

// Each case gives the input, then the result of trimming both ends, the start only and the end
// only.
TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtTheEndsOnly) {
  struct Case {
    std::string_view in, both, start, end;
  } cases[] = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {" a b ", "a b", "a b ", " a b"},
      {"\u3000\u00a0x\u2028\u0085", "x", "x\u2028\u0085", "\u3000\u00a0x"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      // Ill-formed bytes are kept and end the trimming.
      {" \xff x \xc3 ", "\xff x \xc3", "\xff x \xc3 ", " \xff x \xc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_white_space_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_white_space_end(c.in), c.end) << c.in;
  }
  // U+2009 lies inside the range U+2000 to U+200A, of which the first test tries only the ends.
  EXPECT_TRUE(contains_white_space("a\u2009b"));
  // Neither the zero-width space nor the bad byte, decoded as U+FFFD, counts as white space.
  EXPECT_FALSE(contains_white_space("a\u200bb\xff"));
}

TEST(Utf8, CountsCharactersAndReplacesIllFormedBytes) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("abc"), 3u);
  // Characters of two, three and four bytes count as one each.
  EXPECT_EQ(count_code_points("\u00e4\u4e2d\U0001f600"), 3u);
  // Each maximal ill-formed subsequence is one character: a lone
  // continuation byte, a truncated 3-byte sequence, an encoded surrogate.
  EXPECT_EQ(count_code_points("a\x80"
                              "b"),
            3u);
  // The two bytes are a valid beginning of a three-byte character, so together they form one
  // ill-formed subsequence.
  EXPECT_EQ(count_code_points("\xe4\xb8"), 1u);
  // After ed, only 80 to 9f can follow. The a0 therefore breaks the sequence at once, and each of
  // the three bytes counts alone.
  EXPECT_EQ(count_code_points("\xed\xa0\x80"), 3u);

  EXPECT_TRUE(is_valid_utf8("\u00e4\U0001f600"));
  EXPECT_FALSE(is_valid_utf8("a\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));  // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
  // The lone 80 and the truncated pair e4 b8 each become a single U+FFFD.
  EXPECT_EQ(to_valid_utf8("a\x80"
                          "b\xe4\xb8"),
            "a\ufffd"
            "b\ufffd");
  EXPECT_EQ(to_valid_utf8("ok \u00e4"), "ok \u00e4");

  // Three characters in four bytes: the position goes from 0 to 1, then 3, then 4, with the bad
  // byte read as U+FFFD.
  std::string_view s = "a\u00e4\xff";
  std::size_t pos = 0;
  EXPECT_EQ(next_code_point(s, pos), U'a');
  EXPECT_EQ(next_code_point(s, pos), U'\u00e4');
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(next_code_point(s, pos), U'\ufffd');
  EXPECT_EQ(pos, s.size());
}

TEST(Utf8, AppendsEveryLengthAndLeavesSurrogatesToTheReader) {
  std::string out;
  // Encoded lengths are 1, 2, 3, 4 and 4 bytes; the last is the highest code point there is.
  for (char32_t cp : {U'a', U'\u00e4', U'\u4e2d', U'\U0001f600', U'\U0010ffff'})
    append_utf8(out, cp);
  EXPECT_EQ(out, "a\u00e4\u4e2d\U0001f600\U0010ffff");
  std::string surrogate;
  // Encoded by the three-byte branch: 0xD800 >> 12 is 0xd, giving ed, then a0 and 80. The validity
  // check must refuse the result.
  append_utf8(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xed\xa0\x80");
  EXPECT_FALSE(is_valid_utf8(surrogate));
}

TEST(ToLower, UsesTheFullLocaleIndependentMapping) {
  EXPECT_EQ(to_lower("ABC xyz 09"), "abc xyz 09");
  EXPECT_EQ(to_lower("\u00c4\u00d6\u00dc"), "\u00e4\u00f6\u00fc");
  EXPECT_EQ(to_lower("I"), "i");             // not the Turkish dotless i
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");  // İ grows to two characters
  // Only the sigma at the end of the word takes the final form, so the mapping has to see the
  // whole text rather than single characters.
  EXPECT_EQ(to_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
  // The bad byte is replaced before the case mapping runs, so it appears as U+FFFD in the result.
  EXPECT_EQ(to_lower("A\xff"), "a\ufffd");
}

}  // namespace
}  // namespace td::core
