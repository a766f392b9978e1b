/*
 * Turns membership, team and role binding rows into the record that authorization decides on. Both
 * loading paths start with new_access and end with add_bindings, which drops the rows that
 * binding_from_row cannot use; they differ in how the rows are read. load_member_access takes
 * membership, teams and bindings from one store call, while load_principal_teams_and_bindings
 * leaves membership to an earlier check_tenant_membership. Database errors pass through
 * convert_db_error_to_api_error, and a caller who is no active member gets unauthenticated_error.
 */
#include "td-api/auth/access.hpp"

#include "td-api/auth/member_access.hpp"

#include "td-api/error_map.hpp"
#include "td-core/enum_parse.hpp"
#include "td-store/request_auth.hpp"

namespace td::api::auth {

// A stored or offered role text; the refusal quotes the text, since it
// comes from a row or a caller and may hold anything.
td::Result<Role> parse_role(std::string_view text) {
  if (auto role = core::enum_from_text<Role>(text)) return *role;
  return td::fail("unknown Role " + core::debug_quote(text));
}

std::optional<std::string> check_role_binding_scope(Role role, const BindingScope& scope) {
  if (auto checked = authz::validate_role_binding_scope(role, scope); !checked)
    return std::move(checked.error().message);
  return std::nullopt;
}

std::optional<PrincipalBinding> binding_from_row(const store::RoleBindingRecord& row,
                                                 bool service_account) {
  PrincipalBinding binding;
  binding.id = row.id;
  // The user is looked at first, so a row with both ids binds the user.
  if (row.user_id) {
    binding.subject_kind = authz::SubjectKind::user;
    binding.subject_id = *row.user_id;
  } else if (row.team_id && !service_account) {
    // Service accounts hold roles only through bindings that name them.
    binding.subject_kind = authz::SubjectKind::team;
    binding.subject_id = *row.team_id;
  } else {
    return std::nullopt;
  }
  if (row.scope_kind == "owner") {
    if (!row.scope_team_id) return std::nullopt;
    binding.scope = authz::OwnerScope{*row.scope_team_id};
  } else if (row.scope_kind == "tenant") {
    binding.scope = authz::TenantWideScope{};
  } else {
    // Any scope kind other than `owner` and `tenant` is read as a selector, so an unknown kind
    // without one drops the row instead of widening the scope.
    if (!row.scope_selector) return std::nullopt;
    auto selector = core::parse_label_selector_value(*row.scope_selector);
    if (!selector) return std::nullopt;
    binding.scope = authz::SelectorScope{std::move(*selector)};
  }
  // The row's role goes by its text through parse_role, and a text that is no Role drops the row.
  auto role = parse_role(core::enum_text(row.role));
  if (!role) return std::nullopt;
  binding.role = *role;
  return binding;
}

td::Result<void, ApiError> check_tenant_membership(store::Tx& tx, const Uuid& tenant_id,
                                                   const Uuid& user_id) {
  auto member = store::is_active_tenant_member(tx, tenant_id, user_id);
  // A failed read is reported as a database error; only a read that succeeded and found no active
  // member becomes the 401.
  if (!member) return std::unexpected(convert_db_error_to_api_error(member.error()));
  if (!*member) return std::unexpected(unauthenticated_error());
  return {};
}

namespace {

PrincipalAccess new_access(std::optional<std::vector<Role>> allowed_roles,
                           const Principal& principal, const Uuid& tenant_id) {
  PrincipalAccess access;
  access.tenant_id = tenant_id;
  access.id = principal.id();
  access.service_account = principal.is_service();
  // The ceiling is carried over as it is: an absent one and an empty list stay different values.
  access.role_ceiling = std::move(allowed_roles);
  return access;
}

// A row that gives no binding is passed over without an error, so it takes away only its own
// grant; the others keep their order.
void add_bindings(PrincipalAccess& access, const std::vector<store::RoleBindingRecord>& rows) {
  for (const auto& row : rows)
    if (auto binding = binding_from_row(row, access.service_account))
      access.role_bindings.push_back(std::move(*binding));
}

}  // namespace

td::Result<PrincipalAccess, ApiError> load_principal_teams_and_bindings(
    store::Tx& tx, std::optional<std::vector<Role>> allowed_roles, const Principal& principal,
    const Uuid& tenant_id) {
  PrincipalAccess access = new_access(std::move(allowed_roles), principal, tenant_id);
  if (!access.service_account) {
    auto teams = store::list_user_teams(tx, tenant_id, principal.id());
    if (!teams) return std::unexpected(convert_db_error_to_api_error(teams.error()));
    access.team_ids.reserve(teams->size());
    for (const auto& team : *teams) access.team_ids.push_back(team.id);
  }
  auto rows = store::list_role_bindings_filtered(tx, tenant_id, principal.id());
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
  add_bindings(access, *rows);
  return access;
}

td::Result<PrincipalAccess, ApiError> member_access_from_rows(
    store::StoreResult<store::TenantAccessRows> rows,
    std::optional<std::vector<Role>> allowed_roles, const Principal& principal,
    const Uuid& tenant_id) {
  // The error must be looked at before the rows are read, and membership before the access is
  // built, so a non-member's bindings never leave here.
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
  if (!rows->active_member) return std::unexpected(unauthenticated_error());
  PrincipalAccess access = new_access(std::move(allowed_roles), principal, tenant_id);
  access.team_ids = std::move(rows->team_ids);
  // new_access has set service_account by now, which add_bindings needs to turn away team rows.
  add_bindings(access, rows->bindings);
  return access;
}

td::Result<PrincipalAccess, ApiError> load_member_access(
    store::Tx& tx, std::optional<std::vector<Role>> allowed_roles, const Principal& principal,
    const Uuid& tenant_id) {
  // A service account has no teams: they are not read.
  auto rows = store::load_tenant_access(tx, tenant_id, principal.id(), !principal.is_service());
  return member_access_from_rows(std::move(rows), std::move(allowed_roles), principal, tenant_id);
}

}  // namespace td::api::auth
