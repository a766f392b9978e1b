#pragma once
// The cursors of the chat routes, in the shared base64url text form of
// list cursors (td-api/common/cursor.hpp):
//   the chat list   "<updated_at as RFC 3339 UTC, microseconds>|<id>"
//   a chat's log    "<seq>:<pos>", signed decimals of 64 and 32 bits
// Every cursor that does not read answers 400 invalid_cursor "invalid
// cursor".

#include <cstdint>
#include <optional>
#include <string>

#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api::mgmt::assistant {

struct ChatListPosition {
  core::Timestamp updated_at{};
  core::Uuid id;

  friend bool operator==(const ChatListPosition&, const ChatListPosition&) = default;
};

std::string encode_chat_list_cursor(const ChatListPosition& last);

// None without a cursor. The time may carry any offset; the text after
// the first "|" must be a UUID, so a second bar is refused.
td::Result<std::optional<ChatListPosition>, ApiError> decode_chat_list_cursor(
    const std::optional<std::string>& cursor);

struct ChatLogPosition {
  std::int64_t seq = 0;
  std::int32_t pos = 0;

  friend bool operator==(const ChatLogPosition&, const ChatLogPosition&) = default;
};

std::string encode_chat_log_cursor(const ChatLogPosition& last);

// None without a cursor. Each number takes an optional sign and at least
// one digit, and must fit its type; a second ":" is refused.
td::Result<std::optional<ChatLogPosition>, ApiError> decode_chat_log_cursor(
    const std::optional<std::string>& cursor);

}  // namespace td::api::mgmt::assistant
