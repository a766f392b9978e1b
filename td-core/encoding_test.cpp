/*
 * Checks the base64 and hex functions against fixed texts, exact failure messages and round trips.
 * The base64 tests go from known vectors to the differences between the alphabets, then to the
 * texts that strict decoding refuses with and without padding. Most refusals come from small
 * tables that pair an input with its whole message, so the offset and the quoting are checked too.
 */
#include "td-core/encoding.hpp"

#include <gtest/gtest.h>

namespace td::core {
namespace {

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, EncodesTheTestVectors) {
  // RFC 4648 section 10.
  struct Case {
    // None of these outputs contains "+" or "/", so the two columns differ only in the padding.
    std::string_view in, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.standard);
    EXPECT_EQ(base64url_encode(c.in), c.url);
    EXPECT_EQ(text(base64_decode(c.standard).value()), c.in);
    EXPECT_EQ(text(base64url_decode(c.url).value()), c.in);
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoSymbols) {
  // These 24 bits split into 62, 63, 62, 63, so the result consists of nothing but the two symbols
  // in which the alphabets differ.
  const Bytes bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64_decode("+/+/").value(), bytes);
  EXPECT_EQ(base64url_decode("-_-_").value(), bytes);
  EXPECT_EQ(base64_decode("-_-_").error().message, R"(invalid symbol "-" at offset 0)");
  EXPECT_EQ(base64url_decode("+/+/").error().message, R"(invalid symbol "+" at offset 0)");
  // Three bytes fill a whole group, so required padding adds nothing here. The single byte of the
  // next check needs two pads.
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::url, Base64Padding::required), "-_-_");
  EXPECT_EQ(base64_encode(std::string_view("a"), Base64Alphabet::url, Base64Padding::required),
            "YQ==");
}

TEST(Base64, StrictDecodingRefusesEveryOtherForm) {
  // Several rows have more than one thing wrong and fix which is reported. "YQ==\n" also has a bad
  // length, but the stray newline is named first. In "Zm9=" the 9 stands for 61, or 111101, whose
  // two lowest bits are set. The last row expects the two-byte character to be quoted whole.
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"YQ", "invalid length at offset 2"},
      {"YQ=", "invalid length at offset 3"},
      {"YR==", "non-zero trailing bits at offset 1"},
      {"Zm9=", "non-zero trailing bits at offset 2"},
      {"Y===", "invalid padding length at offset 1"},
      {"====", "invalid padding length at offset 0"},
      {"Zm9v====", "invalid padding length at offset 4"},
      {"YQ=A", R"(invalid symbol "=" at offset 2)"},
      {"YQ==YQ==", R"(invalid symbol "=" at offset 2)"},
      {"Y Q==", R"(invalid symbol " " at offset 1)"},
      {"YQ==\n", R"(invalid symbol "\n" at offset 4)"},
      {"Zm9v\n", R"(invalid symbol "\n" at offset 4)"},
      {"Zm\xc3\xa9v", "invalid symbol \"\xc3\xa9\" at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.error) << c.in;
  }
}

TEST(Base64Url, UnpaddedDecodingRefusesPadsShortTailsAndSpareBits) {
  EXPECT_EQ(text(base64url_decode("NDI").value()), "42");
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"NDJ", "non-zero trailing bits at offset 2"},
      {"NDI=", R"(invalid symbol "=" at offset 3)"},
      {"Zm9vY", "invalid length at offset 5"},
      {"Zg/", R"(invalid symbol "/" at offset 2)"},
  };
  for (const auto& c : cases) {
    auto r = base64url_decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.error) << c.in;
  }
  // The same text with padding reads when padding is asked for.
  EXPECT_EQ(text(base64_decode("NDI=", Base64Alphabet::url, Base64Padding::required).value()),
            "42");
  // Without padding the length 3 is no multiple of 4, so the same symbols are refused here and
  // accepted on the next line, where padding is forbidden.
  EXPECT_FALSE(base64_decode("NDI", Base64Alphabet::standard, Base64Padding::required));
  EXPECT_EQ(text(base64_decode("NDI", Base64Alphabet::standard, Base64Padding::forbidden).value()),
            "42");
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // The lengths 0, 37, 74 and so on up to 222 leave remainders 0, 1 and 2 when divided by three,
  // so full groups and both kinds of tail are tried.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    std::span<const std::uint8_t> part(all.data(), len);
    EXPECT_EQ(base64_decode(base64_encode(part)).value(), Bytes(part.begin(), part.end()));
    EXPECT_EQ(base64url_decode(base64url_encode(part)).value(), Bytes(part.begin(), part.end()));
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const Bytes bytes = {0x00, 0x9f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "009fabff");
  // The Z is no hex digit, so the escape ends before it and the text is the two bytes 0x01 and
  // 0x5a.
  EXPECT_EQ(hex_encode(std::string_view("\x01Z")), "015a");
  EXPECT_EQ(hex_decode("009fabff").value(), bytes);
  EXPECT_EQ(hex_decode("009FABff").value(), bytes);
  EXPECT_EQ(hex_decode("").value(), Bytes{});
  // All three characters are valid digits, which is why the length is what gets reported. In the "
  // 00" case below the bad character comes first.
  EXPECT_EQ(hex_decode("abc").error().message, "odd number of hex digits");
  EXPECT_EQ(hex_decode("0g").error().message, R"(invalid hex digit "g" at offset 1)");
  EXPECT_EQ(hex_decode(" 00").error().message, R"(invalid hex digit " " at offset 0)");
  EXPECT_EQ(hex_decode("+0").error().message, R"(invalid hex digit "+" at offset 0)");
}

}  // namespace
}  // namespace td::core
