/*
 * Checks the chat cursors from both sides: positions encoded and decoded must come back equal, and
 * hand-written texts, wrapped by the shared encoder, must be accepted or refused as the decoders
 * promise. Wrapping the bad texts properly makes the failures come from the chat decoders' own
 * parsing and not from the base64url layer, which the last two checks cover by passing raw
 * strings.
 */
#include "td-api/mgmt/assistant/chat_cursor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "td-api/common/cursor.hpp"

namespace td::api::mgmt::assistant {
namespace {

using common::encode_cursor_text;

TEST(ChatCursors, WhatIsWrittenReadsBack) {
  const core::Uuid id = core::Uuid::v7();
  // The first and last times carry microseconds, down to a single one, so a cursor that rounded
  // the time would fail the comparison.
  for (const char* when : {"2026-01-02T03:04:05.123456Z", "1970-01-01T00:00:00Z",
                           "2026-06-30T23:59:59.000001Z"}) {
    const ChatListPosition at{*core::parse_rfc3339(when), id};
    auto read = decode_chat_list_cursor(encode_chat_list_cursor(at));
    ASSERT_TRUE(read && *read) << when;
    EXPECT_EQ(**read, at);
  }
  // The pairs include both ends of each number's range, where the sign and overflow handling is
  // most delicate.
  for (const ChatLogPosition at :
       {ChatLogPosition{0, 0}, ChatLogPosition{-1, -1},
        ChatLogPosition{std::numeric_limits<std::int64_t>::max(),
                        std::numeric_limits<std::int32_t>::max()},
        ChatLogPosition{std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int32_t>::min()}}) {
    auto read = decode_chat_log_cursor(encode_chat_log_cursor(at));
    ASSERT_TRUE(read && *read) << at.seq << ":" << at.pos;
    EXPECT_EQ(**read, at);
  }
  // The star opens the result, so what is tested is the optional inside: success, but no position.
  EXPECT_FALSE(*decode_chat_list_cursor(std::nullopt));
  EXPECT_FALSE(*decode_chat_log_cursor(std::nullopt));
}

TEST(ChatCursors, TheListCursorTakesAnyOffsetAndUuidForm) {
  const std::string id = "0190c7a4-0000-7000-8000-000000000009";
  // 05:04:05 at +02:00 is 03:04:05 UTC, and the braces around the UUID are gone once it is printed
  // again.
  auto read = decode_chat_list_cursor(encode_cursor_text("2026-01-02T05:04:05+02:00|{" + id + "}"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(core::format_rfc3339((*read)->updated_at), "2026-01-02T03:04:05Z");
  EXPECT_EQ((*read)->id.to_string(), id);
}

TEST(ChatCursors, TextsThatDoNotReadAreInvalidCursors) {
  const std::string id = "0190c7a4-0000-7000-8000-000000000009";
  // In order: no bar at all (twice), an empty id, an empty time, a second bar that ends up in the
  // id, a space in place of the T, a missing offset, and a leading space.
  for (const std::string& text : std::vector<std::string>{
           "", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z|", "|" + id,
        "2026-01-02T03:04:05Z|" + id + "|", "2026-01-02 03:04:05Z|" + id,
        "2026-01-02T03:04:05|" + id, " 2026-01-02T03:04:05Z|" + id}) {
    auto read = decode_chat_list_cursor(encode_cursor_text(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().code, "invalid_cursor");
    EXPECT_EQ(read.error().detail, "invalid cursor");
  }
  // Besides missing parts and stray characters, the list has numbers exactly one past each end of
  // both types, and signs with no digit after them.
  for (const std::string text :
       {"", "1", "1:", ":1", "1:2:3", "+:1", "1:-", "1:2147483648", "1:-2147483649",
        "9223372036854775808:1", "-9223372036854775809:1", "0x1:2", "1:2 ", "1.0:2"}) {
    auto read = decode_chat_log_cursor(encode_cursor_text(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().code, "invalid_cursor");
  }
  // Both minimums themselves still read; only one step further is refused.
  EXPECT_TRUE(decode_chat_log_cursor(encode_cursor_text("-9223372036854775808:-2147483648")));
  // Not base64url text at all.
  EXPECT_FALSE(decode_chat_log_cursor(std::string("MTox=")));
  // The plus sign belongs to the standard base64 alphabet; base64url uses a minus in its place.
  EXPECT_FALSE(decode_chat_log_cursor(std::string("MT+x")));
}

}  // namespace
}  // namespace td::api::mgmt::assistant
