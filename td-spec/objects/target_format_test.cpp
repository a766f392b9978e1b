/*
 * Pins down the format parser's segments and exact refusal messages, rendering and `where`
 * matching, and the operations on addresses and received texts. The tables pair an input with its
 * expected result, and their loops stream the input so that a failure names its row. Address texts
 * are also checked against the C library's inet_ntop. The last test goes through use_label_keys,
 * to show that a refused format keeps its clause's label keys out.
 */
#include "td-spec/objects/target_format.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "td-core/text.hpp"

namespace td::spec {
namespace {

// For texts that must parse. A refusal is reported with its message and gives an empty format, so
// the caller's comparison fails and the rest of the test still runs.
TargetFormat parse_ok(std::string_view text) {
  auto format = parse_target_format(text);
  EXPECT_TRUE(format.has_value()) << text << ": " << format.error().message;
  return format ? *format : TargetFormat{};
}

TEST(TargetFormat, FieldsLiteralsAndDoubledBraces) {
  EXPECT_EQ(parse_ok("{address}:9100").segments,
            (std::vector<TargetFormatSegment>{TargetFormatField{"address"}, std::string(":9100")}));
  // Read from the left: the first two braces make a literal, the third opens the field, the next
  // closing brace ends it, and the last two make a literal.
  EXPECT_EQ(parse_ok("{{{address}}}").segments,
            (std::vector<TargetFormatSegment>{std::string("{"), TargetFormatField{"address"},
                                              std::string("}")}));
  EXPECT_EQ(parse_ok("http://{name}:{port_2}/x").segments,
            (std::vector<TargetFormatSegment>{std::string("http://"), TargetFormatField{"name"},
                                              std::string(":"), TargetFormatField{"port_2"},
                                              std::string("/x")}));
}

TEST(TargetFormat, Refusals) {
  // The messages are compared in full, quoting included: the tab in "{a}\t}" must come back as a
  // backslash and a t. The last row has a name of 64 letters, one over the limit of 63.
  const std::pair<std::string, std::string> cases[] = {
      {"{Address}", R"(format "{Address}": {Address} is not a field)"},
      {"{}", R"(format "{}": {} is not a field)"},
      {"{9x}", R"(format "{9x}": {9x} is not a field)"},
      {"x{a", R"(format "x{a": unterminated {)"},
      {"x{", R"(format "x{": unterminated {)"},
      {"a}", R"(format "a}": a single } (write }}))"},
      {"a}b", R"(format "a}b": a single } (write }}))"},
      {"plain", R"(format "plain" names no field)"},
      {"", R"(format "" names no field)"},
      {"{{a}}", R"(format "{{a}}" names no field)"},
      {"{a}\t}", R"(format "{a}\t}": a single } (write }}))"},
      {"{" + std::string(64, 'a') + "}",
       "format \"{" + std::string(64, 'a') + "}\": {" + std::string(64, 'a') + "} is not a field"},
  };
  for (const auto& [text, message] : cases) {
    auto format = parse_target_format(text);
    // Stops the test on a text that parses, because the next line may read error() only from a
    // result that failed.
    ASSERT_FALSE(format.has_value()) << text;
    EXPECT_EQ(format.error().message, message);
  }
}

TEST(TargetFormat, RendersOwnFieldsAndAttributes) {
  const Target target{
      .key = "k1", .address = "10.0.0.1", .name = "web-1", .attrs = {{"site", "ber"}}};
  // The target has no attribute rack, so nothing stands between the last bar and the exclamation
  // mark.
  EXPECT_EQ(render_target_format(parse_ok("{key}|{address}|{name}|{site}|{rack}!"), target),
            "k1|10.0.0.1|web-1|ber|!");
}

TEST(TargetFormat, WhereConditions) {
  const Target target{.attrs = {{"site", "ber"}, {"tier", "1"}}};
  // An empty list matches. In the refusals below, one unequal value, a missing value, a missing
  // attribute or a difference in case is enough to fail.
  EXPECT_TRUE(target_matches_where({}, target));
  EXPECT_TRUE(target_matches_where({{"site", "ber"}, {"tier", "1"}}, target));
  EXPECT_FALSE(target_matches_where({{"site", "ber"}, {"tier", "2"}}, target));
  EXPECT_FALSE(target_matches_where({{"site", std::nullopt}}, target));
  EXPECT_FALSE(target_matches_where({{"rack", "a"}}, target));
  EXPECT_FALSE(target_matches_where({{"site", "BER"}}, target));
}

TEST(TargetText, AddressNormalisation) {
  // Host names lose outer spaces, one final dot and their capitals. "host.example.." keeps one
  // dot, which leaves an empty last label, and 64 letters are one more than a label may have.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" Host.Example. ", "host.example"},
      {"10.1.2.3", "10.1.2.3"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"my_host-1.example", "my_host-1.example"},
      {"-a.example", std::nullopt},
      {"a-.example", std::nullopt},
      {"a..b", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"host.example..", std::nullopt},
      {"a b", std::nullopt},
      {std::string(64, 'a') + ".example", std::nullopt},
  };
  for (const auto& [text, normal] : cases)
    EXPECT_EQ(normalize_target_address(text), normal) << text;
}

