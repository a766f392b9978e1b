#pragma once
// People and service identities and their access to tenants: users
// (app_user, installation-wide), tenant memberships (tenant_member), teams
// and their members, role bindings and service accounts. Every function runs
// on the caller's transaction and never commits; database errors come back
// unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/types/role.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// --- users and memberships -------------------------------------------------------

struct UserRecord {
  Uuid id;
  std::string kind;  // "human" or "service"
  std::string issuer;
  std::string subject;
  std::optional<std::string> email;
  std::string display_name;
  std::optional<std::string> password_hash;
  bool platform_admin = false;
  Timestamp created_at;
  std::optional<Timestamp> last_login_at;
  std::optional<Timestamp> disabled_at;
};

// A membership seen with its user's identity.
struct TenantMemberRecord {
  Uuid user_id;
  std::string kind;
  std::string issuer;
  std::string subject;
  std::optional<std::string> email;
  std::string display_name;
  std::string source;                      // of the membership
  Timestamp created_at;                    // of the membership
  std::optional<Timestamp> disabled_at;    // of the membership
  std::optional<Timestamp> last_login_at;  // of the user
};

// A membership with the whole user row.
struct MemberDetailRecord {
  UserRecord user;  // its disabled_at is the user's own
  std::string source;
  std::optional<Timestamp> member_disabled_at;
};

struct UserDisplayName {
  Uuid id;
  std::string kind;
  std::string display_name;
};

// Always over the alias `u`.
template <>
struct RowShape<UserRecord> {
  using T = UserRecord;
  static constexpr std::string_view prefix = "u.";
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("kind", &T::kind), col("issuer", &T::issuer),
                     col("subject", &T::subject), col("email", &T::email),
                     col("display_name", &T::display_name), col("password_hash", &T::password_hash),
                     col("platform_admin", &T::platform_admin), col("created_at", &T::created_at),
                     col("last_login_at", &T::last_login_at), col("disabled_at", &T::disabled_at));
};

// tenant_member `m` joined with app_user `u`.
template <>
struct RowShape<TenantMemberRecord> {
  using T = TenantMemberRecord;
  static constexpr auto columns = row_columns<T>(
      col("user_id", &T::user_id).of("m."), col("kind", &T::kind).of("u."),
      col("issuer", &T::issuer).of("u."), col("subject", &T::subject).of("u."),
      col("email", &T::email).of("u."), col("display_name", &T::display_name).of("u."),
      col("source", &T::source).of("m."), col("created_at", &T::created_at).of("m."),
      col("disabled_at", &T::disabled_at).of("m."),
      col("last_login_at", &T::last_login_at).of("u."));
};

template <>
struct RowShape<MemberDetailRecord> {
  using T = MemberDetailRecord;
  static constexpr auto columns =
      row_columns<T>(nest(&T::user), col("source", &T::source).of("m."),
                     col("member_disabled_at", &T::member_disabled_at).computed("m.disabled_at"));
};

template <>
struct RowShape<UserDisplayName> {
  using T = UserDisplayName;
  static constexpr auto columns = row_columns<T>(col("id", &T::id), col("kind", &T::kind),
                                                 col("display_name", &T::display_name));
};

StoreResult<std::optional<UserRecord>> find_user_by_id(Tx& tx, const Uuid& user_id);

// Creates a human user at its first sign-in through a provider, or refreshes
// email (an absent one clears it), display name and last login of the
// existing (issuer, subject). Never changes id, kind, password, admin flag,
// creation or disabled time.
StoreResult<UserRecord> upsert_oidc_user(Tx& tx, std::string_view issuer, std::string_view subject,
                                         std::optional<std::string_view> email,
                                         std::string_view display_name);

// The user of that issuer and subject (both compared exactly).
StoreResult<std::optional<UserRecord>> find_user_by_issuer_subject(Tx& tx, std::string_view issuer,
                                                                   std::string_view subject);

// Sets the platform-admin flag of a human user; rows affected.
StoreResult<std::int64_t> set_user_platform_admin(Tx& tx, const Uuid& user_id, bool platform_admin);

// Rows affected; an unknown id is no error.
StoreResult<std::int64_t> touch_user_last_login(Tx& tx, const Uuid& user_id);

// Kind and display name of the users among the ids, in no defined order;
// unknown ids are missing, repeated ids give one entry.
StoreResult<std::vector<UserDisplayName>> load_user_display_names(Tx& tx,
                                                                  std::span<const Uuid> user_ids);

// A membership exists and neither it nor the user is disabled.
StoreResult<bool> is_active_tenant_member(Tx& tx, const Uuid& tenant_id, const Uuid& user_id);

StoreResult<std::optional<TenantMemberRecord>> find_tenant_member(Tx& tx, const Uuid& tenant_id,
                                                                  const Uuid& user_id);

StoreResult<std::optional<MemberDetailRecord>> get_tenant_member(Tx& tx, const Uuid& tenant_id,
                                                                 const Uuid& user_id);

