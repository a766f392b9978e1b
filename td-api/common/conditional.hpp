#pragma once
// Entity tags and the conditional headers that compare with them.
//
// Content tags (files and rendered artifacts served as bytes) are the
// quoted lower-case hex of a digest: "\"<64 hex digits>\"" for SHA-256.
// Record tags (JSON records whose updates take If-Match) are the first 12
// bytes of the SHA-256 of the record's compact JSON, 24 hex digits; the
// ETag header carries them quoted.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-core/hash.hpp"
#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

namespace td::api::common {

// The digest's lower-case hex between double quotes; `""` for no bytes.
std::string make_etag_header_value(std::span<const std::uint8_t> digest);
// The content tag of bytes served as they are.
std::string content_etag(std::string_view content);

// 24 hex digits from the SHA-256 of compact JSON text.
std::string json_text_etag(std::string_view json_text);

template <class T>
std::string record_etag(const T& record) {
  return json_text_etag(core::to_json(record));
}

// Whether a conditional GET may be answered 304 Not Modified: the first
// If-None-Match value equals the ETag header value byte for byte, or is
// "*". Lists of tags, weak tags and unquoted tags never match.
bool if_none_match_matches(const http::Headers& headers, std::string_view etag_header_value);

// Passes without If-Match, with a value that is not visible ASCII (then
// ignored), with "*", or with the current tag once both lose every leading
// and trailing double quote; otherwise 412 precondition_failed "If-Match
// did not match". Update handlers call it before they change anything.
td::Result<void, ApiError> check_if_match_header(const http::Headers& headers,
                                                 std::string_view current_etag);

// Replaces the answer's etag with the tag between double quotes; an answer
// whose quoted tag would not be a valid header value is returned as it is.
http::Response set_etag_header(http::Response response, std::string_view tag);

// No byte below 0x20 but tab, and no 0x7F.
bool is_valid_header_value(std::string_view value);

}  // namespace td::api::common
