#include "td-authz/principal.hpp"

namespace td::authz {

td::Result<void> validate_role_binding_scope(Role role, const RoleBindingScope& scope) {
  // Unknown roles fail closed: such a binding never takes part in a decision.
  if (static_cast<std::size_t>(role) >= core::enum_count<Role>()) return td::fail("unknown role");
  if (role == Role::admin && !std::holds_alternative<TenantWideScope>(scope))
    return td::fail("admin is bound to the whole tenant only");
  if (const auto* s = std::get_if<SelectorScope>(&scope)) {
    for (std::string_view key : core::selector_label_keys(s->selector))
      if (key == "owner")
        return td::fail("a binding selector may not reference owner; use an owner scope");
  }
  return {};
}

}  // namespace td::authz
