/*
 * Keeps the tenant registry and the rows that hang off a tenant. Creation picks a shard, inserts
 * the tenant and then its starting rows, where later inserts refer to earlier ones; purging walks
 * two ordered table lists with two reference-clearing updates between them. Both stop at the first
 * failed statement and leave what was already written to the caller's rollback. The finders and
 * lists share the TenantRecord row shape, and the usage reader adds up sums kept by other store
 * areas.
 */
#include "td-store/tenant.hpp"

#include <fmt/format.h>

#include "td-core/hash.hpp"
#include "td-store/chats.hpp"
#include "td-store/diagnostics.hpp"
#include "td-store/test_runs.hpp"

namespace td::store {

namespace {

// Agent instances per shard (shards with tenants only); the lowest-numbered
// shard with the smallest load wins.
StoreResult<std::int32_t> choose_tenant_shard(Tx& tx, std::int32_t shard_count) {
  // The LEFT JOIN keeps shards whose tenants have no agents, and count(a.id) skips the NULL row it
  // makes for them, so their load is 0 and not 1.
  auto rows = tx.query(
      "SELECT t.shard, count(a.id) AS load FROM tenant t "
      "LEFT JOIN agent_instance a ON a.tenant_id = t.id GROUP BY t.shard");
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<std::pair<std::int32_t, std::int64_t>> loads;
  for (const auto& row : *rows) {
    RowReader r(row);
    auto shard = r.get<std::int32_t>("shard");
    auto load = r.get<std::int64_t>("load");
    // Both reads above are checked here at once, before their values are used.
    if (auto s = r.status(); !s) return store_fail(s.error());
    loads.emplace_back(shard, load);
  }
  // A shard without tenants has no row in the result, so it counts as load 0.
  auto load_of = [&](std::int32_t shard) -> std::int64_t {
    for (const auto& [s, n] : loads)
      if (s == shard) return n;
    return 0;
  };
  // Shard 0 is the starting choice, so a shard count of 1 or less gives 0. The strict comparison
  // below keeps the lower number on a tie: loads 3, 0, 0, 0 choose shard 1. Tenants on shards at
  // or above the count have no influence.
  std::int32_t best = 0;
  std::int64_t best_load = load_of(0);
  for (std::int32_t shard = 1; shard < shard_count; ++shard) {
    if (auto n = load_of(shard); n < best_load) {
      best = shard;
      best_load = n;
    }
  }
  return best;
}

// Emptied in this order, before and after the references from releases to
// rollouts and from teams to directory connections are dropped: each table
// goes before the tables its rows refer to.
constexpr std::string_view PURGE_FIRST[] = {
    "suite_schedule_state",
    "suite_run_case",
    "suite_run",
    "live_view",
    "explore_request",
    "explore_session",
    "test_evidence",
    "monitor_state",
    "test_run",
    "test_run_receipt",
    "chat_row",
    "chat",
    "audit_sink",
    "audit_event",
    "llm_provider",
    "secret_delivery",
    "secret_version",
    "staged_secret_value",
    "rollout_assignment",
    "rollout_stage",
    "pin",
    "change_set_review",
    "change_set_impact",
    "change_set_file",
    "agent_action",
    "agent_component",
    "agent_log_entry",
    "agent_status_event",
    "class_served",
    "class_default",
    "artifact_validation",
    "operation",
    "idempotency_key",
};
// Workloads and connectors go after the agent instances that refer to
// connectors and before the revisions, enrollment tokens and trust anchors
// they refer to; without them a tenant that has either could not be purged.
constexpr std::string_view PURGE_THEN[] = {
    "rollout",
    "release",
    "change_set",
    "directory_pending_member",
    "directory_link",
    "target_set_version",
    "connection_record",
    "connection_run",
    "connection_label_key",
    "connection",
    "agent_instance",
    "workload",
    "connector",
    "artifact",
    "host_label",
    "host",
    "network_zone",
    "trust_anchor",
    "enrollment_token",
    "spec_object",
    "spec_blob",
    "spec_revision",
    "sealed_value",
    "tenant_key",
    "oauth_grant",
    "oauth_request",
    "api_token",
    "role_binding",
    "team_member",
    "service_account",
    "team",
    "tenant_member",
    "tenant_counter",
};

StoreResult<void> delete_tenant_rows(Tx& tx, const Uuid& id,
                                     std::span<const std::string_view> tables) {
  for (auto table : tables) {
    // A table name cannot be a bound parameter, so it is formatted into the text. It must come
    // from the constant lists above and not from input; the tenant id stays bound.
    auto r = tx.execute(fmt::format("DELETE FROM {} WHERE tenant_id = $1", table), id);
    if (!r) return store_fail(std::move(r.error()));
  }
  return {};
}

}  // namespace

StoreResult<std::optional<TenantRecord>> find_tenant_by_id(Tx& tx, const Uuid& id) {
  return query_opt_row<TenantRecord>(tx, "FROM tenant WHERE id = $1", id);
}

StoreResult<std::optional<TenantRecord>> find_tenant_by_slug(Tx& tx, std::string_view slug) {
  return query_opt_row<TenantRecord>(tx, "FROM tenant WHERE slug = $1", slug);
}

StoreResult<std::vector<TenantRecord>> list_tenants(Tx& tx) {
  return query_rows<TenantRecord>(tx, "FROM tenant ORDER BY slug");
}

StoreResult<std::vector<TenantRecord>> list_live_tenants(Tx& tx, const Uuid& user_id) {
  // Only the state "deleting" is excluded, so a suspended tenant is still listed. The IN subquery
  // yields a tenant once, whatever the number of membership rows.
  return query_rows<TenantRecord>(
      tx,
      "FROM tenant WHERE state <> 'deleting' AND id IN ("
      "SELECT tenant_id FROM tenant_member WHERE user_id = $1 AND disabled_at IS NULL) "
      "ORDER BY display_name, slug",
      user_id);
}

StoreResult<std::vector<TenantRecord>> list_shard_tenants(Tx& tx,
                                                          const std::vector<std::int32_t>& shards) {
  // An empty shard list matches nothing, unlike the empty state list of list_tenants_page.
  return query_rows<TenantRecord>(tx, "FROM tenant WHERE shard = ANY($1) ORDER BY id", shards);
}

StoreResult<std::vector<TenantRecord>> list_tenants_page(Tx& tx, const TenantPageQuery& query) {
  // Each filter switches itself off: a NULL pattern, a NULL cursor or an empty state array makes
  // its condition true. The casts on $1 and $2 give the parameters a type where they are only
  // tested for NULL. The next page passes the last slug of this one as the cursor; slugs are
  // unique, so no tie can be skipped.
  return query_rows<TenantRecord>(
      tx,
      "FROM tenant "
      "WHERE ($1::text IS NULL OR slug ILIKE $1 OR display_name ILIKE $1) "
      "AND ($2::text IS NULL OR slug > $2) "
      "AND (cardinality($3::text[]) = 0 OR state::text = ANY($3)) "
      "ORDER BY slug LIMIT $4",
      query.pattern, query.after, query.states, query.limit);
}

StoreResult<TenantRecord> create_tenant(Tx& tx, const NewTenant& tenant) {
  // The id is made here and not by the database, so the inserts below can all use it.
  const Uuid id = Uuid::v7();
  auto shard = choose_tenant_shard(tx, tenant.shard_count);
  if (!shard) return store_fail(std::move(shard.error()));

  // Built once per process. The column list comes from the same row shape that decode_row uses, so
  // the two stay in step.
  static const std::string insert_sql =
      "INSERT INTO tenant (id, slug, display_name, shard, limits) "
      "VALUES ($1, $2, $3, $4, $5) RETURNING " +
      select_list<TenantRecord>();
  auto row = tx.query_one(insert_sql, id, tenant.slug, tenant.display_name, *shard,
                          boost::json::value(tenant.limits));
  if (!row) return store_fail(std::move(row.error()));
  auto record = decode_row<TenantRecord>(*row);
  if (!record) return store_fail(std::move(record.error()));

  // The "revision" counter starts at 1 because revision 1 is inserted by hand just below; the two
  // must change together.
  for (const auto& counter : INITIAL_TENANT_COUNTERS) {
    auto r = tx.execute("INSERT INTO tenant_counter (tenant_id, name, value) VALUES ($1, $2, $3)",
                        id, counter.name, counter.value);
    if (!r) return store_fail(std::move(r.error()));
  }

  // The empty tree hashes to the digest of the empty input.
  const auto empty_tree = core::sha256(std::string_view());
  if (auto r = discard_count(tx.execute(
          "INSERT INTO spec_revision (tenant_id, id, tree_hash, message) VALUES ($1, 1, $2, $3)",
          id, Bytes(empty_tree.begin(), empty_tree.end()), FIRST_REVISION_MESSAGE));
      !r)
    return store_fail(std::move(r.error()));

  // One release per value of the agent_kind enumeration, in its order.
  if (auto r =
          discard_count(tx.execute("INSERT INTO release (tenant_id, agent_kind, revision_id) "
                                   "SELECT $1, k, 1 FROM unnest(enum_range(NULL::agent_kind)) AS k",
                                   id));
      !r)
    return store_fail(std::move(r.error()));

  // Kept in a variable because the role binding below refers to the team. The sign-in group goes
  // into external_id.
  const Uuid team_id = Uuid::v7();
  if (auto r = discard_count(
          tx.execute("INSERT INTO team (id, tenant_id, slug, display_name, source, external_id) "
                     "VALUES ($1, $2, $3, $4, $5, $6)",
                     team_id, id, ADMINS_TEAM_SLUG, ADMINS_TEAM_DISPLAY_NAME, ADMINS_TEAM_SOURCE,
                     tenant.admin_group));
      !r)
    return store_fail(std::move(r.error()));

  // The binding names the team and no user, so the admin role is held through the team.
  if (auto r = discard_count(
          tx.execute("INSERT INTO role_binding (id, tenant_id, team_id, role, scope_kind) "
                     "VALUES ($1, $2, $3, $4::role_name, 'tenant')",
                     Uuid::v7(), id, team_id, ADMINS_TEAM_ROLE));
      !r)
    return store_fail(std::move(r.error()));

  return record;
}

StoreResult<std::int64_t> set_tenant_state(Tx& tx, const Uuid& id, std::string_view state) {
  // The state test in the WHERE clause makes a repeated call update no row, which keeps both
  // timestamps still. A name that is not a tenant_state fails the cast and comes back as an error,
  // not as 0.
  return tx.execute(
      "UPDATE tenant SET state = $2::tenant_state, state_since = now(), updated_at = now() "
      "WHERE id = $1 AND state::text <> $2",
      id, state);
}

StoreResult<void> update_tenant(Tx& tx, const Uuid& id,
                                const std::optional<std::string>& display_name,
                                const std::optional<boost::json::value>& limits,
                                const std::optional<std::string>& slug) {
  // A missing value is bound as NULL and coalesce then keeps the column, so this cannot set a
  // column to NULL. The update time moves even when no field is given. The row count is dropped,
  // which is why an unknown id is a success.
  return discard_count(
      tx.execute("UPDATE tenant SET display_name = coalesce($2, display_name), "
                 "limits = coalesce($3, limits), slug = coalesce($4, slug), updated_at = now() "
                 "WHERE id = $1",
                 id, display_name, limits, slug));
}

StoreResult<void> purge_tenant(Tx& tx, const Uuid& id) {
  // Service users that belong to this tenant, read before its memberships go.
  auto members = tx.query(
      "SELECT m.user_id FROM tenant_member m JOIN app_user u ON u.id = m.user_id "
      "WHERE m.tenant_id = $1 AND u.kind = 'service'",
      id);
  if (!members) return store_fail(std::move(members.error()));
  std::vector<Uuid> service_users;
  for (const auto& row : *members) {
    auto user = row.get<Uuid>("user_id");
    if (!user) return store_fail(std::move(user.error()));
    service_users.push_back(*user);
  }
  if (auto r = delete_tenant_rows(tx, id, PURGE_FIRST); !r) return r;
  // The next list empties rollout before release, so releases must let go of their rollouts first.
  if (auto r = discard_count(
          tx.execute("UPDATE release SET rollout_id = NULL WHERE tenant_id = $1", id));
      !r)
    return r;
  // Connections go before teams in the next list, so synced teams are detached here. Teams without
  // a connection are left alone.
  if (auto r = discard_count(tx.execute("UPDATE team SET source = 'local', connection_id = NULL "
                                        "WHERE tenant_id = $1 AND connection_id IS NOT NULL",
                                        id));
      !r)
    return r;
  if (auto r = delete_tenant_rows(tx, id, PURGE_THEN); !r) return r;
  // This has to follow the membership deletes: any membership still found then belongs to another
  // tenant. A service user of two tenants therefore stays, and one of this tenant alone goes.
  // Limiting the delete to the ids read at the start spares service users that were already
  // without a tenant.
  if (auto r = discard_count(
          tx.execute("DELETE FROM app_user u WHERE u.id = ANY($1) AND u.kind = 'service' "
                     "AND NOT EXISTS (SELECT 1 FROM tenant_member m WHERE m.user_id = u.id)",
                     service_users));
      !r)
    return r;
  // The tenant goes last, after the rows that carry its id.
  return discard_count(tx.execute("DELETE FROM tenant WHERE id = $1", id));
}

StoreResult<std::int64_t> count_tenant_agents(Tx& tx, const Uuid& tenant_id) {
  return tx.query_value<std::int64_t>("SELECT count(*) FROM agent_instance WHERE tenant_id = $1",
                                      tenant_id);
}

StoreResult<TenantUsageCounts> read_tenant_usage(Tx& tx, const Uuid& tenant_id) {
  TenantUsageCounts usage;
  // The four figures come from separate statements. The first failure is returned as it is, so a
  // caller never gets partly filled counts.
  auto agents = count_tenant_agents(tx, tenant_id);
  if (!agents) return std::unexpected(agents.error());
  usage.agents = *agents;
  auto evidence = sum_test_evidence_bytes(tx, tenant_id);
  if (!evidence) return std::unexpected(evidence.error());
  usage.evidence_bytes = *evidence;
  auto diagnostics = sum_agent_diagnostics_bytes(tx, tenant_id);
  if (!diagnostics) return std::unexpected(diagnostics.error());
  usage.diagnostics_bytes = *diagnostics;
  auto chats = sum_chat_bytes(tx, tenant_id);
  if (!chats) return std::unexpected(chats.error());
  usage.chat_bytes = *chats;
  return usage;
}

}  // namespace td::store
