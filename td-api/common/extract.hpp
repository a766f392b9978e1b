#pragma once
// Typed inputs of management handlers, read from the request: the JSON
// body as a record or as a bare value, query records, path parameters and
// copies of the request head. Each refusal is an answer of its own; the
// handler call (td-api/common/handler_call.hpp) runs the readers in order
// and stops at the first refusal.
//
// The body reader holds the body to fixed limits before any record is
// read, so that a document of many keys, deep nesting or huge strings
// costs one parse and one walk:
//   more than BODY_LIMIT bytes   413 too_large "body too large"
//   not one JSON value           400 invalid_json, the reader's message
//   over a value limit           400 limits, "nesting deeper than 32",
//                                "more than 10000 keys",
//                                "string of N bytes, the limit is L"
//   not the record's shape       400 invalid_body, "{path}: {message}"
//   a text or key with U+0000    400 invalid_body, "{path}: {NUL_MESSAGE}"
// (the store keeps no NUL character in text; a query value or key that
// holds one is refused the same way, 400 invalid_query). A record that
// names its secret fields (`static constexpr std::string_view
// SECRET_FIELDS[]`) has no refusal at or under one of them quote the value
// given, wherever the record sits in the body.
// An empty body reads as {}. No header is consulted: the content type,
// declared length and encoding play no part. (RawBody below hands a body
// over as it came, with its content type, for routes that take several
// forms; the listener's body limit is its only limit.)

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-api/http/router.hpp"
#include "td-api/openapi/body_forms.hpp"
#include "td-core/api/request_reading.hpp"
#include "td-core/query.hpp"
#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

namespace td::api::common {

// Most bytes of body read; a body of exactly this size is read.
inline constexpr std::size_t BODY_LIMIT = 8'388'608;
// Object members counted over the whole document of a JsonBody.
inline constexpr std::uint64_t BODY_KEY_LIMIT = 10'000;
inline constexpr std::uint64_t NO_KEY_LIMIT = std::numeric_limits<std::uint64_t>::max();

// The body as one JSON value that keeps the value limits (`key_limit`
// object members in all). A member named twice keeps one place, that of its
// first occurrence, and its last value. A text holding U+0000, which no
// stored text may, is refused unless `refuse_nul` is off (a body that is
// passed on and never stored).
td::Result<boost::json::value, ApiError> read_json_body_value(std::string_view body,
                                                              std::uint64_t key_limit,
                                                              bool refuse_nul = true);

using api::REQUEST_READING;

inline constexpr std::string_view NUL_MESSAGE = "invalid value: text with a NUL character (U+0000)";

// The message without the values it quotes: "`...`" and "\"...\"" pieces
// (with the blank before them) are left out.
std::string without_quoted_values(std::string_view message);

// The refusal of a body; `secret`: it lies at or under a secret field, and
// loses the values its message quotes.
ApiError invalid_body_error(const core::ReadError& error, bool secret = false);
ApiError invalid_query_params_error(const core::ReadError& error);

// The first query key or value with a NUL character, as a refusal at its key.
std::optional<core::ReadError> query_nul(std::string_view query);

namespace secret_detail {

template <class T>
bool names_secret(std::string_view key) {
  if constexpr (requires { T::SECRET_FIELDS; }) {
    for (std::string_view name : T::SECRET_FIELDS)
      if (name == key) return true;
  }
  return false;
}

template <class T>
bool under_secret(const core::Path& path, std::size_t at);

// A record's field by key, or by position in its array form.
template <core::Record T>
bool under_secret_field_of(const core::Path& path, std::size_t at) {
  namespace rd = core::record_detail;
  static constexpr auto description = T::describe();
  constexpr std::size_t n = decltype(description)::size;
  const auto& segment = path.segments[at];
  std::size_t i = n;
  if (segment.kind == core::PathSegment::Kind::key)
    i = rd::find_name(description.names, segment.key);
  if (segment.kind == core::PathSegment::Kind::index && segment.index < n) i = segment.index;
  if (i == n) return false;
  return names_secret<T>(description.names[i]) ||
         rd::with_field(description, i, [&](const auto& field) {
           using Member = typename std::decay_t<decltype(field)>::Member;
           return under_secret<Member>(path, at + 1);
         });
}

template <class T>
bool under_secret(const core::Path& path, std::size_t at) {
  using namespace core::record_detail;
  if (at >= path.segments.size()) return false;
  const auto kind = path.segments[at].kind;
  if constexpr (core::Record<T>) {
    return under_secret_field_of<T>(path, at);
  } else if constexpr (is_optional<T>::value) {
    return under_secret<typename T::value_type>(path, at);
  } else if constexpr (is_tristate<T>::value) {
    return under_secret<typename decltype(T::value)::value_type>(path, at);
  } else if constexpr (is_vector<T>::value) {
    return kind == core::PathSegment::Kind::index &&
           under_secret<typename T::value_type>(path, at + 1);
  } else if constexpr (is_string_map<T>::value) {
    return kind == core::PathSegment::Kind::key &&
           under_secret<typename T::mapped_type>(path, at + 1);
  } else if constexpr (is_variant<T>::value) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (under_secret<std::variant_alternative_t<I, T>>(path, at) || ...);
    }
    (std::make_index_sequence<std::variant_size_v<T>>{});
  } else {
    return false;
  }
}

}  // namespace secret_detail

// Whether a refusal at `path` of a body read as T lies at or under a field
// that a record on the way names among its SECRET_FIELDS.
template <class T>
bool under_secret_field(const core::Path& path) {
  return secret_detail::under_secret<T>(path, 0);
}

