/*
 * Reads the counts behind the metrics with grouped SQL and turns each result row into a small
 * struct. installation_counts covers whatever tenants its transaction sees, while the functions
 * taking a tenant bind it as $1. The grouped queries select their text columns first and the count
 * last, which is the layout read_texts_and_count relies on. Groups with no rows are missing from
 * the results rather than reported as zero. Checkpoint counts are read apart from any caller's
 * transaction and are simply absent when they cannot be had.
 */
#include "td-store/metrics.hpp"

#include <initializer_list>
#include <vector>

#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/sql_args.hpp"

namespace td::store {

namespace {

// The row's first texts.size() columns as text, then its count.
StoreResult<std::int64_t> read_texts_and_count(const Row& row,
                                               std::initializer_list<std::string*> texts) {
  // After the loop i equals the number of texts, which is the index of the count: six texts fill
  // columns 0 to 5 and the count is column 6. If a column fails, earlier strings may already be
  // set, so callers drop the row.
  int i = 0;
  for (std::string* into : texts) {
    auto text = row.get<std::string>(i++);
    if (!text) return store_fail(std::move(text.error()));
    *into = std::move(*text);
  }
  return row.get<std::int64_t>(i);
}

}  // namespace

// The first query or column that fails ends the function with its error, so a caller never gets
// partly filled counts.
StoreResult<InstallationCounts> installation_counts(Tx& tx) {
  InstallationCounts out;

  auto tenants = tx.query("SELECT id, slug FROM tenant");
  if (!tenants) return store_fail(std::move(tenants.error()));
  for (const Row& row : *tenants) {
    auto id = row.get<core::Uuid>(0);
    auto slug = row.get<std::string>(1);
    if (!id) return store_fail(std::move(id.error()));
    if (!slug) return store_fail(std::move(slug.error()));
    out.tenant_slugs.emplace(*id, std::move(*slug));
  }

  auto agents = tx.query(
      "SELECT t.slug, a.kind::text, h.kind::text, h.availability::text, a.health::text, "
      "a.sync::text, count(*)\n"
      "FROM agent_instance a JOIN tenant t ON t.id = a.tenant_id JOIN host h ON h.id = a.host_id "
      "GROUP BY 1, 2, 3, 4, 5, 6");
  if (!agents) return store_fail(std::move(agents.error()));
  for (const Row& row : *agents) {
    AgentCountRow r;
    // The pointers must follow the order of the SELECT list. All are strings, so a swapped pair
    // would compile and put values under the wrong label.
    auto count = read_texts_and_count(
        row, {&r.tenant, &r.kind, &r.host_kind, &r.availability, &r.health, &r.sync});
    if (!count) return store_fail(std::move(count.error()));
    r.count = *count;
    out.agents.push_back(std::move(r));
  }

  // An agent may match several failed validations of its desired artifact, so DISTINCT counts it
  // once per level; failures at two levels count it in both rows. Validations made for another
  // agent version are left out, as are agents without a desired artifact, since NULL joins
  // nothing.
  auto failures = tx.query(
      "SELECT t.slug, a.kind::text, v.level, count(DISTINCT a.id)\n"
      "FROM agent_instance a JOIN tenant t ON t.id = a.tenant_id\n"
      "JOIN artifact_validation v ON v.tenant_id = a.tenant_id AND v.artifact_hash = "
      "a.desired_artifact\n"
      "AND v.agent_version = a.version AND NOT v.ok\n"
      "GROUP BY 1, 2, 3");
  if (!failures) return store_fail(std::move(failures.error()));
  for (const Row& row : *failures) {
    ValidationFailureRow r;
    auto count = read_texts_and_count(row, {&r.tenant, &r.kind, &r.level});
    if (!count) return store_fail(std::move(count.error()));
    r.count = *count;
    out.validation_failures.push_back(std::move(r));
  }

  // Rollouts in other states are left out, so a tenant with none of these three has no row.
  auto rollouts = tx.query(
      "SELECT t.slug, r.agent_kind::text, r.state::text, count(*) FROM rollout r JOIN tenant t ON "
      "t.id = r.tenant_id\n"
      "WHERE r.state IN ('running', 'paused', 'halted') GROUP BY 1, 2, 3");
  if (!rollouts) return store_fail(std::move(rollouts.error()));
  for (const Row& row : *rollouts) {
    ActiveRolloutRow r;
    auto count = read_texts_and_count(row, {&r.tenant, &r.kind, &r.state});
    if (!count) return store_fail(std::move(count.error()));
    r.count = *count;
    out.active_rollouts.push_back(std::move(r));
  }

  // count(*) without GROUP BY gives one row even when nothing matches, so an idle installation
  // reads 0.
  auto pending = tx.query_value<std::int64_t>(
      "SELECT count(*) FROM operation WHERE state IN ('queued', 'running')");
  if (!pending) return store_fail(std::move(pending.error()));
  out.pending_operations = *pending;

  auto states = tx.query("SELECT state::text, count(*) FROM tenant GROUP BY 1");
  if (!states) return store_fail(std::move(states.error()));
  for (const Row& row : *states) {
    StateCount r;
    auto count = read_texts_and_count(row, {&r.state});
    if (!count) return store_fail(std::move(count.error()));
    r.count = *count;
    out.tenants_by_state.push_back(std::move(r));
  }

  // The coalesce turns a missing statistics row into 0 connections. numbackends is an integer and
  // the size a bigint, hence the two different types read below.
  auto database = tx.query_one(
      "SELECT pg_database_size(current_database()), coalesce((SELECT numbackends FROM "
      "pg_stat_database WHERE datname = current_database()), 0)");
  if (!database) return store_fail(std::move(database.error()));
  auto bytes = database->get<std::int64_t>(0);
  auto connections = database->get<std::int32_t>(1);
  if (!bytes) return store_fail(std::move(bytes.error()));
  if (!connections) return store_fail(std::move(connections.error()));
  out.database_bytes = *bytes;
  out.database_connections = *connections;
  return out;
}

// Tries two statistics views in turn, because where the checkpoint counters live depends on the
// server. This takes a pool and not a Tx: in one transaction, the error of the first statement
// would make the second fail too.
std::optional<CheckpointCounts> read_checkpoint_counts(const StorePool& pool) {
  // One pooled session per statement, given back before the next.
  for (const char* sql : {"SELECT num_timed, num_requested FROM pg_stat_checkpointer",
                          "SELECT checkpoints_timed, checkpoints_req FROM pg_stat_bgwriter"}) {
    auto conn = pool.pool.acquire();
    if (!conn) continue;
    auto row = conn->query_one(sql);
    if (!row) continue;
    auto timed = row->get<std::int64_t>(0);
    auto requested = row->get<std::int64_t>(1);
    // Both numbers must be readable; otherwise the next statement is tried, and after the last one
    // the result is empty.
    if (timed && requested) return CheckpointCounts{*timed, *requested};
  }
  return std::nullopt;
}

namespace {

// Rows of (one text, count) from a statement binding the tenant as $1.
StoreResult<std::vector<StateCount>> state_counts(Tx& tx, std::string_view sql,
                                                  const core::Uuid& tenant) {
  // The statement has to select one text and then the count, and use $1 for the tenant.
  auto rows = tx.query(sql, tenant);
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<StateCount> out;
  for (const Row& row : *rows) {
    StateCount r;
    auto count = read_texts_and_count(row, {&r.state});
    if (!count) return store_fail(std::move(count.error()));
    r.count = *count;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// The filter becomes part of the statement text, so it must be a non-empty condition on a and h,
// with its values in args and not in the text. Its placeholders start at $2, because $1 is the
// tenant.
StoreResult<std::vector<TenantAgentCountRow>> count_agent_instances_by_state(
    Tx& tx, const core::Uuid& tenant, std::string_view filter, const core::SqlArgs& args) {
  // An instance without a version is counted under the empty text, because the reader needs a
  // string and not NULL.
  std::string sql =
      "SELECT a.kind::text, h.availability::text, a.health::text, a.sync::text, "
      "coalesce(a.version, ''), count(*)::bigint\n"
      "FROM agent_instance a JOIN host h ON h.tenant_id = a.tenant_id AND h.id = a.host_id\n"
      "WHERE a.tenant_id = $1 AND (";
  sql += filter;
  // The brackets around the filter keep an OR inside it from widening the tenant condition:
  // without them, \"x OR y\" would match y in any tenant the transaction sees.
  sql += ") GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5";
  std::vector<Param> params{Param(tenant)};
  // The order of args decides the numbers: the first becomes $2, the second $3.
  for (const auto& arg : args.args) params.push_back(sql_arg_param(arg));
  auto rows = tx.run(sql, params);
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<TenantAgentCountRow> out;
  for (const Row& row : *rows) {
    TenantAgentCountRow r;
    auto count =
        read_texts_and_count(row, {&r.kind, &r.availability, &r.health, &r.sync, &r.version});
    if (!count) return store_fail(std::move(count.error()));
    r.count = *count;
    out.push_back(std::move(r));
  }
  return out;
}

StoreResult<std::vector<StateCount>> count_change_sets_by_state(Tx& tx, const core::Uuid& tenant) {
  return state_counts(
      tx,
      "SELECT state::text, count(*)::bigint FROM change_set WHERE tenant_id = $1 GROUP BY 1 "
      "ORDER BY 1",
      tenant);
}

StoreResult<std::vector<SuiteRunCountRow>> count_finished_suite_runs(Tx& tx,
                                                                     const core::Uuid& tenant) {
  // Runs without a suite name or environment are grouped under the empty text, so they still
  // count.
  auto rows = tx.query(
      "SELECT coalesce(suite_name, ''), coalesce(environment, ''), result::text, count(*) FROM "
      "suite_run\n"
      "WHERE tenant_id = $1 AND state = 'finished' GROUP BY 1, 2, 3 ORDER BY 1, 2, 3",
      tenant);
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<SuiteRunCountRow> out;
  for (const Row& row : *rows) {
    SuiteRunCountRow r;
    auto count = read_texts_and_count(row, {&r.suite, &r.environment, &r.result});
    if (!count) return store_fail(std::move(count.error()));
    r.count = *count;
    out.push_back(std::move(r));
  }
  return out;
}

// Counts every state but finished, so a state added later is included without a change here.
StoreResult<std::vector<StateCount>> count_open_suite_run_cases(Tx& tx, const core::Uuid& tenant) {
  return state_counts(
      tx,
      "SELECT state::text, count(*) FROM suite_run_case WHERE tenant_id = $1 AND state <> "
      "'finished' GROUP BY 1 ORDER BY 1",
      tenant);
}

}  // namespace td::store