// Rows affected: 0 when the membership existed (it is left as it was).
StoreResult<std::int64_t> add_tenant_member(Tx& tx, const Uuid& tenant_id, const Uuid& user_id,
                                            std::string_view source);

// --- teams, role bindings, service accounts --------------------------------------

struct TeamRecord {
  Uuid id;
  std::string slug;
  std::string display_name;
  std::string source;  // "local", "oidc" or "ldap"
  std::optional<std::string> external_id;
  std::optional<Uuid> connection_id;
  Timestamp created_at;
};

struct RoleBindingRecord {
  Uuid id;
  std::optional<Uuid> user_id;
  std::optional<Uuid> team_id;
  core::Role role = core::Role::viewer;
  std::string scope_kind;  // "tenant", "owner" or "selector"
  std::optional<Uuid> scope_team_id;
  std::optional<boost::json::value> scope_selector;
  std::optional<Uuid> created_by;
  Timestamp created_at;
  std::optional<Timestamp> expires_at;
  std::optional<Timestamp> review_due;
  std::optional<Uuid> reviewed_by;
  std::optional<Timestamp> reviewed_at;
};

struct ServiceAccountRecord {
  Uuid id;
  std::string name;
  std::optional<std::string> description;
  std::optional<Uuid> owner_team_id;
  std::optional<Uuid> created_by;
  Timestamp created_at;
};

template <>
struct RowShape<TeamRecord> {
  using T = TeamRecord;
  static constexpr std::string_view table = "team";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("slug", &T::slug), col("display_name", &T::display_name),
      col("source", &T::source), col("external_id", &T::external_id),
      col("connection_id", &T::connection_id), col("created_at", &T::created_at));
};

template <>
struct RowShape<RoleBindingRecord> {
  using T = RoleBindingRecord;
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("user_id", &T::user_id), col("team_id", &T::team_id),
      col("role", &T::role).text(), col("scope_kind", &T::scope_kind),
      col("scope_team_id", &T::scope_team_id), col("scope_selector", &T::scope_selector),
      col("created_by", &T::created_by), col("created_at", &T::created_at),
      col("expires_at", &T::expires_at), col("review_due", &T::review_due),
      col("reviewed_by", &T::reviewed_by), col("reviewed_at", &T::reviewed_at));
};

template <>
struct RowShape<ServiceAccountRecord> {
  using T = ServiceAccountRecord;
  static constexpr std::string_view table = "service_account";
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("name", &T::name), col("description", &T::description),
                     col("owner_team_id", &T::owner_team_id), col("created_by", &T::created_by),
                     col("created_at", &T::created_at));
};

// Ordered by slug.
StoreResult<std::vector<TeamRecord>> list_teams(Tx& tx, const Uuid& tenant_id);
StoreResult<std::optional<TeamRecord>> find_team_by_id(Tx& tx, const Uuid& tenant_id,
                                                       const Uuid& team_id);
// The slug is compared exactly.
StoreResult<std::optional<TeamRecord>> find_team_by_slug(Tx& tx, const Uuid& tenant_id,
                                                         std::string_view slug);
// Ordered by user id.
StoreResult<std::vector<Uuid>> list_team_member_ids(Tx& tx, const Uuid& tenant_id,
                                                    const Uuid& team_id);
// Rows affected: 0 when the user already was a member.
StoreResult<std::int64_t> add_team_member(Tx& tx, const Uuid& tenant_id, const Uuid& team_id,
                                          const Uuid& user_id);

// Rows affected: 0 when the user was no member.
StoreResult<std::int64_t> remove_team_member(Tx& tx, const Uuid& tenant_id, const Uuid& team_id,
                                             const Uuid& user_id);

// Makes the user's memberships of the tenant's "oidc" teams follow the
// provider's groups: joins those whose external_id is one of the groups,
// leaves the others; teams of other sources are untouched. Group names are
// compared exactly.
StoreResult<void> sync_oidc_group_teams(Tx& tx, const Uuid& tenant_id, const Uuid& user_id,
                                        const std::vector<std::string>& groups);

// The teams of the tenant the user is a member of, by slug.
StoreResult<std::vector<TeamRecord>> list_user_teams(Tx& tx, const Uuid& tenant_id,
                                                     const Uuid& user_id);

// The tenant's bindings that name the user or one of the user's teams and
// have not expired (database clock), in no particular order.
StoreResult<std::vector<RoleBindingRecord>> list_role_bindings_filtered(Tx& tx,
                                                                        const Uuid& tenant_id,
                                                                        const Uuid& user_id);

// Every binding, expired ones included, by creation time then id.
StoreResult<std::vector<RoleBindingRecord>> list_role_bindings(Tx& tx, const Uuid& tenant_id);
// True when exactly one binding was deleted.
StoreResult<bool> remove_role_binding(Tx& tx, const Uuid& tenant_id, const Uuid& binding_id);