// The refusal of a body read as T.
template <class T>
ApiError invalid_body_error_for(const core::ReadError& error) {
  return invalid_body_error(error, under_secret_field<T>(error.path));
}

template <core::Record T>
td::Result<T, ApiError> extract_json_body(const http::Request& request,
                                          std::uint64_t key_limit = BODY_KEY_LIMIT) {
  auto value = read_json_body_value(request.body, key_limit);
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = core::from_json<T>(*value, REQUEST_READING);
  if (!record) return std::unexpected(invalid_body_error_for<T>(record.error()));
  return std::move(*record);
}

// Any shape, any number of members.
td::Result<boost::json::value, ApiError> extract_raw_json_body(const http::Request& request);

// Reads only the request target's query; parameters the record does not
// declare are ignored.
template <core::Record T>
td::Result<T, ApiError> extract_query_params(const http::Request& request) {
  if (auto nul = query_nul(request.query)) return std::unexpected(invalid_query_params_error(*nul));
  auto record = core::from_query<T>(request.query);
  if (!record) return std::unexpected(invalid_query_params_error(record.error()));
  return std::move(*record);
}

// ---------------------------------------------------------------------------
// Extractor types: the parameters of a handler after its context.
//
// An extractor has `static constexpr bool reads_body` and
// `static Result<E, Refusal> extract(const http::Request&)`, where the
// refusal is an ApiError (answered as a problem document) or a ready
// answer (path rejections are plain text, dressed by the router's layers).
// A handler takes at most one extractor that reads the body, and last.

template <core::Record T>
struct JsonBody {
  static constexpr bool reads_body = true;
  T value;

  // What the route reads, for its description.
  static const http::BodyReading* body_reading() {
    return openapi::body_reading<T, REQUEST_READING>();
  }

  static td::Result<JsonBody, ApiError> extract(const http::Request& request) {
    auto record = extract_json_body<T>(request, BODY_KEY_LIMIT);
    if (!record) return std::unexpected(std::move(record.error()));
    return JsonBody{std::move(*record)};
  }
};

// A handler that reads its body as T with extract_json_body, with what it
// reads (for routes whose handler reads the body itself).
template <core::Record T>
http::Handler reading_json_body(http::HandlerFunction handler) {
  return http::Handler(std::move(handler), JsonBody<T>::body_reading());
}

struct RawJsonBody {
  static constexpr bool reads_body = true;
  boost::json::value value;

  static td::Result<RawJsonBody, ApiError> extract(const http::Request& request);
};

template <core::Record T>
struct QueryParams {
  static constexpr bool reads_body = false;
  T value;

  static td::Result<QueryParams, ApiError> extract(const http::Request& request) {
    auto record = extract_query_params<T>(request);
    if (!record) return std::unexpected(std::move(record.error()));
    return QueryParams{std::move(*record)};
  }
};

// A name as a template argument: PathParam<"id", core::Uuid>.
template <std::size_t N>
struct FixedName {
  std::array<char, N - 1> chars{};
  constexpr FixedName(const char (&text)[N]) {  // NOLINT: implicit on purpose
    for (std::size_t i = 0; i + 1 < N; ++i) chars[i] = text[i];
  }
  constexpr std::string_view view() const { return {chars.data(), chars.size()}; }
};

// The plain-text answers of path parameters: 400 when the value does not
// read as its type, 500 when the route has no such parameter.
http::Response path_rejection(std::string_view name, std::string_view message);
http::Response missing_path_parameter(std::string_view name);
// Why a segment does not read as text: "invalid utf-8 sequence", or
// NUL_MESSAGE for one that holds U+0000 (which no stored text may, as in a
// query or a body); nothing when it reads.
std::optional<std::string_view> path_text_refusal(std::string_view text);

// One parameter of the route's path template, read like a query value
// (texts as they are, integers from decimal, UUIDs from their text, ...).
template <FixedName Name, class T = std::string>
struct PathParam {
  static constexpr bool reads_body = false;
  // A text parameter is refused only when its segment is no UTF-8 or
  // holds U+0000.
  static constexpr bool reads_path_as_text = std::is_same_v<T, std::string>;
  T value;

  static td::Result<PathParam, http::Response> extract(const http::Request& request) {
    auto text = request.path_param(Name.view());
    if (!text) return std::unexpected(missing_path_parameter(Name.view()));
    if (auto refused = path_text_refusal(*text))
      return std::unexpected(path_rejection(Name.view(), *refused));
    PathParam out{};
    core::ReadContext ctx;
    if (!core::record_detail::read_value(core::QuerySource(*text), out.value, ctx))
      return std::unexpected(path_rejection(Name.view(), ctx.take_error().message));
    return out;
  }
};

// Where a body in more than one form holds U+0000, which no stored text
// can: "{path}: {NUL_MESSAGE}" for a JSON body (the path of the first text
// or key that holds it), NUL_MESSAGE for CSV text. Nothing when there is
// none, or when the JSON does not parse (its reader then says why).
std::optional<std::string> find_nul_in_body(std::string_view text, bool csv);

// The body as it came, with the request's Content-Type (none when the
// request has none); cannot refuse. For bodies in more than one form.
struct RawBody {
  static constexpr bool reads_body = true;
  std::string text;
  std::optional<std::string> content_type;

  static td::Result<RawBody, ApiError> extract(const http::Request& request);
};

// A copy of the request headers; cannot refuse.
struct RequestHeaders {
  static constexpr bool reads_body = false;
  http::Headers value;

  static td::Result<RequestHeaders, ApiError> extract(const http::Request& request) {
    return RequestHeaders{request.headers};
  }
};

}  // namespace td::api::common
