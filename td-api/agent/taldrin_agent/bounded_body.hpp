#pragma once
// A runner's JSON bodies that carry pictures (live-view posts, answers with
// a screenshot): read as the other agent bodies are (gzip undone, strict
// JSON, no member repeated in a record), but with their texts bounded by
// the endpoint's own limit on the body rather than by the string limit of
// other agent bodies.

#include <cstddef>
#include <string_view>

#include "td-api/agent/body.hpp"
#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

namespace td::api::agent::taldrin_agent {

// Nesting beyond this is refused.
inline constexpr std::size_t RUNNER_BODY_DEPTH = 32;

// 400 "invalid_body" with the inflater's or the reader's message.
template <core::Record T>
td::Result<T, ApiError> parse_runner_body(const http::Headers& headers, std::string_view body) {
  auto decoded = decode_agent_request_body(headers, body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  core::JsonReadOptions options;
  options.max_depth = RUNNER_BODY_DEPTH;
  options.refuse_duplicate_keys = true;
  options.repeatable_at = &body_detail::repeatable_at<T>;
  auto value = core::read_json(*decoded, options);
  if (!value) return std::unexpected(invalid_agent_body(400, value.error().message()));
  auto record = core::from_json<T>(*value, agent_reading<T>);
  if (!record)
    return std::unexpected(
        invalid_agent_body(400, body_detail::record_refusal(*decoded, record.error(), false)));
  return std::move(*record);
}

}  // namespace td::api::agent::taldrin_agent
