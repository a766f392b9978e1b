#pragma once
// Reading members of the server's JSON answers where a command needs them
// as values, not as table cells.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace td::commands::fields {

// The member, or null when the value is no object or lacks it.
inline const boost::json::value* member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

inline std::optional<std::string> text(const boost::json::value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

inline std::optional<std::string> text(const boost::json::value& record, std::string_view key) {
  return text(member(record, key));
}

inline bool is_true(const boost::json::value* value) {
  return value && value->is_bool() && value->get_bool();
}

inline std::optional<std::int64_t> integer(const boost::json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

// The value, or null when absent.
inline boost::json::value or_null(const boost::json::value* value) {
  return value ? *value : boost::json::value();
}

inline boost::json::value text_or_null(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value();
}

}  // namespace td::commands::fields
