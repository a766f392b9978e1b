#pragma once
// The text a json column keeps: the value in the project's JSON form,
// members in their order, bound as text and cast `$n::json` so that the
// column serves it back as written (a jsonb parameter would reorder it).

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "td-core/json_write.hpp"

namespace td::store {

inline std::string json_column_text(const boost::json::value& value) {
  return core::to_json_text(value);
}

inline std::optional<std::string> json_column_text(const std::optional<boost::json::value>& value) {
  if (!value) return std::nullopt;
  return core::to_json_text(*value);
}

}  // namespace td::store
