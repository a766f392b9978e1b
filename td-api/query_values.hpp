#pragma once
// List filters that take several names in one query parameter
// (`sync_reason=reload_failed,upgrade_failed`): the pieces between commas,
// trimmed, without empty ones, each read exactly as one of the filter
// type's names. The first unknown name answers 400 "invalid_query" with
// "unknown <Type> <name>"; later pieces are not read.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "td-api/error.hpp"
#include "td-core/enum_parse.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"

namespace td::api {

ApiError invalid_query_error(std::string message);

// `read(text)` gives the value or the refusal message.
template <class Reader>
auto collect_query_values(std::span<const std::string> texts, Reader&& read)
    -> td::Result<std::vector<typename std::invoke_result_t<Reader&, std::string_view>::value_type>,
                  ApiError> {
  using Value = typename std::invoke_result_t<Reader&, std::string_view>::value_type;
  std::vector<Value> values;
  values.reserve(texts.size());
  for (const auto& text : texts) {
    auto value = read(std::string_view(text));
    if (!value) return std::unexpected(invalid_query_error(std::move(value.error())));
    values.push_back(std::move(*value));
  }
  return values;
}

// A closed enumeration's names, byte for byte.
template <core::TextEnum E>
td::Result<E, std::string> read_query_name(std::string_view text) {
  auto value = core::parse_enum<E>(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return *value;
}

template <core::TextEnum E>
td::Result<std::vector<E>, ApiError> collect_query_values(std::span<const std::string> texts) {
  return collect_query_values(texts, &read_query_name<E>);
}

}  // namespace td::api
