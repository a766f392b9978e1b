#pragma once
// A record's object schema, where the document may declare it beside its
// array form: the schema itself, or the object of the one-of of its object
// and the array of its members' values (`prefixItems`).

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/openapi/model.hpp"

namespace td::testing {

// In the written document.
inline const boost::json::object& object_form(const boost::json::value& schema) {
  const boost::json::object& o = schema.as_object();
  if (const auto* forms = o.if_contains("oneOf")) {
    const auto& members = forms->as_array();
    if (members.size() == 2 && members[0].is_object() && members[1].is_object() &&
        members[1].as_object().contains("prefixItems"))
      return members[0].as_object();
  }
  return o;
}

// In the built document; nullptr when the schema is no record's object.
inline const api::openapi::ObjectSchema* object_form(const api::openapi::Schema& schema) {
  if (const auto* forms = schema.one_of()) {
    if (forms->members.size() == 2) {
      const auto* array = forms->members[1].array();
      if (array != nullptr && !array->prefix_items.empty()) return forms->members[0].object();
    }
    return nullptr;
  }
  return schema.object();
}

}  // namespace td::testing
