/*
 * Runs the SQL behind users, tenant memberships, teams, role bindings and service accounts. Most
 * reads hand a FROM tail to a query helper, and the record's RowShape supplies the column list, so
 * table aliases in the SQL must match the prefixes declared in the shapes. Inserts that return a
 * record append the same column list after RETURNING and decode the single row. Users are shared
 * by the whole installation, while the other tables are filtered by tenant id. Functions made of
 * several statements stop at the first error and leave earlier changes in the caller's
 * transaction, so the caller has to roll back.
 */
#include "td-store/identity.hpp"

#include "td-core/enum_text.hpp"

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

// The kind filter means a service account's id changes nothing and gives 0. A human who already
// has the requested flag still counts as 1, because PostgreSQL counts matched rows rather than
// changed ones.
StoreResult<std::int64_t> set_user_platform_admin(Tx& tx, const Uuid& user_id,
                                                  bool platform_admin) {
  return tx.execute("UPDATE app_user SET platform_admin = $2 WHERE id = $1 AND kind = 'human'",
                    user_id, platform_admin);
}

StoreResult<UserRecord> upsert_oidc_user(Tx& tx, std::string_view issuer, std::string_view subject,
                                         std::optional<std::string_view> email,
                                         std::string_view display_name) {
  // The target table is aliased as u because the returned columns carry the "u." prefix of
  // UserRecord's shape. Insert and refresh are one statement, so two simultaneous first sign-ins
  // of the same (issuer, subject) end in one row instead of a duplicate-key error.
  static const std::string q =
      "INSERT INTO app_user AS u (id, kind, issuer, subject, email, display_name, last_login_at) "
      "VALUES ($1, 'human', $2, $3, $4, $5, now()) "
      "ON CONFLICT (issuer, subject) DO UPDATE SET email = EXCLUDED.email, "
      "display_name = EXCLUDED.display_name, last_login_at = now() RETURNING " +
      select_list<UserRecord>();
  // Becomes SQL NULL when no email was given, which is how an absent email clears the stored one.
  std::optional<std::string> email_param;
  if (email) email_param.emplace(*email);
  // A fresh id is generated on each call but stored only when the row is new. On a conflict it is
  // dropped and RETURNING yields the existing id, so callers must take the id from the returned
  // record.
  auto row = tx.query_one(q, Uuid::v7(), issuer, subject, email_param, display_name);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<UserRecord>(*row);
}

StoreResult<std::int64_t> touch_user_last_login(Tx& tx, const Uuid& user_id) {
  return tx.execute("UPDATE app_user SET last_login_at = now() WHERE id = $1", user_id);
}

StoreResult<std::vector<UserDisplayName>> load_user_display_names(Tx& tx,
                                                                  std::span<const Uuid> user_ids) {
  // The ids are gathered into one vector so that they bind as a single array parameter. An empty
  // array matches no row, so no ids give an empty result.
  std::vector<Uuid> ids(user_ids.begin(), user_ids.end());
  return query_rows<UserDisplayName>(tx, "FROM app_user WHERE id = ANY($1)", ids);
}

// EXISTS yields exactly one row, so an unknown tenant or user comes back as false and not as an
// error.
StoreResult<bool> is_active_tenant_member(Tx& tx, const Uuid& tenant_id, const Uuid& user_id) {
  return tx.query_value<bool>(
      "SELECT EXISTS (SELECT 1 FROM tenant_member m JOIN app_user u ON u.id = m.user_id "
      "WHERE m.tenant_id = $1 AND m.user_id = $2 AND m.disabled_at IS NULL "
      "AND u.disabled_at IS NULL)",
      tenant_id, user_id);
}

// Disabled memberships are returned too, with disabled_at taken from the membership. A user
// disabled installation-wide can't be recognised from this record; is_active_tenant_member checks
// both.
StoreResult<std::optional<TenantMemberRecord>> find_tenant_member(Tx& tx, const Uuid& tenant_id,
                                                                  const Uuid& user_id) {
  return query_opt_row<TenantMemberRecord>(
      tx,
      "FROM tenant_member m JOIN app_user u ON u.id = m.user_id "
      "WHERE m.tenant_id = $1 AND m.user_id = $2",
      tenant_id, user_id);
}

