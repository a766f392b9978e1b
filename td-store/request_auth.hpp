#pragma once
// The reads of an authenticated management request, each combining
// lookups that read one row or a few (token, user, tenant, membership,
// teams, bindings) into one statement, so that a request costs few round
// trips. Each gives what the separate functions it stands for give.

#include <optional>
#include <string>
#include <vector>

#include "td-store/credentials.hpp"
#include "td-store/identity.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/row_shape.hpp"
#include "td-store/pg/tx_batch.hpp"
#include "td-store/tenant.hpp"

namespace td::store {

// A token with its user, as a request authenticates with it.
struct ApiTokenCaller {
  Uuid token_id;
  std::optional<Uuid> tenant_id;  // absent: a platform token
  std::optional<std::vector<std::string>> roles;
  std::optional<Timestamp> expires_at;
  std::optional<Timestamp> revoked_at;
  UserRecord user;
};

template <>
struct RowShape<ApiTokenCaller> {
  using T = ApiTokenCaller;
  static constexpr auto columns = row_columns<T>(
      col("token_id", &T::token_id).computed("t.id"),
      col("token_tenant_id", &T::tenant_id).computed("t.tenant_id"),
      col("token_roles", &T::roles).computed("t.roles::text[]"),
      col("token_expires_at", &T::expires_at).computed("t.expires_at"),
      col("token_revoked_at", &T::revoked_at).computed("t.revoked_at"), nest(&T::user));
};

// find_api_token_by_hash and find_user_by_id in one statement, which also
// stamps the token's last use as touch_api_token does when the token is
// live at `now` (not revoked, not expired before it). None when no token
// has the digest or its user is gone. Needs a platform transaction.
StoreResult<std::optional<ApiTokenCaller>> find_and_touch_api_token(Tx& tx, const Bytes& token_hash,
                                                                    Timestamp now);

// Narrows a platform transaction to the tenant (scope_tx_to_tenant) and
// reads the tenant (find_tenant_by_id) in the same statement; `tenant` has
// no row-level security, so the read does not depend on the new scope.
// The scope is narrowed whether or not the tenant exists.
StoreResult<std::optional<TenantRecord>> scope_tx_and_find_tenant(Tx& tx, const Uuid& id);

// What one request may do in a tenant: is_active_tenant_member, the ids of
// list_user_teams (only when `with_teams`) and list_role_bindings_filtered,
// read in one statement.
struct TenantAccessRows {
  bool active_member = false;
  std::vector<Uuid> team_ids;  // by team slug
  std::vector<RoleBindingRecord> bindings;
};
StoreResult<TenantAccessRows> load_tenant_access(Tx& tx, const Uuid& tenant_id, const Uuid& user_id,
                                                 bool with_teams);
// The same statement, to send with others, and the reading of its rows.
BoundStatement tenant_access_statement(const Uuid& tenant_id, const Uuid& user_id,
                                       bool with_teams);
StoreResult<TenantAccessRows> read_tenant_access_rows(const Rows& rows);

}  // namespace td::store