// The standard text of an address is the C library's: each form, read
// and written back, gives what inet_ntop writes for the same bytes.
TEST(TargetText, AddressTextIsInetNtops) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.100.9", "10.0.100.9"},
      {"192.168.1.10", "192.168.1.10"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // the longer run
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // one zero group stays
      {"0:1:2:3:4:5:6:0", "0:1:2:3:4:5:6:0"},
      {"0:0:1:2:3:4:5:6", "::1:2:3:4:5:6"},
      {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
      {"fe80::a0B:00c0:f", "fe80::a0b:c0:f"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::FFFF:0a00:0001", "::ffff:10.0.0.1"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"::1.2.3.4", "::1.2.3.4"},  // IPv4-compatible
      {"::0.0.1.0", "::100"},
      {"::0:1.2.3.4", "::1.2.3.4"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"0:0:0:0:1:ffff:1.2.3.4", "::1:ffff:102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"::fffe:1.2.3.4", "::fffe:102:304"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"0:0:0:0:0:0:1:0", "::0.1.0.0"},  // six zero groups: IPv4-compatible
  };
  for (const auto& [text, normal] : cases) {
    EXPECT_EQ(normalize_target_address(text), normal) << text;
    unsigned char bytes[16];
    char written[INET6_ADDRSTRLEN];
    // A colon occurs in every IPv6 text and in no IPv4 text, so it picks the family inet_pton must
    // be given.
    const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
    ASSERT_EQ(inet_pton(family, text.c_str(), bytes), 1) << text;
    ASSERT_NE(inet_ntop(family, bytes, written, sizeof written), nullptr) << text;
    // Compares the table's own expectation with inet_ntop, so a wrong row fails here even if
    // normalize_target_address agrees with it.
    EXPECT_EQ(normal, written) << text;
  }
  // Every address whose groups are zero or one: all the runs of zeros.
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned char bytes[16] = {};
    for (int i = 0; i < 8; ++i)
      if (mask & (1u << i)) {
        bytes[2 * i + 1] = 1;
        if (i == 5) bytes[2 * i] = bytes[2 * i + 1] = 0xff;  // the IPv4-mapped forms
      }
    char written[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, bytes, written, sizeof written), nullptr);
    // The input is already inet_ntop's text, so it must come back unchanged.
    EXPECT_EQ(normalize_target_address(written), std::string(written)) << mask;
  }
}

TEST(TargetText, PrefixValidityAndWhitespace) {
  EXPECT_EQ(target_text_prefix(std::string(100, 'x')), std::string(64, 'x'));
  // Each character takes two bytes, so 64 characters are 128 bytes; a prefix counted in bytes
  // would stop after 32 of them.
  std::string umlauts;
  for (int i = 0; i < 70; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(target_text_prefix(umlauts), umlauts.substr(0, 128));
  EXPECT_EQ(target_text_prefix("short"), "short");
  EXPECT_TRUE(is_valid_target_text(""));
  EXPECT_TRUE(is_valid_target_text(std::string(256, 'a')));
  EXPECT_FALSE(is_valid_target_text(std::string(257, 'a')));
  EXPECT_FALSE(is_valid_target_text("a\tb"));
  EXPECT_FALSE(is_valid_target_text("a\xc2\x85"));  // U+0085
  // The explicit length 3 keeps the NUL inside the text; built from the literal alone, the string
  // would end at "a" and be valid.
  for (const auto& [text, valid] : std::vector<std::pair<std::string, bool>>{
           {"a\x7f", false},
           {std::string("a\0b", 3), false},
           {"\x1f", false},
           {"a \x7e", true},
           {"\xc2\x9f", false},          // U+009F
           {"\xc2\xa0", true},           // U+00A0
           {"\xc3\xa4\t", false},        // a control after a non-ASCII character
           {"\xc3\xa4x\x7f", false},
           {"\xff\x80", true},           // not UTF-8: replacement characters
       })
    EXPECT_EQ(is_valid_target_text(text), valid) << core::debug_quote(text);
  // The vertical tab is expected to stay.
  EXPECT_EQ(strip_ascii_whitespace(" a\tb\nc\fd\re\vf "), "abcde\vf");
}

}  // namespace
}  // namespace td::spec

#include <boost/json/parse.hpp>

#include "td-spec/objects/values.hpp"

namespace td::spec {
namespace {

// The label keys a use draws on come only from clauses whose format reads.
TEST(TargetFormat, UseLabelKeysSkipClausesWithABadFormat) {
  Use use;
  // Clause c is refused because field names start with a lower-case letter, so rack must be
  // missing. Clause d has no format and still counts.
  use.with = boost::json::parse(R"({
    "a": {"label": "zone"},
    "b": {"targets": "routers", "where": {"site": {"label": "site"}}, "format": "{address}:9100"},
    "c": {"targets": "routers", "where": {"rack": {"label": "rack"}}, "format": "{Address}"},
    "d": {"targets": "routers", "where": {"row": {"label": "row"}}}
  })")
                 .as_object();
  const auto keys = use_label_keys(use);
  // The expected order follows the clauses a, b and d; sorted keys would be row, site, zone.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()),
            (std::vector<std::string>{"zone", "site", "row"}));
}

}  // namespace
}  // namespace td::spec