// Selects the same row as find_tenant_member but decodes it into the wider shape, which shows the
// user's own disabled time and that of the membership separately.
StoreResult<std::optional<MemberDetailRecord>> get_tenant_member(Tx& tx, const Uuid& tenant_id,
                                                                 const Uuid& user_id) {
  return query_opt_row<MemberDetailRecord>(
      tx,
      "FROM tenant_member m JOIN app_user u ON u.id = m.user_id "
      "WHERE m.tenant_id = $1 AND m.user_id = $2",
      tenant_id, user_id);
}

// An existing membership keeps its source and its disabled time, so adding a disabled member again
// doesn't enable it. Only uniqueness conflicts are swallowed; an unknown tenant or user is not
// turned into a 0 by this clause.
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
  // The result is a bare Uuid and not a record with a shape, so the column is named in the query
  // and read by a decoder passed in here.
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

// Works as two set operations, first leaving and then joining. With memberships in teams whose
// external ids are A and B and groups {B, C}, the delete removes A, and the insert adds C and
// skips B as a conflict. B's row is never deleted and recreated. Groups without a matching team
// are ignored, since no team is created here.
StoreResult<void> sync_oidc_group_teams(Tx& tx, const Uuid& tenant_id, const Uuid& user_id,
                                        const std::vector<std::string>& groups) {
  // The explicit NULL test is needed because comparing a NULL external_id with the array gives
  // NULL, and NOT NULL would not select the row for deletion. With empty groups, ANY is false for
  // each team, so the user leaves all "oidc" teams of the tenant.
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
  // The id breaks ties between bindings created at the same time, which keeps the order stable
  // between calls.
  return query_rows<RoleBindingRecord>(
      tx, "FROM role_binding WHERE tenant_id = $1 ORDER BY created_at, id", tenant_id);
}

StoreResult<std::vector<TeamRecord>> list_user_teams(Tx& tx, const Uuid& tenant_id,
                                                     const Uuid& user_id) {
  // TeamRecord's shape has no prefix of its own, as other queries read the bare team table. Here
  // the columns are qualified with "t." so that names also present in team_member can't become
  // ambiguous. The string is built once, on the first call.
  static const std::string q = "SELECT " + select_list<TeamRecord>("t.") +
                               " FROM team t JOIN team_member m ON m.team_id = t.id "
                               "WHERE t.tenant_id = $1 AND m.user_id = $2 ORDER BY t.slug";
  return decode_rows<TeamRecord>(tx.query(q, tenant_id, user_id));
}

