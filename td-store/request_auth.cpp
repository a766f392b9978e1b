/*
 * Answers a request's authentication and access lookups with one statement each. An unknown token
 * or tenant is an empty optional inside a successful result; a failed result means that the query
 * or the decoding of a row failed. The access read is split into a statement builder and a row
 * reader, so that it can also be sent with others, and load_tenant_access runs the two in turn.
 */
#include "td-store/request_auth.hpp"

namespace td::store {

// A revoked or expired token is still returned, so the caller must check both fields. Only the
// stamp depends on them, and a token expiring exactly at `now` still counts as live. Expiry is
// measured against `now`, the one-minute throttle against the database clock: a last use 10
// seconds ago stays, one 2 minutes ago is replaced. PostgreSQL runs the `touched` update although
// the final SELECT does not read it.
StoreResult<std::optional<ApiTokenCaller>> find_and_touch_api_token(Tx& tx, const Bytes& token_hash,
                                                                    Timestamp now) {
  // The update sees the rows as they were before the statement, so the
  // token read back carries its previous last use; neither is needed here.
  static const std::string q =
      "WITH t AS (SELECT id, tenant_id, roles, expires_at, revoked_at, user_id "
      "FROM api_token WHERE token_hash = $1), "
      "touched AS (UPDATE api_token a SET last_used_at = now() FROM t "
      "JOIN app_user tu ON tu.id = t.user_id "
      "WHERE a.id = t.id AND t.revoked_at IS NULL AND (t.expires_at IS NULL OR t.expires_at >= $2) "
      "AND (a.last_used_at IS NULL OR a.last_used_at < now() - interval '1 minute')) "
      "SELECT " +
      select_list<ApiTokenCaller>() + " FROM t JOIN app_user u ON u.id = t.user_id";
  return decode_opt_row<ApiTokenCaller>(tx.query_opt(q, token_hash, now));
}

StoreResult<std::optional<TenantRecord>> scope_tx_and_find_tenant(Tx& tx, const Uuid& id) {
  // The settings sit in a one-row derived table on the outer side of the
  // join, so they are applied exactly once, also when no tenant matches.
  static const std::string q = "SELECT " + select_list<TenantRecord>("t.") +
                               " FROM (SELECT set_config('taldrin.scope', '', true), "
                               "set_config('taldrin.tenant', $1, true)) AS scope "
                               "LEFT JOIN tenant t ON t.id = $2";
  // The id is passed twice because set_config takes text while the join compares a uuid. The
  // settings are local to the transaction and end with it.
  auto row = tx.query_one(q, id.to_string(), id);
  if (!row) return store_fail(std::move(row.error()));
  // NULL here means that the left join found no tenant. This must be tested before decoding, as
  // the tenant's other columns are then NULL too.
  auto found = row->get<std::optional<Uuid>>("id");
  if (!found) return store_fail(std::move(found.error()));
  if (!*found) return std::optional<TenantRecord>{};
  auto record = decode_row<TenantRecord>(*row);
  if (!record) return store_fail(std::move(record.error()));
  return std::optional<TenantRecord>(std::move(*record));
}

// The conditions on `b` belong in the ON clause: in a WHERE they would drop the row without a
// binding, and the membership with it. Without `with_teams` the id list is empty, but bindings
// through teams are still returned. Bindings also come back for a disabled member, so the caller
// must check active_member as well.
BoundStatement tenant_access_statement(const Uuid& tenant_id, const Uuid& user_id,
                                       bool with_teams) {
  // One row per binding, or a single row without one (b.id NULL); the
  // membership and the team ids repeat on every row.
  static const std::string q =
      "SELECT a.active_member, a.team_ids, " + select_list<RoleBindingRecord>("b.") +
      " FROM (SELECT EXISTS (SELECT 1 FROM tenant_member m JOIN app_user u ON u.id = m.user_id "
      "WHERE m.tenant_id = $1 AND m.user_id = $2 AND m.disabled_at IS NULL "
      "AND u.disabled_at IS NULL) AS active_member, "
      "CASE WHEN $3 THEN ARRAY(SELECT t.id FROM team t JOIN team_member m ON m.team_id = t.id "
      "WHERE t.tenant_id = $1 AND m.user_id = $2 ORDER BY t.slug) ELSE '{}'::uuid[] END "
      "AS team_ids) AS a "
      "LEFT JOIN role_binding b ON b.tenant_id = $1 AND (b.user_id = $2 OR b.team_id IN "
      "(SELECT team_id FROM team_member WHERE tenant_id = $1 AND user_id = $2)) "
      "AND (b.expires_at IS NULL OR b.expires_at > now())";
  return {q, {Param(tenant_id), Param(user_id), Param(with_teams)}};
}

// The membership and teams are taken from the first row only, since later rows repeat them. No
// rows at all would leave the defaults: not a member, no teams, no bindings.
StoreResult<TenantAccessRows> read_tenant_access_rows(const Rows& rows) {
  TenantAccessRows out;
  bool first = true;
  for (const auto& row : rows) {
    if (first) {
      first = false;
      auto member = row.get<bool>("active_member");
      if (!member) return store_fail(std::move(member.error()));
      out.active_member = *member;
      auto teams = row.get<std::vector<Uuid>>("team_ids");
      if (!teams) return store_fail(std::move(teams.error()));
      out.team_ids = std::move(*teams);
    }
    auto id = row.get<std::optional<Uuid>>("id");
    if (!id) return store_fail(std::move(id.error()));
    if (!*id) continue;
    auto binding = decode_row<RoleBindingRecord>(row);
    if (!binding) return store_fail(std::move(binding.error()));
    out.bindings.push_back(std::move(*binding));
  }
  return out;
}

StoreResult<TenantAccessRows> load_tenant_access(Tx& tx, const Uuid& tenant_id, const Uuid& user_id,
                                                 bool with_teams) {
  const auto bound = tenant_access_statement(tenant_id, user_id, with_teams);
  auto rows = tx.run(bound.sql, bound.params);
  if (!rows) return store_fail(std::move(rows.error()));
  return read_tenant_access_rows(*rows);
}

}  // namespace td::store
