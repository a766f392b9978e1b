/*
 * Converts a binding's scope to and from a JSON object whose single key names the variant. Reading
 * refuses every other shape with one message that lists the accepted forms; writing emits only the
 * member that belongs to the scope's kind.
 */
#include "td-core/api/access.hpp"

namespace td::core {

Result<api::BindingScope> ValueForm<api::BindingScope>::read(const boost::json::value& value) {
  constexpr std::string_view expected =
      "a scope object with one key: `tenant` (true), `owner` (a team slug) or `selector`";
  const auto* object = value.if_object();
  // The size is checked before begin() is dereferenced, which needs an element.
  if (object == nullptr || object->size() != 1) return td::fail(std::string(expected));
  const auto& entry = *object->begin();
  std::string_view key(entry.key().data(), entry.key().size());
  // Only true is accepted; {"tenant":false} falls through to the refusal at the end.
  if (key == "tenant" && entry.value() == boost::json::value(true)) {
    return api::BindingScope::whole_tenant();
  }
  if (key == "owner" && entry.value().is_string()) {
    const auto& slug = entry.value().get_string();
    return api::BindingScope::of_owner(std::string(slug.data(), slug.size()));
  }
  // The selector's content is not checked here.
  if (key == "selector") return api::BindingScope::of_selector(entry.value());
  return td::fail(std::string(expected));
}

boost::json::value ValueForm<api::BindingScope>::write(const api::BindingScope& scope) {
  boost::json::object out;
  switch (scope.kind) {
    case api::BindingScope::Kind::tenant: out.emplace("tenant", true); break;
    case api::BindingScope::Kind::owner:
      out.emplace("owner", boost::json::string_view(scope.owner.data(), scope.owner.size()));
      break;
    case api::BindingScope::Kind::selector: out.emplace("selector", scope.selector); break;
  }
  return out;
}

}  // namespace td::core
