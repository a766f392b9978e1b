/*
 * Trims a tenant's old history, finds and locks silent agents, and picks the connections that are
 * due. Each function sends its SQL through the caller's transaction and does not commit, so its
 * deletes and row locks stand or fall with that transaction. A silent agent is listed without a
 * lock, read again under one, and its host can go once no agent row refers to it. Failures travel
 * as StoreResult, while an empty optional or a zero count is an ordinary answer.
 */
#include "td-store/retention.hpp"

#include <fmt/format.h>

#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

namespace {

// PostgreSQL's greatest skips nulls, so a null floor drops out: last seen 10:00 with floor 10:30
// gives 10:30, without a floor 10:00. Each statement that splices this in must bind the floor as
// $3.
constexpr std::string_view silent_since_sql =
    "greatest(coalesce(last_seen_at, enrolled_at), $3::timestamptz)";

StoreResult<SilentAgent> decode_silent_agent(const Row& row) {
  auto id = row.get<Uuid>("id");
  auto host = row.get<Uuid>("host_id");
  auto kind = row.get<std::string>("kind");
  auto external = row.get<std::string>("external_id");
  auto since = row.get<Timestamp>("silent_since");
  if (!id) return store_fail(std::move(id.error()));
  if (!host) return store_fail(std::move(host.error()));
  if (!kind) return store_fail(std::move(kind.error()));
  if (!external) return store_fail(std::move(external.error()));
  if (!since) return store_fail(std::move(since.error()));
  return SilentAgent{*id, *host, *kind, *external, *since};
}

}  // namespace

// In PostgreSQL now() is the start of the transaction, so trims sharing one transaction share one
// clock. The comparison is strict: with 7 days, a row exactly 7 days old stays.
StoreResult<std::int64_t> trim_agent_status_events(Tx& tx, const Uuid& tenant, std::int32_t days) {
  return tx.execute(
      "DELETE FROM agent_status_event WHERE tenant_id = $1 "
      "AND ts < now() - make_interval(days => $2)",
      tenant, days);
}

StoreResult<std::int64_t> trim_agent_log_entries(Tx& tx, const Uuid& tenant, std::int32_t days) {
  return tx.execute(
      "DELETE FROM agent_log_entry WHERE tenant_id = $1 AND ts < now() - make_interval(days => $2)",
      tenant, days);
}

StoreResult<std::int64_t> trim_secret_deliveries(Tx& tx, const Uuid& tenant, std::int32_t days) {
  return tx.execute(
      "DELETE FROM secret_delivery WHERE tenant_id = $1 AND ts < now() - make_interval(days => $2)",
      tenant, days);
}

StoreResult<std::int64_t> trim_class_served(Tx& tx, const Uuid& tenant) {
  return tx.execute(
      "DELETE FROM class_served WHERE tenant_id = $1 AND served_at < now() - interval '30 days'",
      tenant);
}

// A run with a null state stays as well, since the comparison with 'held' then yields null.
StoreResult<std::int64_t> trim_connection_runs(Tx& tx, const Uuid& tenant) {
  return tx.execute(
      "DELETE FROM connection_run WHERE tenant_id = $1 AND state <> 'held' "
      "AND created_at < now() - interval '90 days'",
      tenant);
}

// Passed and other runs are ranked separately. With keep_failed 2 and keep_passed 1, the runs P F
// P F F, newest first, lose the second P and the third F. A run with a null result matches neither
// branch of the DELETE and stays.
StoreResult<std::vector<Uuid>> trim_test_runs(Tx& tx, const Uuid& tenant,
                                              std::string_view test_name, std::int64_t keep_failed,
                                              std::int64_t keep_passed) {
  return decode_column<Uuid>(
      tx.query("WITH ranked AS (SELECT id, result = 'passed' AS passed, "
               "  row_number() OVER (PARTITION BY result = 'passed' ORDER BY started_at DESC) AS n "
               "  FROM test_run r WHERE tenant_id = $1 AND test_name = $2 "
               "  AND NOT EXISTS (SELECT 1 FROM suite_run_case c WHERE c.tenant_id = $1 "
               "    AND c.test_run_id = r.id)) "
               "DELETE FROM test_run t USING ranked x WHERE t.tenant_id = $1 AND t.id = x.id "
               "AND ((x.passed AND x.n > $4) OR (NOT x.passed AND x.n > $3)) RETURNING t.id",
               tenant, test_name, keep_failed, keep_passed));
}

// Ranks the suite runs before filtering on state. With keep 2 and, newest first, running,
// finished, finished, running, only the third goes; the fourth is past the limit but unfinished.
StoreResult<std::vector<Uuid>> prune_suite_runs(Tx& tx, const Uuid& tenant, std::int64_t keep) {
  auto runs = decode_column<Uuid>(tx.query(
      "SELECT id FROM (SELECT id, state, row_number() OVER (ORDER BY created_at DESC, id DESC) "
      "AS n FROM suite_run WHERE tenant_id = $1) r WHERE n > $2 AND state = 'finished'",
      tenant, keep));
  if (!runs) return store_fail(std::move(runs.error()));
  if (runs->empty()) return std::vector<Uuid>();
  // Must run before the suite runs are deleted: their cases go with them, and so does the link to
  // these test runs.
  auto test_runs = decode_column<Uuid>(
      tx.query("SELECT test_run_id FROM suite_run_case WHERE tenant_id = $1 AND run_id = ANY($2) "
               "AND test_run_id IS NOT NULL ORDER BY run_id, id",
               tenant, *runs));
  if (!test_runs) return store_fail(std::move(test_runs.error()));
  if (auto gone =
          tx.execute("DELETE FROM suite_run WHERE tenant_id = $1 AND id = ANY($2)", tenant, *runs);
      !gone)
    return store_fail(std::move(gone.error()));
  // Comes after the suite runs, so that none of their cases still names a test run being deleted.
  if (auto gone = tx.execute("DELETE FROM test_run WHERE tenant_id = $1 AND id = ANY($2)", tenant,
                             *test_runs);
      !gone)
    return store_fail(std::move(gone.error()));
  return test_runs;
}

