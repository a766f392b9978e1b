#pragma once
// List cursors: the unpadded base64url form of a UTF-8 text, opaque to
// clients, who send back the `next_cursor` of the previous page unchanged.
// The texts in use:
//   keyset       {"sort":…,"key":…,"id":…} for lists with a chosen sort
//   time and id  "<microseconds since the epoch>/<id>" for lists in time order
//   bare id      a UUID, lower-case hyphenated, for lists ordered by id
//   number       a signed 64-bit decimal for lists ordered by a number
// Every cursor that does not decode is answered 400 invalid_cursor
// "invalid cursor"; a keyset cursor of another sort names both sorts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api::common {

// 400 invalid_cursor "invalid cursor".
ApiError invalid_cursor_error();

std::string encode_cursor_text(std::string_view text);

// No cursor: none (the first page). Otherwise its text, which may be
// empty; the base64url decoding is strict (no "=", no spare symbol, no
// set bits beyond the data) and the bytes must be UTF-8.
td::Result<std::optional<std::string>, ApiError> decode_page_cursor(
    const std::optional<std::string>& cursor);

// ------------------------------------------------------------ keyset

struct CursorKeys {
  std::optional<std::string> key;  // the last row's sort value as text; none for SQL null
  core::Uuid id;                   // the last row's id, the tie-break

  friend bool operator==(const CursorKeys&, const CursorKeys&) = default;
};

// `sort`: the list's sort text, "-" before the field for descending order.
std::string encode_page_cursor(std::string_view sort, const std::optional<std::string>& key,
                               const core::Uuid& id);

// The cursor must hold the keyset object: `sort` a string, `key` a string
// or null (missing: null), `id` a UUID string, no member twice, other
// members ignored; and `sort` must be the requested sort.
td::Result<std::optional<CursorKeys>, ApiError> decode_list_cursor_keys(
    const std::optional<std::string>& cursor, std::string_view sort);

// ------------------------------------------------------------ bare id

// None without a last item.
std::optional<std::string> encode_id_cursor(const std::optional<core::Uuid>& last_id);
td::Result<std::optional<core::Uuid>, ApiError> decode_id_cursor(
    const std::optional<std::string>& cursor);

// ------------------------------------------------------------ number

std::string encode_number_cursor(std::int64_t number);
// An optional "+" or "-", then decimal digits within the signed 64-bit
// range.
td::Result<std::optional<std::int64_t>, ApiError> parse_numeric_list_cursor(
    const std::optional<std::string>& cursor);

// ------------------------------------------------------------ time and id

// Whole microseconds since the Unix epoch, "/", the id's text.
std::string time_and_id_cursor_text(core::Timestamp time, std::string_view id);
std::string time_and_id_cursor_text(core::Timestamp time, const core::Uuid& id);
std::string time_and_id_cursor_text(core::Timestamp time, std::int64_t id);

// How the time of a runs cursor is bounded: by its whole seconds (the count
// divided by a million, truncated), or by the microsecond count itself.
enum class RunCursorBounds { whole_seconds, microseconds };

// The decoded text of a runs cursor: "<microseconds since 1970>/<run id>",
// the time within what a time stamp holds; else 400 "invalid_cursor".
td::Result<std::pair<core::Timestamp, core::Uuid>, ApiError> decode_run_cursor(
    std::string_view text, RunCursorBounds bounds = RunCursorBounds::whole_seconds);

}  // namespace td::api::common
