#include "td-spec/objects/target_format.hpp"

#include <gtest/gtest.h>

#include <string>

namespace td::spec {
namespace {

TargetFormat parse_ok(std::string_view text) {
  auto format = parse_target_format(text);
  EXPECT_TRUE(format.has_value()) << text << ": " << format.error().message;
  return format ? *format : TargetFormat{};
}

TEST(TargetFormat, FieldsLiteralsAndDoubledBraces) {
  EXPECT_EQ(parse_ok("{address}:9100").segments,
            (std::vector<TargetFormatSegment>{TargetFormatField{"address"}, std::string(":9100")}));
  EXPECT_EQ(parse_ok("{{{address}}}").segments,
            (std::vector<TargetFormatSegment>{std::string("{"), TargetFormatField{"address"},
                                              std::string("}")}));
  EXPECT_EQ(parse_ok("http://{name}:{port_2}/x").segments,
            (std::vector<TargetFormatSegment>{std::string("http://"), TargetFormatField{"name"},
                                              std::string(":"), TargetFormatField{"port_2"},
                                              std::string("/x")}));
}

TEST(TargetFormat, Refusals) {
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
    ASSERT_FALSE(format.has_value()) << text;
    EXPECT_EQ(format.error().message, message);
  }
}

TEST(TargetFormat, RendersOwnFieldsAndAttributes) {
  const Target target{
      .key = "k1", .address = "10.0.0.1", .name = "web-1", .attrs = {{"site", "ber"}}};
  EXPECT_EQ(render_target_format(parse_ok("{key}|{address}|{name}|{site}|{rack}!"), target),
            "k1|10.0.0.1|web-1|ber|!");
}

TEST(TargetFormat, WhereConditions) {
  const Target target{.attrs = {{"site", "ber"}, {"tier", "1"}}};
  EXPECT_TRUE(target_matches_where({}, target));
  EXPECT_TRUE(target_matches_where({{"site", "ber"}, {"tier", "1"}}, target));
  EXPECT_FALSE(target_matches_where({{"site", "ber"}, {"tier", "2"}}, target));
  EXPECT_FALSE(target_matches_where({{"site", std::nullopt}}, target));
  EXPECT_FALSE(target_matches_where({{"rack", "a"}}, target));
  EXPECT_FALSE(target_matches_where({{"site", "BER"}}, target));
}

TEST(TargetText, AddressNormalisation) {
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

TEST(TargetText, PrefixValidityAndWhitespace) {
  EXPECT_EQ(target_text_prefix(std::string(100, 'x')), std::string(64, 'x'));
  std::string umlauts;
  for (int i = 0; i < 70; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(target_text_prefix(umlauts), umlauts.substr(0, 128));
  EXPECT_EQ(target_text_prefix("short"), "short");
  EXPECT_TRUE(is_valid_target_text(""));
  EXPECT_TRUE(is_valid_target_text(std::string(256, 'a')));
  EXPECT_FALSE(is_valid_target_text(std::string(257, 'a')));
  EXPECT_FALSE(is_valid_target_text("a\tb"));
  EXPECT_FALSE(is_valid_target_text("a\xc2\x85"));  // U+0085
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
  use.with = boost::json::parse(R"({
    "a": {"label": "zone"},
    "b": {"targets": "routers", "where": {"site": {"label": "site"}}, "format": "{address}:9100"},
    "c": {"targets": "routers", "where": {"rack": {"label": "rack"}}, "format": "{Address}"},
    "d": {"targets": "routers", "where": {"row": {"label": "row"}}}
  })")
                 .as_object();
  const auto keys = use_label_keys(use);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()),
            (std::vector<std::string>{"zone", "site", "row"}));
}

}  // namespace
}  // namespace td::spec
