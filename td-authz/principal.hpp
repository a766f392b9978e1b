#pragma once
// The caller of a management request as authorization sees it: a user or a
// service account of one tenant, its teams, its role bindings and the role
// ceiling of its credential. Request authentication fills these records.

#include <array>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-core/uuid.hpp"

namespace td::authz {

using core::Uuid;

// Declaration order is the order of the role templates and of the package
// version input.
enum class Role { viewer, author, approver, operator_, secret_admin, admin };

enum class SubjectKind { user, team };  // user also names service accounts

struct TenantWideScope {
  friend bool operator==(const TenantWideScope&, const TenantWideScope&) = default;
};
struct OwnerScope {
  Uuid team;
  friend bool operator==(const OwnerScope&, const OwnerScope&) = default;
};
struct SelectorScope {
  core::Selector selector;
  friend bool operator==(const SelectorScope&, const SelectorScope&) = default;
};
using RoleBindingScope = std::variant<TenantWideScope, OwnerScope, SelectorScope>;

struct RoleBinding {
  Uuid id;
  SubjectKind subject_kind = SubjectKind::user;
  Uuid subject_id;
  Role role = Role::viewer;
  RoleBindingScope scope;
};

struct Principal {
  Uuid tenant_id;
  Uuid id;
  bool service_account = false;
  std::vector<Uuid> team_ids;  // may repeat
  // In the order the request authentication loaded them.
  std::vector<RoleBinding> role_bindings;
  // Absent: every role counts.
  std::optional<std::vector<Role>> role_ceiling;
};

// Refuses the scopes a role may not be bound with: admin only tenant-wide,
// and no selector over the owner label (owner scopes exist for that).
td::Result<void> validate_role_binding_scope(Role role, const RoleBindingScope& scope);

}  // namespace td::authz

namespace td::core {
template <>
struct EnumText<authz::Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::array<std::string_view, 6> texts = {"viewer",   "author",       "approver",
                                                            "operator", "secret-admin", "admin"};
};
template <>
struct EnumText<authz::SubjectKind> {
  static constexpr std::string_view name = "SubjectKind";
  static constexpr std::array<std::string_view, 2> texts = {"user", "team"};
};
}  // namespace td::core
