/*
 * Turns content into entity tags and tests request headers against them. A content tag is quoted
 * as soon as it is made, while a record tag stays bare until set_etag_header quotes it. The
 * If-None-Match test compares exact bytes; the If-Match test ignores outer quotes, so it takes
 * either form.
 */
#include "td-api/common/conditional.hpp"

#include "td-core/encoding.hpp"

namespace td::api::common {

namespace {

// Tab and the visible ASCII characters.
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;
  return true;
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// Twelve bytes give the 24 hex digits of a record tag.
constexpr std::size_t kRecordTagBytes = 12;

}  // namespace

std::string make_etag_header_value(std::span<const std::uint8_t> digest) {
  return '"' + core::hex_encode(digest) + '"';
}

std::string content_etag(std::string_view content) {
  return make_etag_header_value(core::sha256(content));
}

std::string json_text_etag(std::string_view json_text) {
  const core::Sha256Digest digest = core::sha256(json_text);
  return core::hex_encode(std::span<const std::uint8_t>(digest.data(), kRecordTagBytes));
}

bool if_none_match_matches(const http::Headers& headers, std::string_view etag_header_value) {
  auto value = headers.get("if-none-match");
  if (!value) return false;
  return *value == etag_header_value || *value == "*";
}

td::Result<void, ApiError> check_if_match_header(const http::Headers& headers,
                                                 std::string_view current_etag) {
  auto value = headers.get("if-match");
  if (!value || !is_visible_ascii(*value) || *value == "*") return {};
  // A sent "ab12" in quotes matches a current ab12 without them.
  if (strip_quotes(*value) == strip_quotes(current_etag)) return {};
  return std::unexpected(make_api_error(412, "precondition_failed", "If-Match did not match"));
}

bool is_valid_header_value(std::string_view value) {
  // With a signed char, bytes from 0x80 up would be negative and wrongly refused as control
  // characters.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

http::Response set_etag_header(http::Response response, std::string_view tag) {
  std::string quoted = '"' + std::string(tag) + '"';
  if (!is_valid_header_value(quoted)) return response;
  response.headers.set("etag", std::move(quoted));
  return response;
}

}  // namespace td::api::common
