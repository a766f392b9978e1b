#pragma once
// The component schema of a closed enumeration: a string whose values are
// the enumeration's texts in declaration order, with the description the
// enumeration gives, if any.

#include <string>

#include "td-api/openapi/model.hpp"
#include "td-core/enum_text.hpp"

namespace td::api::openapi {

template <core::TextEnum E>
ObjectSchema enum_schema() {
  ObjectSchema schema = typed(Type::string);
  if (auto description = core::enum_schema_description<E>(); !description.empty()) {
    schema.description = std::string(description);
  }
  for (auto text : core::EnumText<E>::texts) schema.enumeration.emplace_back(text);
  return schema;
}

// The (name, schema) pair under which the enumeration is registered.
template <core::TextEnum E>
std::pair<std::string, Schema> named_enum_schema() {
  return {std::string(core::enum_schema_name<E>()), enum_schema<E>()};
}

}  // namespace td::api::openapi
