/*
 * Pairs a record's object schema with its positional array in a one-of, and recognises such pairs
 * in finished schemas. Both predicates depend on member order: exactly two members, with the array
 * or one-key form second. The reference lookup returns the stored component itself, so a caller
 * can rewrite it in place.
 */
#include "td-api/openapi/record_forms.hpp"

#include <optional>

namespace td::api::openapi::record_forms_detail {

namespace {

// What the object's refusal of members given together is in the array
// form: the same members' rules at their places, the others any value;
// an array too short to hold them all is not refused by it.
std::optional<Schema> refused_elements(const ObjectSchema& object) {
  if (!object.refused) return std::nullopt;
  const ObjectSchema* refused = object.refused->object();
  if (refused == nullptr || refused->properties.empty()) return std::nullopt;
  ArraySchema out;
  std::size_t last = 0;
  std::size_t i = 0;
  for (const auto& [name, property] : object.properties) {
    ++i;
    if (const Schema* rule = refused->properties.find(name)) {
      out.prefix_items.push_back(*rule);
      last = i;
    } else {
      out.prefix_items.emplace_back(any_value());
    }
  }
  // Cuts the any-value places after the last rule. With properties a, b, c and a rule on b alone,
  // `last` is 2: the array is any value, then b's rule, and needs two elements.
  out.prefix_items.resize(last);
  out.min_items = last;
  return out;
}

}  // namespace

Schema object_or_array(ObjectSchema object, std::size_t must) {
  ArraySchema array;
  for (const auto& [name, property] : object.properties) array.prefix_items.push_back(property);
  array.min_items = must;
  array.max_items = array.prefix_items.size();
  // Has to run before the object is moved into the one-of below.
  array.refused = refused_elements(object);
  OneOfSchema out;
  out.description = std::move(object.description);
  // A moved-from optional still holds a value, so without the reset the object would keep a
  // leftover description.
  object.description.reset();
  out.members.emplace_back(std::move(object));
  out.members.emplace_back(std::move(array));
  return out;
}

Schema* referred(AddedOrder<Schema>& schemas, const Schema& schema) {
  const Reference* reference = schema.reference();
  if (reference == nullptr || !std::string_view(reference->ref).starts_with(SCHEMA_REF_PREFIX))
    return nullptr;
  const std::string_view name = std::string_view(reference->ref).substr(SCHEMA_REF_PREFIX.size());
  for (auto& [key, component] : schemas)
    if (key == name) return &component;
  return nullptr;
}

bool holds_array_form(const Schema& schema) {
  const OneOfSchema* one_of = schema.one_of();
  if (one_of == nullptr || one_of->members.size() != 2) return false;
  const ArraySchema* array = one_of->members[1].array();
  return array != nullptr && !array->prefix_items.empty();
}

bool holds_keyed_form(const Schema& schema) {
  const OneOfSchema* one_of = schema.one_of();
  if (one_of == nullptr || one_of->members.size() != 2) return false;
  const ObjectSchema* keyed = one_of->members[1].object();
  return keyed != nullptr && keyed->max_properties == std::size_t{1} && keyed->property_names;
}

}  // namespace td::api::openapi::record_forms_detail
