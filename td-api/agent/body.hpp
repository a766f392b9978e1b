#pragma once
// Agent request bodies: undoing a gzip content coding and reading JSON
// records, with one answer for every way a body can be unusable: code
// "invalid_body" and the reader's error text as detail (without the values
// it quotes under a record's SECRET_FIELDS, td-api/common/extract.hpp).

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/json/value.hpp>

#include "td-api/common/extract.hpp"
#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-api/http/router.hpp"
#include "td-api/openapi/body_forms.hpp"
#include "td-core/api/agent_wire.hpp"
#include "td-core/api/runner_cases.hpp"
#include "td-core/api/runner_live.hpp"
#include "td-core/record/core.hpp"
#include "td-core/record/object_paths.hpp"
#include "td-core/record/path.hpp"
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

// Whether a key repeated in the object at a path of a body keeps its last
// value: it does unless the object is read as a record and the key names
// one of its members (in maps, free-form values and the values of members
// a record skips the last value counts, and a key the record skips may
// come any number of times).
using RecordObjectTest = bool (*)(std::span<const core::PathSegment>, std::string_view);

// The records whose refusals read as a text reader's: the message alone,
// null named "null", then " at line L column C" where reading stopped.
// Refusals of other records name the path of the fault instead.
template <class T>
inline constexpr bool positioned_refusals = false;
template <>
inline constexpr bool positioned_refusals<CheckinRequest> = true;
template <>
inline constexpr bool positioned_refusals<ExplorePollBody> = true;
template <>
inline constexpr bool positioned_refusals<EnrollRequest> = true;
template <>
inline constexpr bool positioned_refusals<AlloyEnrollBody> = true;
template <>
inline constexpr bool positioned_refusals<LogstashEnrollBody> = true;

// The rules an agent's record is read by: a record as its object or its
// array form, an enumeration as its text or its one-key object; the
// runner's records (its check-in, its results and what they hold) are
// JSON objects alone, with their enumerations as their texts.
template <class T>
inline constexpr core::ReadOptions agent_reading{.unknown_key_in_path = positioned_refusals<T>};
inline constexpr core::ReadOptions RUNNER_READING{
    .enum_text_only = true, .object_only = true};
template <>
inline constexpr core::ReadOptions agent_reading<CheckinRequest>{
    .unknown_key_in_path = true, .enum_text_only = true, .object_only = true};
template <>
inline constexpr core::ReadOptions agent_reading<EnrollRequest>{
    .unknown_key_in_path = true, .enum_text_only = true, .object_only = true};
// A live post takes its records' array forms, its enumerations as their
// texts alone; the case poll is read as the runner's other records are.
template <>
inline constexpr core::ReadOptions agent_reading<LivePost>{.enum_text_only = true};
template <>
inline constexpr core::ReadOptions agent_reading<CasePollBody>{
    .enum_text_only = true, .object_only = true};

// A handler that reads its body as T, with what it reads.
template <core::Record T>
http::Handler reading_body(http::HandlerFunction handler) {
  return http::Handler(std::move(handler), openapi::body_reading<T, agent_reading<T>>());
}

namespace body_detail {

template <class T>
bool repeatable_at(std::span<const core::PathSegment> path, std::string_view key) {
  return !core::names_record_member<T>(path, key);
}

struct DecodedJson {
  std::string text;  // after undoing the content coding
  boost::json::value value;
};

// A decoded body's text as one JSON value; a key given twice in an object
// that `repeatable` does not allow is refused (400 invalid_body).
td::Result<boost::json::value, ApiError> read_record_json(std::string_view text,
                                                          RecordObjectTest repeatable);

// The decoded body as one JSON value, under the nesting limit of uploaded
// JSON (an empty body is a parse error, not an empty object); a key given
// twice in an object that `repeatable` does not allow is refused.
td::Result<DecodedJson, ApiError> read_agent_json(const http::Headers& headers,
                                                  std::string_view body,
                                                  RecordObjectTest repeatable);

// The refusal detail for a record that did not read from `text`.
std::string record_refusal(std::string_view text, const core::ReadError& error, bool positioned);

}  // namespace body_detail

// The decoded body read as the record T. A member given twice in one of
// T's records is refused; inside maps and free-form values the last one
// counts.
template <core::Record T>
td::Result<T, ApiError> parse_agent_json_body(const http::Headers& headers, std::string_view body) {
  auto json = body_detail::read_agent_json(headers, body, &body_detail::repeatable_at<T>);
  if (!json) return std::unexpected(std::move(json.error()));
  constexpr bool positioned = positioned_refusals<T>;
  auto record = core::from_json<T>(json->value, agent_reading<T>);
  if (!record) {
    core::ReadError error = std::move(record.error());
    // A refusal of a secret field never quotes what it was given.
    if (common::under_secret_field<T>(error.path))
      error.message = common::without_quoted_values(error.message);
    return std::unexpected(
        invalid_agent_body(400, body_detail::record_refusal(json->text, error, positioned)));
  }
  return std::move(*record);
}

template <core::Record T>
td::Result<T, ApiError> parse_agent_json_body(const http::Request& request) {
  return parse_agent_json_body<T>(request.headers, request.body);
}

}  // namespace td::api::agent
