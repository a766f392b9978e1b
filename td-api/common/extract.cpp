/*
 * Turns the raw text of a request's body, query and path segments into checked values, or into the
 * refusal that answers the caller. A JSON body passes its checks from cheap to costly: size,
 * emptiness, parse, value limits, then the walk for U+0000. The raw reader takes the same way
 * without a key limit and without that walk. Query and path texts have U+0000 checks of their own,
 * and all three share one message for it.
 */
#include "td-api/common/extract.hpp"

#include <boost/json/parse.hpp>

#include "td-core/json_read.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/parse.hpp"

namespace td::api::common {

namespace {

// The path of the first text or key holding U+0000.
bool find_nul(const boost::json::value& value, core::Path& path) {
  if (const auto* text = value.if_string())
    return std::string_view(*text).find('\0') != std::string_view::npos;
  if (const auto* array = value.if_array()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      path.segments.push_back({core::PathSegment::Kind::index, {}, i});
      if (find_nul((*array)[i], path)) return true;
      path.segments.pop_back();
    }
    return false;
  }
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      // The key goes on the path before it is tested, so that a key which itself holds U+0000 is
      // named in the refusal.
      path.segments.push_back({core::PathSegment::Kind::key, std::string(member.key()), 0});
      if (std::string_view(member.key()).find('\0') != std::string_view::npos ||
          find_nul(member.value(), path))
        return true;
      path.segments.pop_back();
    }
  }
  return false;
}

}  // namespace

td::Result<boost::json::value, ApiError> read_json_body_value(std::string_view body,
                                                              std::uint64_t key_limit,
                                                              bool refuse_nul) {
  if (body.size() > BODY_LIMIT)
    return std::unexpected(make_api_error(413, "too_large", "body too large"));
  // An empty body stands for an empty object; white space alone does not.
  if (body.empty()) return boost::json::value(boost::json::object());
  auto value = core::read_json(body);
  if (!value)
    return std::unexpected(
        make_api_error_with_detail(400, "invalid_json", value.error().message()));
  // Must come before the walk below, which recurses once per level: the depth limit bounds that
  // recursion.
  if (auto limits = spec::check_json_value_limits(*value, key_limit); !limits)
    return std::unexpected(
        make_api_error_with_detail(400, "limits", std::move(limits.error().message)));
  if (core::Path path; refuse_nul && find_nul(*value, path))
    return std::unexpected(invalid_body_error(core::ReadError{std::string(NUL_MESSAGE), path}));
  return std::move(*value);
}

std::optional<std::string> find_nul_in_body(std::string_view text, bool csv) {
  if (csv) {
    if (text.find('\0') != std::string_view::npos) return std::string(NUL_MESSAGE);
    return std::nullopt;
  }
  // A raw NUL byte is no JSON (its reader says where); only an escape can
  // put U+0000 in a JSON text.
  if (text.find("\\u0000") == std::string_view::npos) return std::nullopt;
  // The search above also hits an escaped backslash followed by u0000, which reads as plain
  // characters, so the parsed value decides. The error code keeps a malformed text from throwing.
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  core::Path path;
  if (!find_nul(value, path)) return std::nullopt;
  return core::ReadError{std::string(NUL_MESSAGE), std::move(path)}.detail();
}

std::string without_quoted_values(std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '`' || c == '"') {
      // The skip runs to the matching closing mark; inside double quotes a backslash takes the
      // next character with it, so an escaped quote does not end the piece. For example, string
      // "plan", expected struct Plan becomes string, expected struct Plan. A piece that is never
      // closed drops the rest of the message.
      std::size_t j = i + 1;
      while (j < message.size() && message[j] != c) j += (c == '"' && message[j] == '\\') ? 2 : 1;
      if (!out.empty() && out.back() == ' ') out.pop_back();
      i = j;
      continue;
    }
    out += c;
  }
  return out;
}

ApiError invalid_body_error(const core::ReadError& error, bool secret) {
  if (!secret) return make_api_error_with_detail(400, "invalid_body", error.detail());
  // The path stays, so the caller still learns which field was refused.
  core::ReadError quiet{without_quoted_values(error.message), error.path};
  return make_api_error_with_detail(400, "invalid_body", quiet.detail());
}

std::optional<core::ReadError> query_nul(std::string_view query) {
  // Spares the parse for a query that cannot decode to a NUL; cursor=%2500 stops here too, since
  // it decodes to the text %00.
  if (query.find("%00") == std::string_view::npos && query.find('\0') == std::string_view::npos)
    return std::nullopt;
  for (const auto& pair : core::parse_query(query)) {
    if (pair.key.find('\0') != std::string::npos || pair.value.find('\0') != std::string::npos) {
      core::ReadError error{std::string(NUL_MESSAGE), {}};
      error.path.segments.push_back({core::PathSegment::Kind::key, pair.key, 0});
      return error;
    }
  }
  return std::nullopt;
}

ApiError invalid_query_params_error(const core::ReadError& error) {
  return make_api_error_with_detail(400, "invalid_query", error.query_detail());
}

td::Result<boost::json::value, ApiError> extract_raw_json_body(const http::Request& request) {
  // The language-model stream's body is relayed, never stored: a tool
  // output may hold U+0000.
  return read_json_body_value(request.body, NO_KEY_LIMIT, false);
}

td::Result<RawJsonBody, ApiError> RawJsonBody::extract(const http::Request& request) {
  auto value = extract_raw_json_body(request);
  if (!value) return std::unexpected(std::move(value.error()));
  return RawJsonBody{std::move(*value)};
}

td::Result<RawBody, ApiError> RawBody::extract(const http::Request& request) {
  RawBody out{request.body, std::nullopt};
  if (auto type = request.headers.get("content-type")) out.content_type = std::string(*type);
  return out;
}

http::Response path_rejection(std::string_view name, std::string_view message) {
  return http::text_response(400, fmt::format("Invalid URL: cannot read `{}`: {}", name, message));
}

std::optional<std::string_view> path_text_refusal(std::string_view text) {
  // Both answers are views of constants, so they outlive the segment.
  if (!core::is_valid_utf8(text)) return "invalid utf-8 sequence";
  if (text.find('\0') != std::string_view::npos) return NUL_MESSAGE;
  return std::nullopt;
}

http::Response missing_path_parameter(std::string_view name) {
  return http::text_response(500, fmt::format("No path parameter `{}` in the route", name));
}

}  // namespace td::api::common
