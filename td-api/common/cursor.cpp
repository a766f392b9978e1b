/*
 * Turns list positions into opaque cursor strings and back. The encoders build a small text and
 * pass it through encode_cursor_text; the list decoders start with decode_page_cursor, which
 * undoes the base64url and checks the UTF-8, and then parse the text for their own kind.
 * decode_run_cursor differs in that it takes text already decoded. Through all of this a missing
 * cursor stays an empty optional inside a successful result, while a cursor that is present but
 * malformed becomes an error, so callers have to test both levels. The functions share no state.
 */
#include "td-api/common/cursor.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/encoding.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"

namespace td::api::common {

namespace json = boost::json;

namespace {

// Accepts one optional sign and then digits up to the end of the text; a space, a second sign, a
// lone sign or an empty text gives none. Leading zeros are accepted.
std::optional<std::int64_t> read_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The negative side reaches one further than the positive: 2^63 against 2^63 - 1.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the magnitude cannot pass the limit. For 9223372036854775808
    // the last digit is 8 and (limit - 8) / 10 is 922337203685477579, less than the
    // 922337203685477580 read so far, so it is refused; with a last digit of 7 the quotient equals
    // it and the number passes.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Negates while still unsigned, because 2^63 has no positive signed form; the wrapped value
  // converts to the smallest 64-bit integer.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// The reader keeps a repeated key once, so repeated members of the cursor
// object are found in its text: every string at depth 1 that a colon
// follows is a member name.
bool has_repeated_member(std::string_view text) {
  std::vector<std::string> names;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      const std::size_t start = i;
      // Steps over the character after a backslash so that an escaped quote does not end the
      // string. The index stops on the closing quote, and the outer loop moves past it.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      const std::string_view token = text.substr(start, i + 1 - start);
      std::size_t next = i + 1;
      while (next < text.size() &&
             (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r'))
        ++next;
      // Skips string values, which no colon follows, and names inside nested objects, so
      // {"id":1,"extra":{"id":2}} has no repeat.
      if (depth != 1 || next >= text.size() || text[next] != ':') continue;
      auto name = core::read_json(token);
      if (!name || !name->is_string()) continue;
      std::string decoded(name->get_string());
      for (const auto& seen : names)
        if (seen == decoded) return true;
      names.push_back(std::move(decoded));
    }
  }
  return false;
}

}  // namespace

ApiError invalid_cursor_error() { return make_api_error(400, "invalid_cursor", "invalid cursor"); }

std::string encode_cursor_text(std::string_view text) { return core::base64url_encode(text); }

td::Result<std::optional<std::string>, ApiError> decode_page_cursor(
    const std::optional<std::string>& cursor) {
  if (!cursor) return std::optional<std::string>();
  auto bytes = core::base64url_decode(*cursor);
  if (!bytes) return std::unexpected(invalid_cursor_error());
  std::string text(bytes->begin(), bytes->end());
  if (!core::is_valid_utf8(text)) return std::unexpected(invalid_cursor_error());
  return std::optional<std::string>(std::move(text));
}

std::string encode_page_cursor(std::string_view sort, const std::optional<std::string>& key,
                               const core::Uuid& id) {
  std::string text = "{\"sort\":";
  core::append_json_string(text, sort);
  text += ",\"key\":";
  // An absent key is written as null and an empty one as "", so the two stay distinct when
  // decoded.
  if (key) {
    core::append_json_string(text, *key);
  } else {
    text += "null";
  }
  text += ",\"id\":";
  core::append_json_string(text, id.to_string());
  text += '}';
  return encode_cursor_text(text);
}

td::Result<std::optional<CursorKeys>, ApiError> decode_list_cursor_keys(
    const std::optional<std::string>& cursor, std::string_view sort) {
  auto text = decode_page_cursor(cursor);
  if (!text) return std::unexpected(std::move(text.error()));
  // Only a missing cursor means the first page; an empty cursor string decodes to empty text and
  // is refused below as invalid JSON.
  if (!*text) return std::optional<CursorKeys>();

  auto value = core::read_json(**text);
  // The repeat scan comes last because it counts brackets and quotes without checking them, which
  // works only on text the reader has already accepted.
  if (!value || !value->is_object() || has_repeated_member(**text))
    return std::unexpected(invalid_cursor_error());
  const json::object& object = value->get_object();

  const json::value* cursor_sort = object.if_contains("sort");
  const json::value* id = object.if_contains("id");
  if (!cursor_sort || !cursor_sort->is_string() || !id || !id->is_string())
    return std::unexpected(invalid_cursor_error());
  CursorKeys keys;
  if (const json::value* key = object.if_contains("key"); key && !key->is_null()) {
    if (!key->is_string()) return std::unexpected(invalid_cursor_error());
    keys.key = std::string(key->get_string());
  }
  auto parsed_id = core::Uuid::parse(std::string_view(id->get_string()));
  if (!parsed_id) return std::unexpected(invalid_cursor_error());
  keys.id = *parsed_id;

  std::string_view made_for = cursor_sort->get_string();
  // Compared after all the other checks, so the message naming both sorts is given only for an
  // otherwise well-formed cursor.
  if (made_for != sort) {
    return std::unexpected(make_api_error_with_detail(
        400, "invalid_cursor",
        fmt::format("the cursor belongs to sort {}, not {}", made_for, sort)));
  }
  return std::optional<CursorKeys>(std::move(keys));
}

std::optional<std::string> encode_id_cursor(const std::optional<core::Uuid>& last_id) {
  if (!last_id) return std::nullopt;
  return encode_cursor_text(last_id->to_string());
}

td::Result<std::optional<core::Uuid>, ApiError> decode_id_cursor(
    const std::optional<std::string>& cursor) {
  auto text = decode_page_cursor(cursor);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<core::Uuid>();
  auto id = core::Uuid::parse(**text);
  if (!id) return std::unexpected(invalid_cursor_error());
  return std::optional<core::Uuid>(*id);
}

std::string encode_number_cursor(std::int64_t number) {
  return encode_cursor_text(std::to_string(number));
}

td::Result<std::optional<std::int64_t>, ApiError> parse_numeric_list_cursor(
    const std::optional<std::string>& cursor) {
  auto text = decode_page_cursor(cursor);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<std::int64_t>();
  auto number = read_signed_decimal(**text);
  if (!number) return std::unexpected(invalid_cursor_error());
  return std::optional<std::int64_t>(*number);
}

std::string time_and_id_cursor_text(core::Timestamp time, std::string_view id) {
  return fmt::format("{}/{}", time.time_since_epoch().count(), id);
}

std::string time_and_id_cursor_text(core::Timestamp time, const core::Uuid& id) {
  return time_and_id_cursor_text(time, id.to_string());
}

std::string time_and_id_cursor_text(core::Timestamp time, std::int64_t id) {
  return time_and_id_cursor_text(time, std::to_string(id));
}

td::Result<std::pair<core::Timestamp, core::Uuid>, ApiError> decode_run_cursor(
    std::string_view text, RunCursorBounds bounds) {
  // Splits at the first slash; any further slash ends up in the id part and makes the UUID parse
  // fail.
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(invalid_cursor_error());
  auto number = read_signed_decimal(text.substr(0, slash));
  if (!number) return std::unexpected(invalid_cursor_error());
  const std::int64_t micros = *number;
  auto id = core::parse_uuid_any_form(text.substr(slash + 1));
  if (!id) return std::unexpected(invalid_cursor_error());
  constexpr std::int64_t earliest_second = -377'705'023'201LL;
  constexpr std::int64_t latest_second = 253'402'207'200LL;
  // The earliest instant the database holds (4714-11-24 BC, UTC); the
  // latest lies far beyond the latest second above.
  constexpr std::int64_t earliest_stored_micros = -210'866'803'200'000'000LL;
  // Division truncates toward zero, so whole_seconds admits the entire last second:
  // 253402207200999999 / 1000000 is still 253402207200. With microseconds the same count exceeds
  // 253402207200000000 and is refused.
  const bool within =
      bounds == RunCursorBounds::microseconds
          ? micros >= earliest_second * 1'000'000 && micros <= latest_second * 1'000'000
          : micros / 1'000'000 >= earliest_second && micros / 1'000'000 <= latest_second;
  // The database's earliest instant is later than the earliest second above, so it sets the lower
  // end for both kinds of bounds.
  if (!within || micros < earliest_stored_micros) return std::unexpected(invalid_cursor_error());
  return std::pair(core::Timestamp(std::chrono::microseconds(micros)), *id);
}

}  // namespace td::api::common
