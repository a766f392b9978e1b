// Entity tags and conditional requests.

#include "td-api/common/conditional.hpp"

#include <gtest/gtest.h>

#include "td-core/hash.hpp"

namespace td::api::common {
namespace {

// Adds the fields in the order given and keeps a repeated name as two separate fields, which the
// tests on duplicate If-None-Match fields depend on.
http::Headers headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
  http::Headers h;
  for (const auto& [name, value] : fields) h.add(name, value);
  return h;
}

TEST(ContentEtag, IsTheQuotedLowerCaseHexOfTheDigest) {
  // Each byte checks one thing: 0x00 must keep both of its digits, and 0xab and 0xff must come out
  // in lower case. An empty digest still gives the two quotes.
  const std::vector<std::uint8_t> bytes = {0x00, 0xab, 0xff};
  EXPECT_EQ(make_etag_header_value(bytes), "\"00abff\"");
  EXPECT_EQ(make_etag_header_value({}), "\"\"");
  const std::string tag = content_etag("abc");
  EXPECT_EQ(tag, "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
  // A SHA-256 digest is 32 bytes, so 64 hex digits and the two quotes make 66 characters.
  EXPECT_EQ(tag.size(), 66u);
}

struct Thing {
  std::string name;
  std::int64_t size = 0;
  // The field order here is the member order in the JSON that gets hashed, so swapping the two
  // fields would change the tag the test below expects.
  static constexpr auto describe() {
    return core::record<Thing>("Thing", {}, core::field("name", &Thing::name),
                               core::field("size", &Thing::size));
  }
};

TEST(RecordEtag, IsTheFirstTwelveDigestBytesOfTheCompactJson) {
  const Thing thing{"a", 3};
  const std::string full = core::sha256_hex(R"({"name":"a","size":3})");
  // Twelve bytes are 24 hex digits. Unlike content_etag, the record tag carries no quotes of its
  // own.
  EXPECT_EQ(record_etag(thing), full.substr(0, 24));
  EXPECT_NE(record_etag(Thing{"a", 4}), record_etag(thing));
}

TEST(IfNoneMatch, MatchesOnlyTheExactQuotedTagOrAnAsterisk) {
  const std::string tag = "\"abc\"";
  struct Case {
    std::optional<std::string> header;
    bool matches;
  };
  // The header is compared as one whole value, so a list that contains the tag, a weak tag and
  // another letter case all count as no match.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"\"abc\"", true},
      {"*", true},
      {"abc", false},
      {"W/\"abc\"", false},
      {"\"abc\", \"def\"", false},
      {"\"def\", \"abc\"", false},
      {"", false},
      {"\"ABC\"", false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    // A missing header adds no field at all, which is a different case from the empty value in the
    // table.
    if (c.header) h.add("If-None-Match", *c.header);
    EXPECT_EQ(if_none_match_matches(h, tag), c.matches) << c.header.value_or("(none)");
  }
  // Only the first of several fields counts.
  EXPECT_FALSE(
      if_none_match_matches(headers({{"if-none-match", "\"x\""}, {"if-none-match", tag}}), tag));
  EXPECT_TRUE(
      if_none_match_matches(headers({{"if-none-match", tag}, {"if-none-match", "\"x\""}}), tag));
}

TEST(IfMatch, PassesOnTheCurrentTagInAnyQuotingAndRefusesTheRest) {
  const std::string current = "0123456789abcdef01234567";
  struct Case {
    std::optional<std::string> header;
    bool passes;
  };
  // Surrounding quotes, doubled or unbalanced, do not matter to the comparison, but an asterisk
  // counts only when bare. A value with bytes that are not visible text is treated like a missing
  // header, so it passes.
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {current, true},
      {"\"" + current + "\"", true},
      {"\"\"" + current + "\"\"", true},
      {"\"" + current, true},
      {"*", true},
      {"\"*\"", false},
      {"W/\"" + current + "\"", false},
      {"", false},
      {"\"0123456789abcdef01234568\"", false},
      {"\"" + current + "\", \"x\"", false},
      {"\xc3\xa9", true},  // not visible ASCII: ignored
      {"a\x01"
       "b",
       true},  // a control byte: ignored
      {"a\x7f", true},
      {"\t" + current, false},  // tab is text
  };
  for (const auto& c : cases) {
    http::Headers h;
    if (c.header) h.add("If-Match", *c.header);
    auto checked = check_if_match_header(h, current);
    EXPECT_EQ(checked.has_value(), c.passes) << c.header.value_or("(none)");
    // A refusal must carry the whole error, not just the status.
    if (!checked) {
      EXPECT_EQ(checked.error().status, 412);
      EXPECT_EQ(checked.error().code, "precondition_failed");
      EXPECT_EQ(checked.error().detail, "If-Match did not match");
      EXPECT_EQ(checked.error().title, "Precondition Failed");
    }
  }
  // A quoted current tag compares the same way.
  EXPECT_TRUE(check_if_match_header(headers({{"if-match", current}}), "\"" + current + "\""));
}

TEST(SetEtagHeader, QuotesTheTagAndReplacesAnyEtagOrLeavesTheAnswerAlone) {
  http::Response response = http::text_response(200, "body");
  // Two fields that differ only in letter case show that the new tag replaces both, not just the
  // first.
  response.headers.add("ETag", "\"old\"");
  response.headers.add("etag", "\"older\"");
  http::Response tagged = set_etag_header(response, "abc");
  EXPECT_EQ(tagged.headers.get_all("etag"), std::vector<std::string_view>{"\"abc\""});
  EXPECT_EQ(tagged.headers.get("etag")->size(), 5u);
  EXPECT_EQ(tagged.body, "body");

  // The explicit length 3 keeps the NUL byte inside the string; without it the literal would end
  // after "a". The loop also relies on the first call having left `response` itself unchanged.
  for (const std::string& bad :
       std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"}) {
    http::Response untouched = set_etag_header(response, bad);
    EXPECT_EQ(untouched.headers.get_all("etag"),
              (std::vector<std::string_view>{"\"old\"", "\"older\""}));
  }
  // A tab and bytes above 0x7f are allowed in the value, unlike the control bytes above.
  EXPECT_EQ(set_etag_header(http::Response{}, "caf\xc3\xa9\tx").headers.get("etag"),
            "\"caf\xc3\xa9\tx\"");
}

}  // namespace
}  // namespace td::api::common
