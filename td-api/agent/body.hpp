#pragma once
// Agent request bodies: undoing a gzip content coding and reading JSON
// records, with one answer for every way a body can be unusable: code
// "invalid_body" and the reader's error text as detail.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

namespace td::api::agent {

// Inflated output beyond this is not read: an oversized body reaches the
// caller cut off here (and then fails as JSON).
inline constexpr std::size_t INFLATED_BODY_LIMIT = std::size_t{4} << 20;

ApiError invalid_agent_body(std::uint16_t status, std::string_view detail);

// Inflates the body when the first Content-Encoding header (visible ASCII
// only) contains "gzip"; any other coding leaves it as it is.
td::Result<std::string, ApiError> decode_agent_request_body(const http::Headers& headers,
                                                            std::string_view body);

// One JSON value of the decoded body, under the nesting limit of uploaded
// JSON; an empty body is a parse error, not an empty object.
td::Result<boost::json::value, ApiError> parse_agent_json_value(const http::Headers& headers,
                                                                std::string_view body);

// The decoded body read as the record T.
template <core::Record T>
td::Result<T, ApiError> parse_agent_json_body(const http::Headers& headers, std::string_view body) {
  auto value = parse_agent_json_value(headers, body);
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = core::from_json<T>(*value);
  if (!record) return std::unexpected(invalid_agent_body(400, record.error().detail()));
  return std::move(*record);
}

template <core::Record T>
td::Result<T, ApiError> parse_agent_json_body(const http::Request& request) {
  return parse_agent_json_body<T>(request.headers, request.body);
}

}  // namespace td::api::agent
