#pragma once
// The caller's access in a tenant from the rows of the one statement that
// reads it (store::tenant_access_statement): what load_member_access gives,
// for a caller that sent that statement with others.

#include <optional>
#include <vector>

#include "td-api/auth/access.hpp"
#include "td-store/request_auth.hpp"

namespace td::api::auth {

td::Result<PrincipalAccess, ApiError> member_access_from_rows(
    store::StoreResult<store::TenantAccessRows> rows,
    std::optional<std::vector<Role>> allowed_roles, const Principal& principal,
    const Uuid& tenant_id);

}  // namespace td::api::auth