StoreResult<std::vector<RoleBindingRecord>> list_role_bindings_filtered(Tx& tx,
                                                                        const Uuid& tenant_id,
                                                                        const Uuid& user_id) {
  // Team membership is tested with a subquery and not a join, so each binding appears at most
  // once. The expiry comparison is strict: a binding that expires exactly at now() is already left
  // out. In PostgreSQL now() is the start of the transaction, so a binding that runs out during a
  // long transaction still shows up in it.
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

StoreResult<RoleBindingRecord> insert_role_binding(Tx& tx, const Uuid& tenant_id,
                                                   const NewRoleBinding& b) {
  // The role travels as text and is cast to the database enum role_name, so a role added to the
  // C++ enum must exist there as well or the insert fails. The review columns are not inserted;
  // review_role_binding fills them later.
  static const std::string q =
      "INSERT INTO role_binding (id, tenant_id, user_id, team_id, role, scope_kind, "
      "scope_team_id, scope_selector, created_by, expires_at, review_due) "
      "VALUES ($1, $2, $3, $4, $5::role_name, $6, $7, $8, $9, $10, $11) RETURNING " +
      select_list<RoleBindingRecord>();
  auto row =
      tx.query_one(q, b.id, tenant_id, b.user_id, b.team_id, core::enum_text(b.role), b.scope_kind,
                   b.scope_team_id, b.scope_selector, b.created_by, b.expires_at, b.review_due);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<RoleBindingRecord>(*row);
}

// The next due date is overwritten on each review, so passing none clears it. The expiry needs a
// separate flag because none is itself a valid value: set_expiry true with no expires_at makes the
// binding permanent, while set_expiry false keeps the stored expiry and ignores the argument.
StoreResult<std::optional<RoleBindingRecord>> review_role_binding(
    Tx& tx, const Uuid& tenant_id, const Uuid& binding_id, const Uuid& reviewer,
    const std::optional<Timestamp>& review_due, bool set_expiry,
    const std::optional<Timestamp>& expires_at) {
  static const std::string q =
      "UPDATE role_binding SET reviewed_by = $3, reviewed_at = now(), review_due = $4, "
      "expires_at = CASE WHEN $5 THEN $6 ELSE expires_at END "
      "WHERE tenant_id = $1 AND id = $2 RETURNING " +
      select_list<RoleBindingRecord>();
  // Uses query and not query_one because no matching row is a normal outcome here, reported as an
  // empty optional.
  auto rows = tx.query(q, tenant_id, binding_id, reviewer, review_due, set_expiry, expires_at);
  if (!rows) return store_fail(std::move(rows.error()));
  if (rows->size() == 0) return std::optional<RoleBindingRecord>{};
  auto record = decode_row<RoleBindingRecord>(*rows->begin());
  if (!record) return store_fail(std::move(record.error()));
  return std::optional<RoleBindingRecord>(std::move(*record));
}

StoreResult<ServiceAccountRecord> insert_service_account(
    Tx& tx, const Uuid& tenant_id, const Uuid& id, std::string_view name,
    const std::optional<std::string>& description, const std::optional<Uuid>& owner_team_id,
    const Uuid& created_by) {
  // The user row comes first because the membership refers to it. Its subject is the id in text
  // form under the fixed issuer 'service', so accounts with equal names, even in different
  // tenants, don't collide on (issuer, subject).
  auto user = tx.execute(
      "INSERT INTO app_user (id, kind, issuer, subject, display_name) "
      "VALUES ($1, 'service', 'service', $2, $3)",
      id, id.to_string(), name);
  if (!user) return store_fail(std::move(user.error()));
  // The row count is not looked at: the user row was inserted just above, so only an error matters
  // here.
  auto member = add_tenant_member(tx, tenant_id, id, "service");
  if (!member) return store_fail(std::move(member.error()));
  static const std::string q =
      "INSERT INTO service_account (id, tenant_id, name, description, owner_team_id, "
      "created_by) VALUES ($1, $2, $3, $4, $5, $6) RETURNING " +
      select_list<ServiceAccountRecord>();
  auto row = tx.query_one(q, id, tenant_id, name, description, owner_team_id, created_by);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<ServiceAccountRecord>(*row);
}

StoreResult<bool> delete_service_account(Tx& tx, const Uuid& tenant_id, const Uuid& id) {
  // Only an id that names a service account of this tenant reaches the
  // installation-wide account row.
  auto found = find_service_account_by_id(tx, tenant_id, id);
  if (!found) return store_fail(std::move(found.error()));
  if (!*found) return false;
  // app_user has no tenant filter, which is why the lookup above must come first. The kind
  // condition additionally keeps a human's row from being deleted through this path.
  auto done = tx.execute("DELETE FROM app_user WHERE id = $1 AND kind = 'service'", id);
  if (!done) return store_fail(std::move(done.error()));
  return *done == 1;
}

// --- members and teams through the management API -------------------------------

StoreResult<std::vector<MemberDetailRecord>> list_tenant_members_page(
    Tx& tx, const Uuid& tenant_id, const std::optional<Uuid>& after,
    const std::optional<std::string>& pattern, std::int64_t limit) {
  // Pages by key instead of offset: the caller passes the last user id of one page as `after` for
  // the next, so members added or removed in between don't shift the rows. The casts give the
  // parameters a type even when they are NULL, which switches off that filter. The pattern is used
  // as it is, so "ann" matches only a whole value such as "Ann", while "%ann%" also finds
  // "Joanna". A NULL email never matches, but the name or subject still can. Disabled members are
  // included.
  return query_rows<MemberDetailRecord>(
      tx,
      "FROM tenant_member m JOIN app_user u ON u.id = m.user_id "
      "WHERE m.tenant_id = $1 AND ($2::uuid IS NULL OR u.id > $2::uuid) "
      "AND ($3::text IS NULL OR u.display_name ILIKE $3::text ESCAPE '\\' "
      "OR u.subject ILIKE $3::text ESCAPE '\\' OR u.email ILIKE $3::text ESCAPE '\\') "
      "ORDER BY u.id LIMIT $4",
      tenant_id, after, pattern, limit);
}

StoreResult<std::vector<UserTeamSlug>> list_team_slugs_of_users(Tx& tx, const Uuid& tenant_id,
                                                                std::span<const Uuid> user_ids) {
  std::vector<Uuid> ids(user_ids.begin(), user_ids.end());
  // Gives one row per user and team. Rows of different users are interleaved because the order is
  // by slug alone, so callers have to group by user_id; each user's slugs are then still sorted. A
  // user without teams has no row.
  return query_rows<UserTeamSlug>(tx,
                                  "FROM team_member m JOIN team t ON t.id = m.team_id "
                                  "WHERE m.tenant_id = $1 AND m.user_id = ANY($2) ORDER BY t.slug",
                                  tenant_id, ids);
}

StoreResult<std::int64_t> set_tenant_member_disabled(Tx& tx, const Uuid& tenant_id,
                                                     const Uuid& user_id, bool disabled) {
  // The coalesce makes disabling repeatable: a membership disabled on Monday and disabled again on
  // Friday keeps Monday's time. The count is 1 for an existing membership even if its state was
  // already the requested one, and 0 when there is none.
  return tx.execute(
      "UPDATE tenant_member SET disabled_at = CASE WHEN $3 THEN coalesce(disabled_at, now()) "
      "ELSE NULL END WHERE tenant_id = $1 AND user_id = $2",
      tenant_id, user_id, disabled);
}

StoreResult<std::vector<TeamRecord>> list_teams_page(Tx& tx, const Uuid& tenant_id,
                                                     const std::optional<std::string>& after,
                                                     std::int64_t limit) {
  // The same key-based paging as for members, with the slug as key. Pass the last slug of a page
  // as `after`; the strict comparison keeps that team from appearing twice.
  return query_rows<TeamRecord>(
      tx,
      "FROM team WHERE tenant_id = $1 AND ($2::text IS NULL OR slug > $2::text) "
      "ORDER BY slug LIMIT $3",
      tenant_id, after, limit);
}

StoreResult<TeamRecord> insert_team(Tx& tx, const Uuid& tenant_id, const Uuid& id,
                                    std::string_view slug, std::string_view display_name,
                                    std::string_view source,
                                    const std::optional<std::string>& external_id) {
  // There is no ON CONFLICT clause, so a violated constraint comes back as an error, unlike when
  // adding members. connection_id is not set here and is returned with whatever the database put
  // there.
  static const std::string q =
      "INSERT INTO team (id, tenant_id, slug, display_name, source, external_id) "
      "VALUES ($1, $2, $3, $4, $5, $6) RETURNING " +
      select_list<TeamRecord>();
  auto row = tx.query_one(q, id, tenant_id, slug, display_name, source, external_id);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<TeamRecord>(*row);
}

// A NULL display name falls back to the stored one, so the name can be changed but not cleared.
// The external id can be cleared, hence its flag: with set_external_id true and no value it
// becomes NULL, and with false the value is ignored. The slug is not updatable here, which matters
// because spec objects name their owner by slug.
StoreResult<std::int64_t> update_team(Tx& tx, const Uuid& tenant_id, const Uuid& id,
                                      const std::optional<std::string>& display_name,
                                      bool set_external_id,
                                      const std::optional<std::string>& external_id) {
  return tx.execute(
      "UPDATE team SET display_name = coalesce($3::text, display_name), "
      "external_id = CASE WHEN $4 THEN $5::text ELSE external_id END "
      "WHERE tenant_id = $1 AND id = $2",
      tenant_id, id, display_name, set_external_id, external_id);
}

// Counts bindings whose scope is the team, not bindings granted to it through team_id.
StoreResult<std::int64_t> count_role_bindings_scoped_to_team(Tx& tx, const Uuid& tenant_id,
                                                             const Uuid& team_id) {
  return tx.query_value<std::int64_t>(
      "SELECT count(*) FROM role_binding WHERE tenant_id = $1 AND scope_team_id = $2", tenant_id,
      team_id);
}

// owner_team holds the slug, so the caller must pass the team's slug and not its id. Rows with
// valid_to set are superseded and don't count.
StoreResult<std::int64_t> count_spec_objects_owned_by_team(Tx& tx, const Uuid& tenant_id,
                                                           std::string_view slug) {
  return tx.query_value<std::int64_t>(
      "SELECT count(*) FROM spec_object WHERE tenant_id = $1 AND owner_team = $2 "
      "AND valid_to IS NULL",
      tenant_id, slug);
}

// Does not consult the two counts above. A caller that wants to refuse deleting a team still in
// use must check them first, in the same transaction.
StoreResult<std::int64_t> delete_team(Tx& tx, const Uuid& tenant_id, const Uuid& id) {
  return tx.execute("DELETE FROM team WHERE tenant_id = $1 AND id = $2", tenant_id, id);
}

}  // namespace td::store
