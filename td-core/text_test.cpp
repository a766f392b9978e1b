/*
 * Pins the text helpers at their edges: escapes, shortest number forms, cuts inside multi-byte
 * characters and line ends. Inputs are spelled as raw bytes where the encoding matters, and
 * several failure messages pass through debug_quote so that control characters stay readable.
 */
#include "td-core/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace td::core {
namespace {

TEST(DebugQuote, EscapesAsMessagesShowThem) {
  // Inputs holding a zero byte are built with an explicit length, because a view made from a plain
  // literal would end at that byte.
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\0\t\r\n", 4), R"("\0\t\r\n")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"\xc2\xa0", R"("\u{a0}")"},        // no-break space
      {"\xe2\x80\x8b", R"("\u{200b}")"},  // zero-width space (format)
      {"\xff", "\"\xef\xbf\xbd\""},       // invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.out;
}

TEST(ShortestDouble, RoundTripsWithFewestDigits) {
  EXPECT_EQ(shortest_double(0.1), "0.1");
  EXPECT_EQ(shortest_double(1.0), "1");
  EXPECT_EQ(shortest_double(-2.5), "-2.5");
  EXPECT_EQ(shortest_double(1e16), "1e+16");
  // The smallest positive double; one digit is enough to read it back.
  EXPECT_EQ(shortest_double(5e-324), "5e-324");
  EXPECT_EQ(shortest_double(std::numeric_limits<double>::max()), "1.7976931348623157e+308");
}

TEST(TrimAsciiSpace, CutsTheSixAsciiSpacesAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  token\n", "token"},
      {"\ta b\r\n", "a b"},
      // Not ASCII white space: kept.
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
      {std::string_view("\0x", 2), std::string_view("\0x", 2)},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(trim_ascii_space(text), want) << debug_quote(text);
}

TEST(TruncateUtf8, NeverSplitsACharacter) {
  std::string s = "ab\xc3\xa9z";  // a b é z
  EXPECT_EQ(truncate_utf8(s, 10), s);
  EXPECT_EQ(truncate_utf8(s, 3), "ab");
  EXPECT_EQ(truncate_utf8(s, 4), "ab\xc3\xa9");
  EXPECT_EQ(truncate_utf8(s, 0), "");
  // Four-byte characters back off up to three bytes; bytes that are not
  // UTF-8 are cut where asked.
  const std::string emoji = "a\xf0\x9f\x98\x80" "b";
  // The emoji fills bytes 1 to 4, so these cuts fall on its second, third and fourth byte and back
  // off by one, two and three bytes to leave "a".
  for (std::size_t cut : {2u, 3u, 4u}) EXPECT_EQ(truncate_utf8(emoji, cut), "a") << cut;
  EXPECT_EQ(truncate_utf8(emoji, 5), "a\xf0\x9f\x98\x80");
  EXPECT_EQ(truncate_utf8(std::string(10, '\x80'), 5), std::string(5, '\x80'));
}

TEST(TextLines, CutsAtLineFeedsAndDropsTheCarriageReturnBeforeOne) {
  using Lines = std::vector<std::string_view>;
  // A lone line feed makes one empty line, while a feed that ends the last line adds none: "a\n"
  // gives the same single line as "a".
  const std::pair<std::string_view, Lines> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      // A carriage return not before a line feed stays.
      {"a\rb\r", {"a\rb\r"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(text_lines(text), want) << debug_quote(text);
}

}  // namespace
}  // namespace td::core
