/*
 * Turns the position of a page's last item into the text a client sends back for the next page,
 * and reads that text again. Both decoders take the same path: an error from the shared cursor
 * decoding is handed on, an absent cursor becomes an empty optional, and a present text is split
 * at its first separator, with both halves having to parse.
 */
#include "td-api/mgmt/assistant/chat_cursor.hpp"

#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "td-api/common/cursor.hpp"

namespace td::api::mgmt::assistant {

namespace {

// An optional sign, then decimal digits, within [min, max].
std::optional<std::int64_t> read_decimal(std::string_view text, std::int64_t min,
                                         std::int64_t max) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude of the 64-bit minimum does not fit the signed type, so one is added before
  // negating and given back in unsigned arithmetic: for -2147483648 that is 2147483647 + 1 =
  // 2147483648.
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(min + 1)) + 1
                                       : static_cast<std::uint64_t>(max);
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps. With limit 2147483647 and magnitude 214748364,
    // digit 7 gives the bound 214748364 and passes, digit 8 gives 214748363 and is refused. The
    // subtraction needs a limit of at least 9, which both callers meet.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Negating while still unsigned lets the 64-bit minimum through without signed overflow.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::string encode_chat_list_cursor(const ChatListPosition& last) {
  return common::encode_cursor_text(core::format_rfc3339_micros(last.updated_at) + "|" +
                                    last.id.to_string());
}

td::Result<std::optional<ChatListPosition>, ApiError> decode_chat_list_cursor(
    const std::optional<std::string>& cursor) {
  auto text = common::decode_page_cursor(cursor);
  if (!text) return std::unexpected(std::move(text.error()));
  // No cursor is a success holding nothing, unlike an empty text, which fails below for want of a
  // bar.
  if (!*text) return std::optional<ChatListPosition>();
  const std::string_view whole = **text;
  const auto bar = whole.find('|');
  if (bar == std::string_view::npos) return std::unexpected(common::invalid_cursor_error());
  auto time = core::parse_rfc3339(whole.substr(0, bar));
  auto id = core::parse_uuid_any_form(whole.substr(bar + 1));
  if (!time || !id) return std::unexpected(common::invalid_cursor_error());
  return std::optional<ChatListPosition>(ChatListPosition{*time, *id});
}

std::string encode_chat_log_cursor(const ChatLogPosition& last) {
  return common::encode_cursor_text(fmt::format("{}:{}", last.seq, last.pos));
}

td::Result<std::optional<ChatLogPosition>, ApiError> decode_chat_log_cursor(
    const std::optional<std::string>& cursor) {
  auto text = common::decode_page_cursor(cursor);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<ChatLogPosition>();
  const std::string_view whole = **text;
  const auto colon = whole.find(':');
  if (colon == std::string_view::npos) return std::unexpected(common::invalid_cursor_error());
  auto seq = read_decimal(whole.substr(0, colon), std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max());
  auto pos = read_decimal(whole.substr(colon + 1), std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max());
  if (!seq || !pos) return std::unexpected(common::invalid_cursor_error());
  return std::optional<ChatLogPosition>(
      ChatLogPosition{*seq, static_cast<std::int32_t>(*pos)});
}

}  // namespace td::api::mgmt::assistant
