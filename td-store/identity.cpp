#include "td-store/identity.hpp"

namespace td::store {

// --- users and memberships -------------------------------------------------------

StoreResult<std::optional<UserRecord>> find_user_by_id(Tx& tx, const Uuid& user_id) {
  return query_opt_row<UserRecord>(tx, "FROM app_user u WHERE u.id = $1", user_id);
}

StoreResult<std::optional<UserRecord>> find_user_by_issuer_subject(Tx& tx, std::string_view issuer,
                                                                   std::string_view subject) {
  return query_opt_row<UserRecord>(tx, "FROM app_user u WHERE u.issuer = $1 AND u.subject = $2",
                                   issuer, subject);
}

StoreResult<std::int64_t> set_user_platform_admin(Tx& tx, const Uuid& user_id,
                                                  bool platform_admin) {
  return tx.execute("UPDATE app_user SET platform_admin = $2 WHERE id = $1 AND kind = 'human'",
                    user_id, platform_admin);
}

StoreResult<UserRecord> upsert_oidc_user(Tx& tx, std::string_view issuer, std::string_view subject,
                                         std::optional<std::string_view> email,
                                         std::string_view display_name) {
  static const std::string q =
      "INSERT INTO app_user AS u (id, kind, issuer, subject, email, display_name, last_login_at) "
      "VALUES ($1, 'human', $2, $3, $4, $5, now()) "
      "ON CONFLICT (issuer, subject) DO UPDATE SET email = EXCLUDED.email, "
      "display_name = EXCLUDED.display_name, last_login_at = now() RETURNING " +
      select_list<UserRecord>();
  std::optional<std::string> email_param;
  if (email) email_param.emplace(*email);
  auto row = tx.query_one(q, Uuid::v7(), issuer, subject, email_param, display_name);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<UserRecord>(*row);
}

StoreResult<std::int64_t> touch_user_last_login(Tx& tx, const Uuid& user_id) {
  return tx.execute("UPDATE app_user SET last_login_at = now() WHERE id = $1", user_id);
}

StoreResult<std::vector<UserDisplayName>> load_user_display_names(Tx& tx,
                                                                  std::span<const Uuid> user_ids) {
  std::vector<Uuid> ids(user_ids.begin(), user_ids.end());
  return query_rows<UserDisplayName>(tx, "FROM app_user WHERE id = ANY($1)", ids);
}

StoreResult<bool> is_active_tenant_member(Tx& tx, const Uuid& tenant_id, const Uuid& user_id) {
  return tx.query_value<bool>(
      "SELECT EXISTS (SELECT 1 FROM tenant_member m JOIN app_user u ON u.id = m.user_id "
      "WHERE m.tenant_id = $1 AND m.user_id = $2 AND m.disabled_at IS NULL "
      "AND u.disabled_at IS NULL)",
      tenant_id, user_id);
}

StoreResult<std::optional<TenantMemberRecord>> find_tenant_member(Tx& tx, const Uuid& tenant_id,
                                                                  const Uuid& user_id) {
  return query_opt_row<TenantMemberRecord>(
      tx,
      "FROM tenant_member m JOIN app_user u ON u.id = m.user_id "
      "WHERE m.tenant_id = $1 AND m.user_id = $2",
      tenant_id, user_id);
}

StoreResult<std::optional<MemberDetailRecord>> get_tenant_member(Tx& tx, const Uuid& tenant_id,
                                                                 const Uuid& user_id) {
  return query_opt_row<MemberDetailRecord>(
      tx,
      "FROM tenant_member m JOIN app_user u ON u.id = m.user_id "
      "WHERE m.tenant_id = $1 AND m.user_id = $2",
      tenant_id, user_id);
}

StoreResult<std::int64_t> add_tenant_member(Tx& tx, const Uuid& tenant_id, const Uuid& user_id,
                                            std::string_view source) {
  return tx.execute(
      "INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, $3) "
      "ON CONFLICT DO NOTHING",
      tenant_id, user_id, source);
}

// --- teams, role bindings, service accounts --------------------------------------

StoreResult<std::vector<TeamRecord>> list_teams(Tx& tx, const Uuid& tenant_id) {
  return query_rows<TeamRecord>(tx, "FROM team WHERE tenant_id = $1 ORDER BY slug", tenant_id);
}

StoreResult<std::optional<TeamRecord>> find_team_by_id(Tx& tx, const Uuid& tenant_id,
                                                       const Uuid& team_id) {
  return find_tenant_row<TeamRecord>(tx, tenant_id, team_id);
}

StoreResult<std::optional<TeamRecord>> find_team_by_slug(Tx& tx, const Uuid& tenant_id,
                                                         std::string_view slug) {
  return query_opt_row<TeamRecord>(tx, "FROM team WHERE tenant_id = $1 AND slug = $2", tenant_id,
                                   slug);
}

StoreResult<std::vector<Uuid>> list_team_member_ids(Tx& tx, const Uuid& tenant_id,
                                                    const Uuid& team_id) {
  return decode_rows<Uuid>(
      tx.query("SELECT user_id FROM team_member WHERE tenant_id = $1 AND team_id = $2 "
               "ORDER BY user_id",
               tenant_id, team_id),
      [](const Row& row) { return row.get<Uuid>("user_id"); });
}

StoreResult<std::int64_t> add_team_member(Tx& tx, const Uuid& tenant_id, const Uuid& team_id,
                                          const Uuid& user_id) {
  return tx.execute(
      "INSERT INTO team_member (tenant_id, team_id, user_id) VALUES ($1, $2, $3) "
      "ON CONFLICT DO NOTHING",
      tenant_id, team_id, user_id);
}

StoreResult<std::int64_t> remove_team_member(Tx& tx, const Uuid& tenant_id, const Uuid& team_id,
                                             const Uuid& user_id) {
  return tx.execute(
      "DELETE FROM team_member WHERE tenant_id = $1 AND team_id = $2 AND user_id = $3", tenant_id,
      team_id, user_id);
}

StoreResult<void> sync_oidc_group_teams(Tx& tx, const Uuid& tenant_id, const Uuid& user_id,
                                        const std::vector<std::string>& groups) {
  auto left = tx.execute(
      "DELETE FROM team_member tm USING team t WHERE t.id = tm.team_id AND t.tenant_id = $1 "
      "AND tm.tenant_id = $1 AND tm.user_id = $2 AND t.source = 'oidc' "
      "AND (t.external_id IS NULL OR NOT (t.external_id = ANY($3::text[])))",
      tenant_id, user_id, groups);
  if (!left) return store_fail(std::move(left.error()));
  auto joined = tx.execute(
      "INSERT INTO team_member (tenant_id, team_id, user_id) SELECT $1, t.id, $2 FROM team t "
      "WHERE t.tenant_id = $1 AND t.source = 'oidc' AND t.external_id = ANY($3::text[]) "
      "ON CONFLICT DO NOTHING",
      tenant_id, user_id, groups);
  if (!joined) return store_fail(std::move(joined.error()));
  return {};
}

StoreResult<std::vector<RoleBindingRecord>> list_role_bindings(Tx& tx, const Uuid& tenant_id) {
  return query_rows<RoleBindingRecord>(
      tx, "FROM role_binding WHERE tenant_id = $1 ORDER BY created_at, id", tenant_id);
}

StoreResult<std::vector<TeamRecord>> list_user_teams(Tx& tx, const Uuid& tenant_id,
                                                     const Uuid& user_id) {
  static const std::string q = "SELECT " + select_list<TeamRecord>("t.") +
                               " FROM team t JOIN team_member m ON m.team_id = t.id "
                               "WHERE t.tenant_id = $1 AND m.user_id = $2 ORDER BY t.slug";
  return decode_rows<TeamRecord>(tx.query(q, tenant_id, user_id));
}

StoreResult<std::vector<RoleBindingRecord>> list_role_bindings_filtered(Tx& tx,
                                                                        const Uuid& tenant_id,
                                                                        const Uuid& user_id) {
  return query_rows<RoleBindingRecord>(
      tx,
      "FROM role_binding WHERE tenant_id = $1 AND (user_id = $2 OR team_id IN "
      "(SELECT team_id FROM team_member WHERE tenant_id = $1 AND user_id = $2)) "
      "AND (expires_at IS NULL OR expires_at > now())",
      tenant_id, user_id);
}

StoreResult<bool> remove_role_binding(Tx& tx, const Uuid& tenant_id, const Uuid& binding_id) {
  auto n = tx.execute("DELETE FROM role_binding WHERE tenant_id = $1 AND id = $2", tenant_id,
                      binding_id);
  if (!n) return store_fail(std::move(n.error()));
  return *n == 1;
}

StoreResult<std::vector<ServiceAccountRecord>> list_service_accounts(Tx& tx,
                                                                     const Uuid& tenant_id) {
  return query_rows<ServiceAccountRecord>(
      tx, "FROM service_account WHERE tenant_id = $1 ORDER BY name", tenant_id);
}

StoreResult<std::optional<ServiceAccountRecord>> find_service_account_by_id(
    Tx& tx, const Uuid& tenant_id, const Uuid& service_account_id) {
  return find_tenant_row<ServiceAccountRecord>(tx, tenant_id, service_account_id);
}

}  // namespace td::store
