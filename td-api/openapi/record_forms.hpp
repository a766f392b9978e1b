#pragma once
// The forms in which an agent's record readers take a record or an
// enumeration, as the document declares them: a record as its object or
// as the array of its members' values in their order, whose first
// elements must be there (up to the last member that is not defaulted)
// and whose others may be left off its end; an enumeration as its text or
// as an object whose one member is named by the text and holds null.
// Management, sign-in and MCP bodies read enumerations as text alone and
// keep their plain schemas.

#include <cstddef>
#include <string>
#include <utility>

#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/model.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"

namespace td::api::openapi {

namespace record_forms_detail {

// The one-of of the object and of the array of its properties' schemas in
// order, `must` of them required; the object's description moves to the
// one-of.
Schema object_or_array(ObjectSchema object, std::size_t must);

}  // namespace record_forms_detail

// How many elements of T's array form must be there: up to its last
// member that is not defaulted, as the agents' records read it.
template <core::Record T>
constexpr std::size_t required_elements() {
  constexpr auto desc = T::describe();
  std::size_t must = 0;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... fields) {
        ((++i, must = fields.presence == core::Presence::defaulted ? must : i), ...);
      },
      desc.fields);
  return must;
}

// The forms of the record T whose object schema is `object` (its
// properties in T's member order).
template <core::Record T>
Schema record_forms(ObjectSchema object) {
  return record_forms_detail::object_or_array(std::move(object), required_elements<T>());
}

// The forms of the enumeration E: the string enumeration of its texts
// (`text`), or the object of one of them holding null.
template <core::TextEnum E>
Schema enum_forms(ObjectSchema text = enum_schema<E>()) {
  ObjectSchema names = typed(Type::string);
  for (auto name : core::EnumText<E>::texts) names.enumeration.emplace_back(name);
  ObjectSchema keyed;
  keyed.property_names = std::move(names);
  keyed.additional_properties = typed(Type::null);
  keyed.min_properties = 1;
  keyed.max_properties = 1;
  OneOfSchema out;
  out.description = std::move(text.description);
  text.description.reset();
  out.members.emplace_back(std::move(text));
  out.members.emplace_back(std::move(keyed));
  return out;
}

// The (name, schema) pair under which the enumeration's forms are
// registered.
template <core::TextEnum E>
std::pair<std::string, Schema> named_enum_forms() {
  return {std::string(core::enum_schema_name<E>()), enum_forms<E>()};
}

}  // namespace td::api::openapi
