#include "td-store/identity.hpp"

#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {
namespace {

constexpr std::string_view user_columns =
    "u.id, u.kind, u.issuer, u.subject, u.email, u.display_name, u.password_hash, "
    "u.platform_admin, u.created_at, u.last_login_at, u.disabled_at";

void read_user(RowReader& r, UserRecord& u) {
  u.id = r.get<Uuid>("id");
  u.kind = r.get<std::string>("kind");
  u.issuer = r.get<std::string>("issuer");
  u.subject = r.get<std::string>("subject");
  u.email = r.get<std::optional<std::string>>("email");
  u.display_name = r.get<std::string>("display_name");
  u.password_hash = r.get<std::optional<std::string>>("password_hash");
  u.platform_admin = r.get<bool>("platform_admin");
  u.created_at = r.get<Timestamp>("created_at");
  u.last_login_at = r.get<std::optional<Timestamp>>("last_login_at");
  u.disabled_at = r.get<std::optional<Timestamp>>("disabled_at");
}

StoreResult<UserRecord> decode_user(const Row& row) {
  RowReader r(row);
  UserRecord u;
  read_user(r, u);
  if (auto s = r.status(); !s) return store_fail(s.error());
  return u;
}

StoreResult<TenantMemberRecord> decode_member(const Row& row) {
  RowReader r(row);
  TenantMemberRecord m;
  m.user_id = r.get<Uuid>("user_id");
  m.kind = r.get<std::string>("kind");
  m.issuer = r.get<std::string>("issuer");
  m.subject = r.get<std::string>("subject");
  m.email = r.get<std::optional<std::string>>("email");
  m.display_name = r.get<std::string>("display_name");
  m.source = r.get<std::string>("source");
  m.created_at = r.get<Timestamp>("created_at");
  m.disabled_at = r.get<std::optional<Timestamp>>("disabled_at");
  m.last_login_at = r.get<std::optional<Timestamp>>("last_login_at");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return m;
}

StoreResult<MemberDetailRecord> decode_member_detail(const Row& row) {
  RowReader r(row);
  MemberDetailRecord m;
  read_user(r, m.user);
  m.source = r.get<std::string>("source");
  m.member_disabled_at = r.get<std::optional<Timestamp>>("member_disabled_at");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return m;
}

constexpr std::string_view team_columns =
    "id, slug, display_name, source, external_id, connection_id, created_at";

StoreResult<TeamRecord> decode_team(const Row& row) {
  RowReader r(row);
  TeamRecord t;
  t.id = r.get<Uuid>("id");
  t.slug = r.get<std::string>("slug");
  t.display_name = r.get<std::string>("display_name");
  t.source = r.get<std::string>("source");
  t.external_id = r.get<std::optional<std::string>>("external_id");
  t.connection_id = r.get<std::optional<Uuid>>("connection_id");
  t.created_at = r.get<Timestamp>("created_at");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return t;
}

StoreResult<RoleBindingRecord> decode_binding(const Row& row) {
  RowReader r(row);
  RoleBindingRecord b;
  b.id = r.get<Uuid>("id");
  b.user_id = r.get<std::optional<Uuid>>("user_id");
  b.team_id = r.get<std::optional<Uuid>>("team_id");
  b.role = r.get<std::string>("role");
  b.scope_kind = r.get<std::string>("scope_kind");
  b.scope_team_id = r.get<std::optional<Uuid>>("scope_team_id");
  b.scope_selector = r.get<std::optional<boost::json::value>>("scope_selector");
  b.created_by = r.get<std::optional<Uuid>>("created_by");
  b.created_at = r.get<Timestamp>("created_at");
  b.expires_at = r.get<std::optional<Timestamp>>("expires_at");
  b.review_due = r.get<std::optional<Timestamp>>("review_due");
  b.reviewed_by = r.get<std::optional<Uuid>>("reviewed_by");
  b.reviewed_at = r.get<std::optional<Timestamp>>("reviewed_at");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return b;
}

constexpr std::string_view service_account_columns =
    "id, name, description, owner_team_id, created_by, created_at";

StoreResult<ServiceAccountRecord> decode_service_account(const Row& row) {
  RowReader r(row);
  ServiceAccountRecord a;
  a.id = r.get<Uuid>("id");
  a.name = r.get<std::string>("name");
  a.description = r.get<std::optional<std::string>>("description");
  a.owner_team_id = r.get<std::optional<Uuid>>("owner_team_id");
  a.created_by = r.get<std::optional<Uuid>>("created_by");
  a.created_at = r.get<Timestamp>("created_at");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return a;
}

}  // namespace

// --- users and memberships -------------------------------------------------------

StoreResult<std::optional<UserRecord>> find_user_by_id(Tx& tx, const Uuid& user_id) {
  static const std::string q = sql_text({"SELECT ", user_columns, " FROM app_user u WHERE u.id = $1"});
  return decode_opt_row<UserRecord>(tx.query_opt(q, user_id), decode_user);
}