// An unknown tenant, a shard without a row and a null resumed_at all give the same empty answer.
StoreResult<std::optional<Timestamp>> select_tenant_shard_resumed_at(Tx& tx, const Uuid& tenant) {
  auto row = tx.query_opt(
      "SELECT s.resumed_at FROM tenant t JOIN controller_shard s ON s.shard = t.shard "
      "WHERE t.id = $1",
      tenant);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<Timestamp>();
  auto at = (*row)->get<std::optional<Timestamp>>(0);
  if (!at) return store_fail(std::move(at.error()));
  return *at;
}

// Takes no lock, so a listed agent may report again before it is handled. With after_seconds 3600
// at 12:00, an agent last seen at 10:30 is listed without a floor, but left out with a floor of
// 11:30.
StoreResult<std::vector<SilentAgent>> select_silent_agents(Tx& tx, const Uuid& tenant,
                                                           double after_seconds,
                                                           const std::optional<Timestamp>& floor,
                                                           std::int64_t limit) {
  return decode_rows<SilentAgent>(
      tx.query(fmt::format("SELECT id, host_id, kind::text AS kind, external_id, {0} AS "
                           "silent_since FROM agent_instance WHERE tenant_id = $1 "
                           "AND {0} < now() - make_interval(secs => $2) "
                           "ORDER BY silent_since, id LIMIT $4",
                           silent_since_sql),
               tenant, after_seconds, floor, limit),
      decode_silent_agent);
}

// Applies no silence threshold: an agent that reported since the listing comes back with a newer
// silent_since, which the caller has to compare again.
StoreResult<std::optional<SilentAgent>> lock_silent_agent(Tx& tx, const Uuid& tenant,
                                                          const Uuid& id,
                                                          const std::optional<Timestamp>& floor) {
  auto row = tx.query_opt(
      fmt::format("SELECT id, host_id, kind::text AS kind, external_id, {} AS silent_since "
                  "FROM agent_instance WHERE tenant_id = $1 AND id = $2 FOR UPDATE",
                  silent_since_sql),
      tenant, id, floor);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<SilentAgent>();
  auto agent = decode_silent_agent(**row);
  if (!agent) return store_fail(std::move(agent.error()));
  return std::optional<SilentAgent>(std::move(*agent));
}

// The conditions are part of the DELETE itself, so nothing is read first and decided on later. The
// empty answer covers both a host that is still held and one that does not exist.
StoreResult<std::optional<std::string>> delete_unheld_host(Tx& tx, const Uuid& tenant,
                                                           const Uuid& id) {
  auto row = tx.query_opt(
      "DELETE FROM host h WHERE h.tenant_id = $1 AND h.id = $2 AND h.owner_team_id IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM agent_instance i WHERE i.tenant_id = $1 AND i.host_id = $2) "
      "AND NOT EXISTS (SELECT 1 FROM host_label l WHERE l.tenant_id = $1 AND l.host_id = $2 "
      "  AND l.source IN ('manual', 'inventory')) "
      "AND NOT EXISTS (SELECT 1 FROM connection_record r WHERE r.tenant_id = $1 "
      "  AND r.host_id = $2) RETURNING h.name",
      tenant, id);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto name = (*row)->get<std::string>(0);
  if (!name) return store_fail(std::move(name.error()));
  return std::optional<std::string>(*name);
}

}  // namespace td::store

namespace td::store {

// A null next_run_at means due at once. A grafana-cloud connection counts only if its config has a
// top-level management key. The locks end with the transaction, so a connection whose time was not
// moved by set_connection_next_run is due again afterwards.
StoreResult<std::vector<DueConnection>> lock_due_connections(Tx& tx, const Uuid& tenant) {
  return decode_rows<DueConnection>(
      tx.query(
          "SELECT id, config FROM connection WHERE tenant_id = $1 AND enabled "
          "AND kind <> 'inventory' AND (kind <> 'grafana-cloud' OR config::jsonb ? 'management') "
          "AND (next_run_at IS NULL OR next_run_at <= now()) FOR UPDATE SKIP LOCKED",
          tenant),
      [](const Row& row) -> StoreResult<DueConnection> {
        auto id = row.get<Uuid>("id");
        auto config = row.get<boost::json::value>("config");
        if (!id) return store_fail(std::move(id.error()));
        if (!config) return store_fail(std::move(config.error()));
        return DueConnection{*id, std::move(*config)};
      });
}

// Counts from the start of the transaction; 0 seconds makes the connection due again at once. An
// id that matches no row is still a success.
StoreResult<void> set_connection_next_run(Tx& tx, const Uuid& tenant, const Uuid& id,
                                          double seconds_from_now) {
  auto set = tx.execute(
      "UPDATE connection SET next_run_at = now() + make_interval(secs => $3) "
      "WHERE tenant_id = $1 AND id = $2",
      tenant, id, seconds_from_now);
  if (!set) return store_fail(std::move(set.error()));
  return {};
}

}  // namespace td::store
