/*
 * Recognises references to secrets inside untyped value trees. One function is strict and accepts
 * only a table that is nothing but a reference; the other walks a whole tree and is looser, taking
 * the name even when other members stand beside it.
 */
#include "td-spec/objects/secret.hpp"

namespace td::spec {

std::optional<std::string_view> secret_ref_of_value(const boost::json::value& value) {
  const auto* object = value.if_object();
  // The size test turns away {"secretRef":"db","x":1}, which collect_secret_refs would still
  // count.
  if (object == nullptr || object->size() != 1) return std::nullopt;
  const auto* ref = object->if_contains("secretRef");
  if (ref == nullptr || !ref->is_string()) return std::nullopt;
  const auto& text = ref->get_string();
  return std::string_view(text.data(), text.size());
}

void collect_secret_refs(const boost::json::value& value,
                         std::set<std::string, std::less<>>& names) {
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array) collect_secret_refs(element, names);
    return;
  }
  const auto* object = value.if_object();
  if (object == nullptr) return;
  // A secretRef that is not text, such as 7, is no reference, so the search goes on through the
  // object's members.
  if (const auto* ref = object->if_contains("secretRef"); ref != nullptr && ref->is_string()) {
    const auto& text = ref->get_string();
    names.emplace(text.data(), text.size());
    return;
  }
  for (const auto& member : *object) collect_secret_refs(member.value(), names);
}

}  // namespace td::spec
