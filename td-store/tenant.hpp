#pragma once
// The tenant registry: reading, listing, creating (with the rows every
// tenant starts with), changing and purging tenants.
//
// `tenant` has no row-level security, so every scope reads it; creating and
// purging write tenant rows of other tables and need a platform
// transaction.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/types/tenant.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_conn.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

struct TenantRecord {
  Uuid id;
  std::string slug;
  std::string display_name;
  core::TenantState state = core::TenantState::active;
  std::int32_t shard = 0;
  boost::json::value limits;  // an object; {} when none is set
  Timestamp created_at{};
  Timestamp updated_at{};
  Timestamp state_since{};
};

// Every statement that returns a TenantRecord selects these columns.
template <>
struct RowShape<TenantRecord> {
  using T = TenantRecord;
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("slug", &T::slug), col("display_name", &T::display_name),
      col("state", &T::state).text(), col("shard", &T::shard), col("limits", &T::limits),
      col("created_at", &T::created_at), col("updated_at", &T::updated_at),
      col("state_since", &T::state_since));
};

struct NewTenant {
  std::string slug;
  std::string display_name;
  boost::json::object limits;
  // The sign-in group whose members administer the tenant.
  std::string admin_group;
  // The installation's shard count (ensure_installation).
  std::int32_t shard_count = 1;
};

struct TenantCounterInit {
  std::string_view name;
  std::int64_t value;
};
inline constexpr std::array<TenantCounterInit, 4> INITIAL_TENANT_COUNTERS = {{
    {"revision", 1},
    {"change_set", 0},
    {"rollout", 0},
    {"audit", 0},
}};
inline constexpr std::string_view FIRST_REVISION_MESSAGE = "Empty spec";
inline constexpr std::string_view ADMINS_TEAM_SLUG = "admins";
inline constexpr std::string_view ADMINS_TEAM_DISPLAY_NAME = "Admins";
inline constexpr std::string_view ADMINS_TEAM_SOURCE = "oidc";
inline constexpr std::string_view ADMINS_TEAM_ROLE = "admin";

StoreResult<std::optional<TenantRecord>> find_tenant_by_id(Tx& tx, const Uuid& id);
StoreResult<std::optional<TenantRecord>> find_tenant_by_slug(Tx& tx, std::string_view slug);

// All tenants by slug.
StoreResult<std::vector<TenantRecord>> list_tenants(Tx& tx);

// The tenants a user may enter: not "deleting", with an enabled membership
// of the user; by display name, then slug. Needs a platform transaction to
// see the user's memberships of every tenant.
StoreResult<std::vector<TenantRecord>> list_live_tenants(Tx& tx, const Uuid& user_id);

// The tenants of the given shards, by id.
StoreResult<std::vector<TenantRecord>> list_shard_tenants(Tx& tx,
                                                          const std::vector<std::int32_t>& shards);

struct TenantPageQuery {
  // An ILIKE pattern on slug or display name; the caller escapes the search
  // text and wraps it in "%".
  std::optional<std::string> pattern;
  // Keyset cursor: only slugs greater than this.
  std::optional<std::string> after;
  std::int64_t limit = 50;
  // Wanted states; empty means any.
  std::vector<core::TenantState> states;
};
StoreResult<std::vector<TenantRecord>> list_tenants_page(Tx& tx, const TenantPageQuery& query);

// Creates the tenant on the least loaded shard with its counters, spec
// revision 1, a release per agent kind at revision 1, and the admins team
// bound to the admin role. Runs in a platform transaction; the caller
// commits. A taken slug is the unique violation of "tenant_slug_key".
StoreResult<TenantRecord> create_tenant(Tx& tx, const NewTenant& tenant);

// 1 when the state changed; 0 when the tenant had that state already or
// does not exist. `state_since` moves only with a change.
StoreResult<std::int64_t> set_tenant_state(Tx& tx, const Uuid& id, std::string_view state);

// Sets each given field and keeps the others; an unknown id changes nothing.
StoreResult<void> update_tenant(Tx& tx, const Uuid& id,
                                const std::optional<std::string>& display_name,
                                const std::optional<boost::json::value>& limits,
                                const std::optional<std::string>& slug);

// Deletes every row of the tenant, its service users that no other tenant
// holds, and the tenant itself (service users of other tenants stay, even
// ones left without a tenant). Runs in a platform transaction: all or
// nothing.
StoreResult<void> purge_tenant(Tx& tx, const Uuid& id);

StoreResult<std::int64_t> count_tenant_agents(Tx& tx, const Uuid& tenant_id);

// What a tenant stores now, measured against its limits of the same names.
struct TenantUsageCounts {
  std::int64_t agents = 0;
  std::int64_t evidence_bytes = 0;     // test evidence
  std::int64_t diagnostics_bytes = 0;  // agent diagnostics chunks
  std::int64_t chat_bytes = 0;
};
StoreResult<TenantUsageCounts> read_tenant_usage(Tx& tx, const Uuid& tenant_id);

}  // namespace td::store
