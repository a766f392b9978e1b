/*
 * Turns an agent's request body into a parsed JSON value and words the refusals. The bytes are
 * inflated first if the content-encoding header asks for it, then parsed, then held against the
 * value limits; the first stage to fail gives the answer, so a later one can rely on the earlier.
 * The decoded text is handed on beside the value, and record_refusal needs such a text to say
 * where in it a member was refused.
 */
#include "td-api/agent/body.hpp"

#include <array>

#include <zlib.h>

#include "td-core/json_read.hpp"
#include "td-spec/parse.hpp"

namespace td::api::agent {

namespace {

// Accepts the bytes 32 to 126 and the tab, and an empty text. A header with other bytes is treated
// as if it named no coding, not refused.
bool visible_ascii_or_tab(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

td::Result<std::string, ApiError> gunzip(std::string_view body) {
  z_stream z{};
  // 15 is zlib's largest window and adding 16 makes it expect a gzip header and trailer, so a bare
  // zlib stream is an error.
  if (inflateInit2(&z, 15 + 16) != Z_OK)
    return std::unexpected(invalid_agent_body(400, "gzip: cannot start inflating"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  std::string out;
  std::array<char, 32 * 1024> buffer{};
  int rc = Z_OK;
  // Output is bounded by what has been inflated, not by the size received, so a small body cannot
  // grow without limit. The loop condition also keeps the subtraction in the append from going
  // below zero.
  while (out.size() < INFLATED_BODY_LIMIT) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - z.avail_out;
    out.append(buffer.data(), std::min(produced, INFLATED_BODY_LIMIT - out.size()));
    if (rc == Z_STREAM_END) break;
    // zlib reports this when it can make no progress; with no input left the stream was cut short.
    // An empty body ends here on the first pass.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      inflateEnd(&z);
      return std::unexpected(invalid_agent_body(400, "gzip: unexpected end of stream"));
    }
    if (rc != Z_OK) {
      // The message is copied before inflateEnd, while the stream it belongs to is still open.
      std::string message = z.msg ? std::string("gzip: ") + z.msg : "gzip: invalid stream";
      inflateEnd(&z);
      return std::unexpected(invalid_agent_body(400, message));
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

ApiError invalid_agent_body(std::uint16_t status, std::string_view detail) {
  return make_api_error_with_detail(status, "invalid_body", std::string(detail));
}

td::Result<std::string, ApiError> decode_agent_request_body(const http::Headers& headers,
                                                            std::string_view body) {
  auto coding = headers.get("content-encoding");
  // Case-sensitive on purpose: "x-gzip" and lists naming gzip qualify.
  if (coding && visible_ascii_or_tab(*coding) && coding->find("gzip") != std::string_view::npos)
    return gunzip(body);
  return std::string(body);
}

namespace body_detail {

td::Result<boost::json::value, ApiError> read_record_json(std::string_view text,
                                                          RecordObjectTest repeatable) {
  core::JsonReadOptions options;
  // Duplicate keys are refused by default, and `repeatable` is handed to the reader as the
  // exception to that.
  options.refuse_duplicate_keys = true;
  options.repeatable_at = repeatable;
  auto value = core::read_json(text, options);
  if (!value) return std::unexpected(invalid_agent_body(400, value.error().message()));
  return std::move(*value);
}

td::Result<DecodedJson, ApiError> read_agent_json(const http::Headers& headers,
                                                  std::string_view body,
                                                  RecordObjectTest repeatable) {
  auto decoded = decode_agent_request_body(headers, body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto value = read_record_json(*decoded, repeatable);
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto limits =
          spec::check_json_value_limits(*value, std::numeric_limits<std::uint64_t>::max());
      !limits)
    return std::unexpected(invalid_agent_body(400, limits.error().message));
  // Both are moved out together, so the text matches the value it was parsed from.
  return DecodedJson{std::move(*decoded), std::move(*value)};
}

std::string record_refusal(std::string_view text, const core::ReadError& error, bool positioned) {
  if (!positioned) return error.detail();
  std::string message = error.message;
  // A text reader meets null as null; "unit value" is the value model's name.
  constexpr std::string_view unit = "invalid type: unit value,";
  // For example "invalid type: unit value, expected a string" becomes "invalid type: null,
  // expected a string".
  if (message.starts_with(unit)) message.replace(0, unit.size(), "invalid type: null,");
  // Where a text reader stops: after a refused key, before a list or map it
  // does not enter, otherwise after the value (a record's closing bracket
  // for a missing member or a short list).
  std::size_t consumed = text.size();
  // If the path cannot be found in the text, the position stays at its end. For {"a":[1]} with a
  // list refused at "a", the offset is 5, where the bracket opens.
  if (auto span = core::locate_json_value(text, error.path.segments)) {
    if (message.starts_with("unknown field"))
      consumed = span->key_end;
    else if (message.starts_with("invalid type: sequence") ||
             message.starts_with("invalid type: map"))
      consumed = span->begin;
    else
      consumed = span->end;
  }
  return core::json_error_at(text, consumed, std::move(message)).message();
}

}  // namespace body_detail

}  // namespace td::api::agent
