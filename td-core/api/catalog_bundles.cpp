/*
 * Collects the module names from a bundle's JSON: the outer function finds the list and passes
 * each entry to the reader of single names, and contents of an unexpected shape give an empty or
 * shorter result, not an error.
 */
#include "td-core/api/catalog_bundles.hpp"

namespace td::api {

std::optional<std::string> read_wasm_module_name(const boost::json::value& entry) {
  if (const auto* text = entry.if_string()) return std::string(*text);
  if (const auto* object = entry.if_object()) {
    const auto* name = object->if_contains("name");
    if (name != nullptr && name->is_string()) return std::string(name->get_string());
  }
  return std::nullopt;
}

std::vector<std::string> bundle_wasm_module_names(const boost::json::value& contents) {
  std::vector<std::string> names;
  const auto* object = contents.if_object();
  if (object == nullptr) return names;
  const auto* list = object->if_contains("wasm_modules");
  if (list == nullptr) {
    // Only a missing "wasm_modules" leads here; one that is present but empty or not an array
    // hides "wasm" and gives no names.
    list = object->if_contains("wasm");
    // An object of modules names them by its member names, in its order.
    if (const auto* modules = list != nullptr ? list->if_object() : nullptr) {
      for (const auto& member : *modules) names.emplace_back(member.key());
      return names;
    }
  }
  if (list == nullptr || !list->is_array()) return names;
  for (const auto& entry : list->get_array())
    if (auto name = read_wasm_module_name(entry)) names.push_back(std::move(*name));
  return names;
}

}  // namespace td::api