// Ordered by name.
StoreResult<std::vector<ServiceAccountRecord>> list_service_accounts(Tx& tx, const Uuid& tenant_id);
StoreResult<std::optional<ServiceAccountRecord>> find_service_account_by_id(
    Tx& tx, const Uuid& tenant_id, const Uuid& service_account_id);

// --- changes made through the management API ------------------------------------

// A role binding as inserted; the database sets created_at.
struct NewRoleBinding {
  Uuid id;
  std::optional<Uuid> user_id;
  std::optional<Uuid> team_id;
  core::Role role = core::Role::viewer;
  std::string scope_kind;  // "tenant", "owner" or "selector"
  std::optional<Uuid> scope_team_id;
  std::optional<boost::json::value> scope_selector;
  std::optional<Uuid> created_by;
  std::optional<Timestamp> expires_at;
  std::optional<Timestamp> review_due;
};

StoreResult<RoleBindingRecord> insert_role_binding(Tx& tx, const Uuid& tenant_id,
                                                   const NewRoleBinding& binding);

// Records a review: reviewer, database time, the next due date and, when
// `set_expiry`, the expiry. None when no binding of the tenant has the id.
StoreResult<std::optional<RoleBindingRecord>> review_role_binding(
    Tx& tx, const Uuid& tenant_id, const Uuid& binding_id, const Uuid& reviewer,
    const std::optional<Timestamp>& review_due, bool set_expiry,
    const std::optional<Timestamp>& expires_at);

// The account (kind service), its membership (source service) and its
// details, all under one id.
StoreResult<ServiceAccountRecord> insert_service_account(
    Tx& tx, const Uuid& tenant_id, const Uuid& id, std::string_view name,
    const std::optional<std::string>& description, const std::optional<Uuid>& owner_team_id,
    const Uuid& created_by);

// Deletes the account row of the tenant's service account (its membership,
// details, tokens and bindings go with it); false when the tenant has no
// such service account. Rows that name the account without cascading fail
// the delete (foreign-key violation).
StoreResult<bool> delete_service_account(Tx& tx, const Uuid& tenant_id, const Uuid& id);

// --- members and teams through the management API -------------------------------

// A team slug of one user, as the team lists of members read them.
struct UserTeamSlug {
  Uuid user_id;
  std::string slug;
};

template <>
struct RowShape<UserTeamSlug> {
  using T = UserTeamSlug;
  static constexpr auto columns =
      row_columns<T>(col("user_id", &T::user_id).of("m."), col("slug", &T::slug).of("t."));
};

// The tenant's members by user id, only ids above `after` when given, and
// only those whose display name, subject or email matches the ILIKE
// `pattern` (backslash escapes) when given; at most `limit` rows.
StoreResult<std::vector<MemberDetailRecord>> list_tenant_members_page(
    Tx& tx, const Uuid& tenant_id, const std::optional<Uuid>& after,
    const std::optional<std::string>& pattern, std::int64_t limit);

// The tenant's team slugs of these users, ordered by slug.
StoreResult<std::vector<UserTeamSlug>> list_team_slugs_of_users(Tx& tx, const Uuid& tenant_id,
                                                                std::span<const Uuid> user_ids);

// Disabling keeps the time of an already disabled membership; enabling
// clears it. Rows affected.
StoreResult<std::int64_t> set_tenant_member_disabled(Tx& tx, const Uuid& tenant_id,
                                                     const Uuid& user_id, bool disabled);

// By slug, only slugs above `after` when given; at most `limit` rows.
StoreResult<std::vector<TeamRecord>> list_teams_page(Tx& tx, const Uuid& tenant_id,
                                                     const std::optional<std::string>& after,
                                                     std::int64_t limit);

StoreResult<TeamRecord> insert_team(Tx& tx, const Uuid& tenant_id, const Uuid& id,
                                    std::string_view slug, std::string_view display_name,
                                    std::string_view source,
                                    const std::optional<std::string>& external_id);

// No display name keeps it; `set_external_id` replaces the external id
// with `external_id` (none clears it). Rows affected.
StoreResult<std::int64_t> update_team(Tx& tx, const Uuid& tenant_id, const Uuid& id,
                                      const std::optional<std::string>& display_name,
                                      bool set_external_id,
                                      const std::optional<std::string>& external_id);

// What still refers to a team and keeps it from being deleted: role
// bindings scoped to it and current spec objects it owns (by slug).
StoreResult<std::int64_t> count_role_bindings_scoped_to_team(Tx& tx, const Uuid& tenant_id,
                                                             const Uuid& team_id);
StoreResult<std::int64_t> count_spec_objects_owned_by_team(Tx& tx, const Uuid& tenant_id,
                                                           std::string_view slug);

// Its members and the bindings naming it go with it. Rows affected.
StoreResult<std::int64_t> delete_team(Tx& tx, const Uuid& tenant_id, const Uuid& id);


}  // namespace td::store
