// Cursor texts: strict base64url, the keyset record, bare ids, numbers and
// times with ids; round trips and every refusal.

#include "td-api/common/cursor.hpp"

#include <gtest/gtest.h>

#include "td-core/encoding.hpp"

namespace td::api::common {
namespace {

// Parsed during static initialization, so the literal must be a valid UUID. It is in lower case
// because the tests compare it with the text that to_string writes.
const core::Uuid kId = *core::Uuid::parse("0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b");

std::string detail_of(const ApiError& e) { return e.detail.value_or(""); }

// Checks status, code and detail together, so a refusal with the wrong message fails as well.
// `what` labels the failing case in the output.
void expect_invalid_cursor(const ApiError& e, const std::string& what) {
  EXPECT_EQ(e.status, 400) << what;
  EXPECT_EQ(e.code, "invalid_cursor") << what;
  EXPECT_EQ(detail_of(e), "invalid cursor") << what;
}

TEST(PageCursor, DecodesStrictUnpaddedBase64Url) {
  struct Case {
    std::optional<std::string> cursor;
    // The outer optional says whether the cursor is accepted, the inner one whether there was a
    // cursor at all. So nullopt here means refused, while an engaged but empty inner value means
    // the first page.
    std::optional<std::optional<std::string>> text;  // none: refused
  };
  // Three symbols carry 18 bits for two bytes, leaving two spare bits that must be zero. "NTc"
  // ends in 011100 and gives "57"; "NTd" ends in 011101, so its last spare bit is set and it is
  // refused rather than read as a second spelling of "57".
  const std::vector<Case> cases = {
      {std::nullopt, std::optional<std::string>()},
      {"", std::optional<std::string>("")},
      {"NTc", std::optional<std::string>("57")},
      {"YWJj", std::optional<std::string>("abc")},
      {"_-8", std::nullopt},  // decodes to bytes that are not UTF-8
      {"w6k", std::optional<std::string>("\xc3\xa9")},
      {"NTc=", std::nullopt},  // padding
      {"N=Tc", std::nullopt},
      {"NTd", std::nullopt},    // bits beyond the data
      {"YWJjZ", std::nullopt},  // one symbol over a group
      {"YW+j", std::nullopt},   // standard alphabet
      {"YW/j", std::nullopt},
      {"YW j", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decode_page_cursor(c.cursor);
    const std::string what = c.cursor.value_or("(none)");
    if (c.text) {
      ASSERT_TRUE(decoded.has_value()) << what;
      EXPECT_EQ(*decoded, *c.text) << what;
    } else {
      ASSERT_FALSE(decoded.has_value()) << what;
      expect_invalid_cursor(decoded.error(), what);
    }
  }
}

TEST(KeysetCursor, RoundTripsItsKeyAndId) {
  // Covers an absent key beside an empty one, which must not merge, and a key whose quote has to
  // be escaped in JSON and whose accented letter takes more than one byte.
  for (std::optional<std::string> key :
       {std::optional<std::string>(), std::optional<std::string>("web-1"),
        std::optional<std::string>(""), std::optional<std::string>("quote \" and / é")}) {
    const std::string cursor = encode_page_cursor("-last_seen", key, kId);
    // The decoder refuses padding, so an encoder that wrote "=" would produce cursors its own
    // reader rejects.
    EXPECT_EQ(cursor.find('='), std::string::npos);
    auto keys = decode_list_cursor_keys(cursor, "-last_seen");
    ASSERT_TRUE(keys.has_value()) << detail_of(keys.error());
    ASSERT_TRUE(keys->has_value());
    EXPECT_EQ(**keys, (CursorKeys{key, kId}));
  }
  // Fixes the exact text, including the member order and the absence of spaces, not only that it
  // can be read back.
  EXPECT_EQ(*decode_page_cursor(encode_page_cursor("name", std::nullopt, kId)),
            R"({"sort":"name","key":null,"id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b"})");
  auto none = decode_list_cursor_keys(std::nullopt, "name");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(KeysetCursor, RefusesWhatIsNotTheKeysetRecord) {
  // Carries its own JSON quotes so that it can be spliced between the raw string pieces below.
  const std::string id = "\"" + kId.to_string() + "\"";
  struct Case {
    std::string text;
    bool accepted;
  };
  // White space and member order do not matter, and the "id" inside "extra" is not a repeat
  // because it is nested. A second "key" is refused, and so is "sort" written once plainly and
  // once with an escape.
  const std::vector<Case> cases = {
      {R"({"sort":"name","id":)" + id + "}", true},  // key missing: null
      {R"({"sort":"name","key":"a","id":)" + id + R"(,"extra":[1,{"id":2}]})", true},
      {R"( {"id":)" + id + R"(,"key":null,"sort":"name"} )", true},
      {R"({"sort":"name","key":"a","id":)" + id + R"(,"key":"b"})", false},
      {R"({"sort":"name","s\u006frt":"name","id":)" + id + "}", false},
      {R"({"key":"a","id":)" + id + "}", false},
      {R"({"sort":"name","key":"a"})", false},
      {R"({"sort":1,"id":)" + id + "}", false},
      {R"({"sort":"name","key":5,"id":)" + id + "}", false},
      {R"({"sort":"name","id":"not-a-uuid"})", false},
      {R"({"sort":"name","id":)" + id + "} x", false},
      {R"(["name",null,)" + id + "]", false},
      {"", false},
      {"57", false},
  };
  for (const auto& c : cases) {
    // Each text is encoded properly first, so a refusal comes from the record checks and not from
    // the base64url step.
    auto keys = decode_list_cursor_keys(encode_cursor_text(c.text), "name");
    EXPECT_EQ(keys.has_value(), c.accepted) << c.text;
    if (!keys) expect_invalid_cursor(keys.error(), c.text);
  }
}

TEST(KeysetCursor, OfAnotherSortNamesBothSorts) {
  // The two sorts differ only in direction, which is enough for the cursor to be refused: a
  // position in ascending order is no position in the descending list.
  auto keys = decode_list_cursor_keys(encode_page_cursor("name", "a", kId), "-name");
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().status, 400);
  EXPECT_EQ(keys.error().code, "invalid_cursor");
  EXPECT_EQ(detail_of(keys.error()), "the cursor belongs to sort name, not -name");
}

TEST(IdCursor, IsTheLowerCaseUuidText) {
  EXPECT_EQ(encode_id_cursor(std::nullopt), std::nullopt);
  auto cursor = encode_id_cursor(kId);
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(*decode_page_cursor(*cursor), kId.to_string());
  EXPECT_EQ(*decode_id_cursor(*cursor), kId);
  // With no cursor the result is a success holding none, while the empty text in the loop below is
  // refused.
  EXPECT_EQ(*decode_id_cursor(std::nullopt), std::nullopt);
  for (std::string bad : {"", "0190a5b2", "57"}) {
    auto id = decode_id_cursor(encode_cursor_text(bad));
    ASSERT_FALSE(id.has_value()) << bad;
    expect_invalid_cursor(id.error(), bad);
  }
}

TEST(NumberCursor, ReadsASigned64BitDecimal) {
  EXPECT_EQ(encode_number_cursor(57), "NTc");
  struct Case {
    std::string text;
    std::optional<std::int64_t> number;
  };
  // The two limits and the first number beyond each show that the range is not symmetric: the
  // negative side reaches 9223372036854775808, the positive side stops one short of it.
  const std::vector<Case> cases = {
      {"57", 57},
      {"+57", 57},
      {"-57", -57},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 57", std::nullopt},
      {"5x", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto number = parse_numeric_list_cursor(encode_cursor_text(c.text));
    if (c.number) {
      // ASSERT leaves the test at once, which keeps the next line from reading a result that holds
      // an error.
      ASSERT_TRUE(number.has_value()) << c.text;
      EXPECT_EQ(*number, c.number) << c.text;
    } else {
      ASSERT_FALSE(number.has_value()) << c.text;
      expect_invalid_cursor(number.error(), c.text);
    }
  }
  // The smallest value is the one whose magnitude does not fit a signed 64-bit integer, so it
  // exercises the negation in the reader.
  for (std::int64_t n : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, INT64_MAX})
    EXPECT_EQ(*parse_numeric_list_cursor(encode_number_cursor(n)), n);
  EXPECT_EQ(*parse_numeric_list_cursor(std::nullopt), std::nullopt);
  expect_invalid_cursor(parse_numeric_list_cursor("NTc=").error(), "padded");
}

TEST(TimeAndIdCursor, WritesMicrosecondsAndTheId) {
  // The instant is 1767323045 seconds after the epoch plus 123456 microseconds, so the expected
  // count is simply the two written side by side.
  const core::Timestamp t = *core::parse_rfc3339("2026-01-02T03:04:05.123456Z");
  EXPECT_EQ(time_and_id_cursor_text(t, std::int64_t{42}), "1767323045123456/42");
  EXPECT_EQ(time_and_id_cursor_text(t, kId), "1767323045123456/" + kId.to_string());

  auto back = decode_run_cursor(time_and_id_cursor_text(t, kId));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, std::pair(t, kId));
  // The cases are, in order, empty text, a count without a slash, a count that is no number, an
  // empty id and an empty count.
  for (std::string bad : {"", "1767323045123456", "x/1", "1/", "/1"}) {
    auto decoded = decode_run_cursor(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    expect_invalid_cursor(decoded.error(), bad);
  }
}

// The two bounds disagree only within the last allowed second. The count 253402207200000001 still
// has 253402207200 as its whole seconds, yet lies one past the largest exact count.
TEST(RunCursor, MicrosecondBoundsRefuseTheLastSecondsFraction) {
  const std::string id = kId.to_string();
  struct Case {
    std::string count;
    bool whole_seconds;  // taken when bounded by whole seconds
    bool microseconds;   // taken when bounded by the count itself
  };
  // At the lower end both columns agree, since the database's earliest instant,
  // -210866803200000000, decides there. One microsecond earlier is refused either way.
  const std::vector<Case> cases = {
      {"253402207200000000", true, true},
      {"253402207200000001", true, false},
      {"253402207200999999", true, false},
      {"253402207201000000", false, false},
      {"-377705023202000000", false, false},
      {"0", true, true},
      // Before the earliest instant the database holds, whichever bound.
      {"-377705023201000000", false, false},
      {"-377705023201999999", false, false},
      {"-210866803200000000", true, true},
      {"-210866803200000001", false, false},
      {"-210866803200999999", false, false},
  };
  for (const auto& c : cases) {
    const std::string text = c.count + "/" + id;
    EXPECT_EQ(decode_run_cursor(text, RunCursorBounds::whole_seconds).has_value(),
              c.whole_seconds)
        << text;
    // Kept in a variable because its error is checked too; being out of range gives the same plain
    // message as a malformed cursor.
    auto exact = decode_run_cursor(text, RunCursorBounds::microseconds);
    EXPECT_EQ(exact.has_value(), c.microseconds) << text;
    if (!exact) expect_invalid_cursor(exact.error(), text);
  }
}

TEST(RunCursor, ReadsASignedMicrosecondCountAndARunId) {
  const std::string id = kId.to_string();
  struct Case {
    std::string text;
    std::optional<std::int64_t> micros;  // none: refused
  };
  // The id is read in any UUID form, so braces and the urn:uuid: prefix are accepted here, unlike
  // text that follows the id. The sign rules are those of the number cursor.
  const std::vector<Case> cases = {
      {"1767323045123456/" + id, 1767323045123456},
      {"+1767323045123456/" + id, 1767323045123456},
      {"-1/" + id, -1},
      {"0/{" + id + "}", 0},
      {"0/urn:uuid:" + id, 0},
      {"-210866803200000000/" + id, -210866803200000000},
      {"253402207200999999/" + id, 253402207200999999},
      {"-210866803200000001/" + id, std::nullopt},  // before what the database holds
      {"-377705023201999999/" + id, std::nullopt},
      {"-377705023202000000/" + id, std::nullopt},  // before the earliest instant
      {"253402207201000000/" + id, std::nullopt},   // after the latest
      {"9223372036854775808/" + id, std::nullopt},  // over 64 bits
      {"+-5/" + id, std::nullopt},                  // two signs
      {"-+5/" + id, std::nullopt},
      {"+/" + id, std::nullopt},
      {"/" + id, std::nullopt},
      {" 5/" + id, std::nullopt},
      {"5/" + id + "/x", std::nullopt},
      {"5/x", std::nullopt},
      {"5", std::nullopt},
  };
  for (const auto& c : cases) {
    // Leaves out the bounds and so tests the default, whole seconds; that is why
    // 253402207200999999 is accepted in this table.
    auto decoded = decode_run_cursor(c.text);
    if (c.micros) {
      ASSERT_TRUE(decoded.has_value()) << c.text;
      // Compares the exact microseconds, since truncated seconds serve only the range check and
      // must not alter the time returned.
      EXPECT_EQ(decoded->first, core::Timestamp(std::chrono::microseconds(*c.micros))) << c.text;
      EXPECT_EQ(decoded->second, kId) << c.text;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.text;
      expect_invalid_cursor(decoded.error(), c.text);
    }
  }
}

}  // namespace
}  // namespace td::api::common
