#include "td-api/openapi/record_forms.hpp"

namespace td::api::openapi::record_forms_detail {

Schema object_or_array(ObjectSchema object, std::size_t must) {
  ArraySchema array;
  for (const auto& [name, property] : object.properties) array.prefix_items.push_back(property);
  array.min_items = must;
  array.max_items = array.prefix_items.size();
  OneOfSchema out;
  out.description = std::move(object.description);
  object.description.reset();
  out.members.emplace_back(std::move(object));
  out.members.emplace_back(std::move(array));
  return out;
}

}  // namespace td::api::openapi::record_forms_detail
