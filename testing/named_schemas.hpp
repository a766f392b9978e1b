#pragma once
// The schemas a route's collector gathers, looked up by component name.

#include <string_view>

#include "td-api/openapi/model.hpp"

namespace td::testing {

// The first schema gathered under `name`, or nullptr when none is.
inline const api::openapi::Schema* named_schema(const api::openapi::NamedSchemas& schemas,
                                                std::string_view name) {
  for (const auto& [component, schema] : schemas)
    if (component == name) return &schema;
  return nullptr;
}

}  // namespace td::testing