StoreResult<UserRecord> upsert_oidc_user(Tx& tx, std::string_view issuer, std::string_view subject,
                                         std::optional<std::string_view> email,
                                         std::string_view display_name) {
  static const std::string q = sql_text(
      {"INSERT INTO app_user AS u (id, kind, issuer, subject, email, display_name, last_login_at) "
       "VALUES ($1, 'human', $2, $3, $4, $5, now()) "
       "ON CONFLICT (issuer, subject) DO UPDATE SET email = EXCLUDED.email, "
       "display_name = EXCLUDED.display_name, last_login_at = now() RETURNING ",
       user_columns});
  std::optional<std::string> email_param;
  if (email) email_param.emplace(*email);
  auto row = tx.query_one(q, Uuid::v7(), issuer, subject, email_param, display_name);
  if (!row) return store_fail(std::move(row.error()));
  return decode_user(*row);
}

StoreResult<std::int64_t> touch_user_last_login(Tx& tx, const Uuid& user_id) {
  return tx.execute("UPDATE app_user SET last_login_at = now() WHERE id = $1", user_id);
}

StoreResult<std::vector<UserDisplayName>> load_user_display_names(Tx& tx,
                                                                  std::span<const Uuid> user_ids) {
  std::vector<Uuid> ids(user_ids.begin(), user_ids.end());
  return decode_rows<UserDisplayName>(
      tx.query("SELECT id, kind, display_name FROM app_user WHERE id = ANY($1)", ids),
      [](const Row& row) -> StoreResult<UserDisplayName> {
        RowReader r(row);
        UserDisplayName d;
        d.id = r.get<Uuid>("id");
        d.kind = r.get<std::string>("kind");
        d.display_name = r.get<std::string>("display_name");
        if (auto s = r.status(); !s) return store_fail(s.error());
        return d;
      });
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
  return decode_opt_row<TenantMemberRecord>(
      tx.query_opt("SELECT m.user_id, u.kind, u.issuer, u.subject, u.email, u.display_name, "
                   "m.source, m.created_at, m.disabled_at, u.last_login_at "
                   "FROM tenant_member m JOIN app_user u ON u.id = m.user_id "
                   "WHERE m.tenant_id = $1 AND m.user_id = $2",
                   tenant_id, user_id),
      decode_member);
}

StoreResult<std::optional<MemberDetailRecord>> get_tenant_member(Tx& tx, const Uuid& tenant_id,
                                                                 const Uuid& user_id) {
  static const std::string q =
      sql_text({"SELECT ", user_columns,
           ", m.source, m.disabled_at AS member_disabled_at "
           "FROM tenant_member m JOIN app_user u ON u.id = m.user_id "
           "WHERE m.tenant_id = $1 AND m.user_id = $2"});
  return decode_opt_row<MemberDetailRecord>(tx.query_opt(q, tenant_id, user_id),
                                        decode_member_detail);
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
  static const std::string q =
      sql_text({"SELECT ", team_columns, " FROM team WHERE tenant_id = $1 ORDER BY slug"});
  return decode_rows<TeamRecord>(tx.query(q, tenant_id), decode_team);
}

StoreResult<std::optional<TeamRecord>> find_team_by_id(Tx& tx, const Uuid& tenant_id,
                                                       const Uuid& team_id) {
  static const std::string q =
      sql_text({"SELECT ", team_columns, " FROM team WHERE tenant_id = $1 AND id = $2"});
  return decode_opt_row<TeamRecord>(tx.query_opt(q, tenant_id, team_id), decode_team);
}

StoreResult<std::optional<TeamRecord>> find_team_by_slug(Tx& tx, const Uuid& tenant_id,
                                                         std::string_view slug) {
  static const std::string q =
      sql_text({"SELECT ", team_columns, " FROM team WHERE tenant_id = $1 AND slug = $2"});
  return decode_opt_row<TeamRecord>(tx.query_opt(q, tenant_id, slug), decode_team);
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

StoreResult<std::vector<RoleBindingRecord>> list_role_bindings(Tx& tx, const Uuid& tenant_id) {
  return decode_rows<RoleBindingRecord>(
      tx.query("SELECT id, user_id, team_id, role::text AS role, scope_kind, scope_team_id, "
               "scope_selector, created_by, created_at, expires_at, review_due, reviewed_by, "
               "reviewed_at FROM role_binding WHERE tenant_id = $1 ORDER BY created_at, id",
               tenant_id),
      decode_binding);
}

StoreResult<bool> remove_role_binding(Tx& tx, const Uuid& tenant_id, const Uuid& binding_id) {
  auto n = tx.execute("DELETE FROM role_binding WHERE tenant_id = $1 AND id = $2", tenant_id,
                      binding_id);
  if (!n) return store_fail(std::move(n.error()));
  return *n == 1;
}

StoreResult<std::vector<ServiceAccountRecord>> list_service_accounts(Tx& tx,
                                                                     const Uuid& tenant_id) {
  static const std::string q = sql_text({"SELECT ", service_account_columns,
                                    " FROM service_account WHERE tenant_id = $1 ORDER BY name"});
  return decode_rows<ServiceAccountRecord>(tx.query(q, tenant_id), decode_service_account);
}

StoreResult<std::optional<ServiceAccountRecord>> find_service_account_by_id(
    Tx& tx, const Uuid& tenant_id, const Uuid& service_account_id) {
  static const std::string q = sql_text({"SELECT ", service_account_columns,
                                    " FROM service_account WHERE tenant_id = $1 AND id = $2"});
  return decode_opt_row<ServiceAccountRecord>(tx.query_opt(q, tenant_id, service_account_id),
                                          decode_service_account);
}

}  // namespace td::store
