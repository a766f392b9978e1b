#pragma once
// What a caller may do in one tenant: its membership there, its teams and
// the role bindings that name it or one of its teams, read afresh for every
// request so that a removed membership or binding counts at once.
//
// The record authorization decides on is td::authz::Principal; here it is
// called PrincipalAccess.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/auth/principal.hpp"
#include "td-api/error.hpp"
#include "td-authz/principal.hpp"
#include "td-core/result.hpp"
#include "td-store/identity.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::auth {

// Teams (by slug, none for a service account), bindings in the order the
// database returned them, the credential's role restriction, tenant and
// caller.
using PrincipalAccess = authz::Principal;
using PrincipalBinding = authz::RoleBinding;
using BindingScope = authz::RoleBindingScope;

// Exactly one of the six role words; "unknown Role <quoted text>" otherwise.
td::Result<Role> parse_role(std::string_view text);

// Nothing when a role may be bound on that scope, else the refusal's text.
std::optional<std::string> check_role_binding_scope(Role role, const BindingScope& scope);

// The binding a row gives, or nothing when the row cannot count: no
// subject, a team subject for a service account, an owner scope without
// its team, a selector that does not read.
std::optional<PrincipalBinding> binding_from_row(const store::RoleBindingRecord& row,
                                                 bool service_account);

// Succeeds for an enabled member that is not a disabled user; anything else
// is the same 401 as a missing credential.
td::Result<void, ApiError> check_tenant_membership(store::Tx& tx, const Uuid& tenant_id,
                                                   const Uuid& user_id);

// The caller's teams and bindings in the tenant (at most two statements;
// none for the teams of a service account).
td::Result<PrincipalAccess, ApiError> load_principal_teams_and_bindings(
    store::Tx& tx, std::optional<std::vector<Role>> allowed_roles, const Principal& principal,
    const Uuid& tenant_id);

// check_tenant_membership, then load_principal_teams_and_bindings, read in
// one statement: what every tenant request checks.
td::Result<PrincipalAccess, ApiError> load_member_access(
    store::Tx& tx, std::optional<std::vector<Role>> allowed_roles, const Principal& principal,
    const Uuid& tenant_id);

}  // namespace td::api::auth
