/*
 * Stores and reads test runs, their evidence rows, the receipts of posted results and the running
 * state of each monitor through PostgreSQL, and filters monitor summaries in memory. The database
 * functions bind their values as parameters and pass failures up as `StoreResult`. Where the SQL
 * text starts at FROM, the column list comes from the row type's `RowShape` in the header, so
 * table aliases and GROUP BY positions here must agree with that shape. Receipts tell a first post
 * from a repeat, which matters because the monitor counters add up on each call. Evidence rows
 * carry only the index from which the blob key is rebuilt.
 */
#include "td-store/test_runs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "td-core/unicode.hpp"
#include "td-store/json_text.hpp"
#include "td-store/paging.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

namespace {

// Shared by the page query and the single-run read. The aliases r, h, u and c are the ones
// `RowShape<TestRunListRow>` names. The outer joins keep a run that has no matching agent, host,
// user or suite case. LIMIT 1 in the lateral part keeps one output row per run even if several
// cases point at it; a plain join would repeat the run and use up the page limit. `conditions`
// goes into the SQL text as it is, so pass only fixed text there and bind the values.
std::string list_query(std::string_view conditions) {
  return fmt::format(
      "SELECT {} "
      "FROM test_run r "
      "LEFT JOIN agent_instance a ON a.tenant_id = r.tenant_id AND a.id = r.agent_instance_id "
      "LEFT JOIN host h ON h.tenant_id = r.tenant_id AND h.id = a.host_id "
      "LEFT JOIN app_user u ON u.id = r.triggered_by "
      "LEFT JOIN LATERAL (SELECT s.run_id, s.id, s.params FROM suite_run_case s "
      "WHERE s.tenant_id = r.tenant_id AND s.test_run_id = r.id LIMIT 1) c ON true "
      "WHERE {}",
      select_list<TestRunListRow>(), conditions);
}

}  // namespace

// Ends with a slash so that the key builder can append the index directly.
std::string test_evidence_blob_prefix(const Uuid& tenant, const Uuid& run_id) {
  return fmt::format("tenants/{}/evidence/{}/", tenant.to_string(), run_id.to_string());
}

// For run R of tenant T, index 3 gives "tenants/T/evidence/R/3". The key is computed from the
// row's ids, so a changed format would no longer find objects stored under the old one.
std::string test_evidence_blob_key(const Uuid& tenant, const Uuid& run_id, std::int32_t idx) {
  return fmt::format("{}{}", test_evidence_blob_prefix(tenant, run_id), idx);
}

// ------------------------------------------------------------ reads

StoreResult<std::optional<TestRun>> fetch_test_run_rows(Tx& tx, const Uuid& tenant,
                                                        const Uuid& run_id) {
  return find_tenant_row<TestRun>(tx, tenant, run_id);
}

// A null filter value switches its condition off. The row comparison on (started_at, id) continues
// after the cursor: if the last row was (10:00, B), the next page holds runs at 10:00 with an id
// below B, then earlier ones. Comparing the time alone would skip or repeat runs that started
// together. The ORDER BY must keep the same two columns and direction. A host filter drops runs
// without a host, and a `triggered` filter of either value drops runs without a monitor. The limit
// is used as given.
StoreResult<std::vector<TestRunListRow>> list_test_runs_with_agents(Tx& tx, const Uuid& tenant,
                                                                    const TestRunListFilter& f) {
  auto after = keyset_after(f.cursor);
  return decode_rows<TestRunListRow>(
      tx.query(list_query("r.tenant_id = $1 "
                          "AND ($2::text IS NULL OR r.test_name = $2) "
                          "AND ($3::text IS NULL OR r.monitor_name = $3) "
                          "AND ($4::text IS NULL OR lower(h.name) = lower($4)) "
                          "AND ($5::timestamptz IS NULL OR (r.started_at, r.id) < ($5, $6::uuid)) "
                          "AND ($7::text IS NULL OR r.result::text = $7) "
                          "AND ($8::bool IS NULL OR (r.monitor_name IS NOT NULL "
                          "AND (r.triggered_by IS NOT NULL) = $8)) "
                          "ORDER BY r.started_at DESC, r.id DESC LIMIT $9"),
               tenant, f.test_name, f.monitor_name, f.host_name, after.key, after.id, f.result,
               f.triggered, f.limit));
}

StoreResult<std::optional<TestRunListRow>> select_test_run_with_agent(Tx& tx, const Uuid& tenant,
                                                                      const Uuid& run_id) {
  auto rows = decode_rows<TestRunListRow>(
      tx.query(list_query("r.tenant_id = $1 AND r.id = $2"), tenant, run_id));
  if (!rows) return store_fail(std::move(rows.error()));
  // No such run for this tenant is an empty optional, not an error.
  if (rows->empty()) return std::optional<TestRunListRow>();
  return std::optional<TestRunListRow>(std::move(rows->front()));
}

StoreResult<std::vector<TestEvidence>> select_test_evidence_by_run_id(Tx& tx, const Uuid& tenant,
                                                                      const Uuid& run_id) {
  return query_rows<TestEvidence>(
      tx, "FROM test_evidence WHERE tenant_id = $1 AND run_id = $2 ORDER BY idx", tenant, run_id);
}

// The one-row subquery `one` with outer joins yields a row even when the run or the item does not
// exist, so the head revision still arrives. Evidence joins through r.id, so it can appear only
// with its run. For a run with items 0 to 2, asking for index 3 gives the test name and null
// evidence columns.
BoundStatement test_evidence_lookup_statement(const Uuid& tenant, const Uuid& run_id,
                                              std::int64_t idx) {
  static const std::string sql =
      "SELECT r.test_name, e.idx, e.step, e.kind, e.media_type, e.size, e.hash, "
      "(SELECT max(id) FROM spec_revision WHERE tenant_id = $1) AS head_revision "
      "FROM (SELECT 1) one "
      "LEFT JOIN test_run r ON r.tenant_id = $1 AND r.id = $2 "
      "LEFT JOIN test_evidence e ON e.tenant_id = $1 AND e.run_id = r.id AND e.idx = $3";
  return {sql, {Param(tenant), Param(run_id), Param(idx)}};
}

StoreResult<TestEvidenceLookup> read_test_evidence_lookup(const Rows& rows) {
  // The lookup statement yields a row in every case, so an empty result is a failure and not "not
  // found".
  if (rows.empty()) return store_fail(StoreError::database("query returned no rows"));
  const Row& row = rows[0];
  TestEvidenceLookup out;
  auto test = row.get<std::optional<std::string>>("test_name");
  if (!test) return store_fail(std::move(test.error()));
  out.test_name = std::move(*test);
  auto head = row.get<std::optional<std::int64_t>>("head_revision");
  if (!head) return store_fail(std::move(head.error()));
  out.head_revision = *head;
  // The index is probed as an optional first. When the outer join found no item all evidence
  // columns are null, and the fields of `TestEvidence` are not optional, so the row may be decoded
  // only once an index is there.
  auto found = row.get<std::optional<std::int32_t>>("idx");
  if (!found) return store_fail(std::move(found.error()));
  if (*found) {
    auto item = decode_row<TestEvidence>(row);
    if (!item) return store_fail(std::move(item.error()));
    out.item = std::move(*item);
  }
  return out;
}

// Fetches the evidence of many runs in one query and groups it by run. An empty `run_ids` matches
// nothing and gives an empty map. One row that fails to decode fails the whole call.
StoreResult<std::unordered_map<Uuid, std::vector<TestEvidence>>> select_test_evidence_for_runs(
    Tx& tx, const Uuid& tenant, const std::vector<Uuid>& run_ids) {
  // `run_id` is selected separately because `TestEvidence` has no field for it. The sort on idx is
  // what puts each list in index order, as rows are appended as they arrive.
  static const std::string sql = "SELECT run_id, " + select_list<TestEvidence>() +
                                 " FROM test_evidence "
                                 "WHERE tenant_id = $1 AND run_id = ANY($2) ORDER BY run_id, idx";
  auto rows = tx.query(sql, tenant, run_ids);
  if (!rows) return store_fail(std::move(rows.error()));
  std::unordered_map<Uuid, std::vector<TestEvidence>> out;
  for (const Row& row : *rows) {
    auto run = row.get<Uuid>("run_id");
    if (!run) return store_fail(std::move(run.error()));
    auto e = decode_row<TestEvidence>(row);
    if (!e) return store_fail(std::move(e.error()));
    out[*run].push_back(std::move(*e));
  }
  return out;
}

// Without a monitor name this returns the state rows of all the tenant's monitors.
StoreResult<std::vector<MonitorStateRow>> fetch_monitor_state_rows(
    Tx& tx, const Uuid& tenant, const std::optional<std::string>& monitor_name) {
  return query_rows<MonitorStateRow>(
      tx,
      "FROM monitor_state WHERE tenant_id = $1 AND ($2::text IS NULL OR monitor_name = $2) "
      "ORDER BY monitor_name, agent_instance_id",
      tenant, monitor_name);
}

// The `?` is the jsonb test for a key, not a placeholder. If `facts` is null the NOT yields null
// and the agent is left out, as is an agent without a host row, because of the inner join.
StoreResult<std::vector<MonitorRunnerRow>> select_monitor_runners(Tx& tx, const Uuid& tenant) {
  return query_rows<MonitorRunnerRow>(
      tx,
      "FROM agent_instance a JOIN host h ON h.tenant_id = a.tenant_id AND h.id = a.host_id "
      "WHERE a.tenant_id = $1 AND a.kind = 'taldrin-agent' AND a.approved_at IS NOT NULL "
      "AND a.quarantined_at IS NULL AND NOT (a.facts ? 'paired_by') "
      "ORDER BY h.name, a.id",
      tenant);
}

// A sum over no rows is null, so coalesce turns it into 0 for a tenant without evidence.
StoreResult<std::int64_t> sum_test_evidence_bytes(Tx& tx, const Uuid& tenant) {
  return tx.query_value<std::int64_t>(
      "SELECT coalesce(sum(size), 0)::int8 FROM test_evidence WHERE tenant_id = $1", tenant);
}

// ------------------------------------------------------------ writes

StoreResult<bool> test_run_receipt_exists(Tx& tx, const Uuid& tenant, const Uuid& run_id) {
  // False does not prove that the run was never posted, since `delete_old_test_run_receipts`
  // removes receipts after 24 hours. Another transaction may also add the receipt after this
  // check; the count from `insert_test_run_receipt` settles that.
  return tx.query_value<bool>(
      "SELECT EXISTS (SELECT 1 FROM test_run_receipt WHERE tenant_id = $1 AND run_id = $2)", tenant,
      run_id);
}

// The values are bound by position, so the column list, the placeholders and the arguments must
// change together. A `result` that is not a label of the `test_result` enum fails the statement.
// There is no ON CONFLICT clause, so a unique violation comes back as an error.
StoreResult<void> insert_test_run(Tx& tx, const Uuid& tenant, const NewTestRun& run) {
  return discard_count(tx.execute(
      "INSERT INTO test_run (id, tenant_id, test_name, monitor_name, agent_instance_id, "
      "revision_id, script_hash, result, message, steps, output, started_at, duration_ms, "
      "triggered_by, environment, params, soft_failures) VALUES ($1, $2, $3, $4, $5, $6, $7, "
      "$8::test_result, $9, $10::json, $11, $12, $13, $14, $15, $16::json, $17::json)",
      run.id, tenant, run.test_name, run.monitor_name, run.agent_instance_id, run.revision_id,
      run.script_hash, run.result, run.message, json_column_text(run.steps), run.output,
      run.started_at, run.duration_ms, run.triggered_by, run.environment,
      json_column_text(run.params), json_column_text(run.soft_failures)));
}

// `e.idx` must be the index used for `test_evidence_blob_key`, as nothing else in the row leads to
// the object.
StoreResult<void> insert_test_evidence(Tx& tx, const Uuid& tenant, const Uuid& run_id,
                                       const TestEvidence& e) {
  return discard_count(tx.execute(
      "INSERT INTO test_evidence (tenant_id, run_id, idx, step, kind, media_type, size, hash) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      tenant, run_id, e.idx, e.step, e.kind, e.media_type, e.size, e.hash));
}

// Not idempotent: a second call for one run counts it twice. The inserted row doubles as the
// increment: a failed run with `skipped` 2 carries 0, 1, 0, 2, which the update adds to the stored
// counters. On equal start times the stored fields stay. `failing_since` keeps the start of a
// streak: failures at 10:00 and 10:05 leave 10:00, and a pass at 10:10 clears it. "error" counts
// as failing too. `last_failed_run_id` survives passes. Assignments read the old row, so their
// order does not matter. The double cast is needed because PostgreSQL has no direct cast from
// boolean to int8.
StoreResult<void> upsert_monitor_state(Tx& tx, const Uuid& tenant, const NewTestRun& run,
                                       std::int64_t skipped) {
  // One statement, so results posted at once for one monitor and runner
  // both count; the later start wins the displayed fields.
  return discard_count(tx.execute(
      "INSERT INTO monitor_state AS m (tenant_id, monitor_name, agent_instance_id, test_name, "
      "revision_id, script_hash, result, message, started_at, duration_ms, steps, failing_since, "
      "last_failed_run_id, runs_passed, runs_failed, runs_error, runs_skipped) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7::test_result, $8, $9, $10, $11, "
      "CASE WHEN $7::text <> 'passed' THEN $9::timestamptz END, "
      "CASE WHEN $7::text <> 'passed' THEN $12::uuid END, "
      "($7::text = 'passed')::int::int8, ($7::text = 'failed')::int::int8, ($7::text = 'error')::int::int8, $13) "
      "ON CONFLICT (tenant_id, monitor_name, agent_instance_id) DO UPDATE SET "
      "runs_passed = m.runs_passed + EXCLUDED.runs_passed, "
      "runs_failed = m.runs_failed + EXCLUDED.runs_failed, "
      "runs_error = m.runs_error + EXCLUDED.runs_error, "
      "runs_skipped = m.runs_skipped + EXCLUDED.runs_skipped, "
      "last_failed_run_id = coalesce(EXCLUDED.last_failed_run_id, m.last_failed_run_id), "
      "revision_id = CASE WHEN EXCLUDED.started_at > m.started_at THEN EXCLUDED.revision_id "
      "ELSE m.revision_id END, "
      "script_hash = CASE WHEN EXCLUDED.started_at > m.started_at THEN EXCLUDED.script_hash "
      "ELSE m.script_hash END, "
      "result = CASE WHEN EXCLUDED.started_at > m.started_at THEN EXCLUDED.result ELSE m.result END, "
      "message = CASE WHEN EXCLUDED.started_at > m.started_at THEN EXCLUDED.message "
      "ELSE m.message END, "
      "duration_ms = CASE WHEN EXCLUDED.started_at > m.started_at THEN EXCLUDED.duration_ms "
      "ELSE m.duration_ms END, "
      "steps = CASE WHEN EXCLUDED.started_at > m.started_at THEN EXCLUDED.steps ELSE m.steps END, "
      "test_name = CASE WHEN EXCLUDED.started_at > m.started_at THEN EXCLUDED.test_name "
      "ELSE m.test_name END, "
      "failing_since = CASE WHEN EXCLUDED.started_at <= m.started_at THEN m.failing_since "
      "WHEN EXCLUDED.result = 'passed' THEN NULL "
      "ELSE coalesce(m.failing_since, EXCLUDED.started_at) END, "
      "started_at = GREATEST(m.started_at, EXCLUDED.started_at), updated_at = now()",
      tenant, run.monitor_name, run.agent_instance_id, run.test_name, run.revision_id,
      run.script_hash, run.result, run.message, run.started_at, run.duration_ms, run.steps, run.id,
      skipped));
}

// The insert itself decides which post came first: at the default isolation level, a second
// transaction with the same receipt waits for the first and gets 0 if that one commits.
StoreResult<std::int64_t> insert_test_run_receipt(Tx& tx, const Uuid& tenant, const Uuid& run_id,
                                                  const Uuid& runner) {
  return tx.execute(
      "INSERT INTO test_run_receipt (tenant_id, run_id, agent_instance_id) VALUES ($1, $2, $3) "
      "ON CONFLICT DO NOTHING",
      tenant, run_id, runner);
}

// ------------------------------------------------------------ history

StoreResult<std::vector<TestRunHistoryDay>> select_test_run_history(
    Tx& tx, const Uuid& tenant, std::string_view test_name, std::int32_t days,
    const std::optional<std::string>& environment) {
  // GROUP BY 1, 2 means the first two columns of `RowShape<TestRunHistoryDay>`, environment and
  // day, so reordering that shape changes the grouping. The window is rolling, not cut at
  // midnight: 7 days asked for on a Monday at 15:00 UTC reach back to 15:00 on the Monday before,
  // which can give eight calendar days, the first one partial. Days without runs have no row.
  return query_rows<TestRunHistoryDay>(tx,
                                       "FROM test_run WHERE tenant_id = $1 AND test_name = $2 "
                                       "AND started_at >= now() - make_interval(days => $3) "
                                       "AND ($4::text IS NULL OR environment = $4) "
                                       "GROUP BY 1, 2 ORDER BY 1 NULLS FIRST, 2",
                                       tenant, test_name, days, environment);
}

// Leaving out superseded cases makes a retried case count once: if try 1 failed and was superseded
// by a passing try 2, it adds 1 to `judged` and 1 to `flaky`. A case that ended in "error" adds to
// neither. GROUP BY 1 is the environment, the first column of the shape.
StoreResult<std::vector<TestFlakyCount>> select_test_flaky_counts(
    Tx& tx, const Uuid& tenant, std::string_view test_name, std::int32_t days,
    const std::optional<std::string>& environment) {
  // Through the case's own test run: its environment and start place the
  // case, and a case whose run is gone counts nowhere.
  return query_rows<TestFlakyCount>(
      tx,
      "FROM suite_run_case c JOIN test_run r ON r.tenant_id = c.tenant_id "
      "AND r.id = c.test_run_id WHERE c.tenant_id = $1 AND c.test_name = $2 "
      "AND NOT c.superseded AND r.started_at >= now() - make_interval(days => $3) "
      "AND ($4::text IS NULL OR r.environment = $4) "
      "GROUP BY 1 ORDER BY 1 NULLS FIRST",
      tenant, test_name, days, environment);
}

// ------------------------------------------------------------ housekeeping

StoreResult<std::int64_t> delete_old_test_run_receipts(Tx& tx) {
  // This age is also how long a repeated post can be recognised: once the receipt is gone,
  // `insert_test_run_receipt` accepts the same run id again.
  return tx.execute("DELETE FROM test_run_receipt WHERE received_at < now() - interval '24 hours'");
}

// Names come from recorded runs, so a test that has no run is not listed.
StoreResult<std::vector<std::string>> list_tested_names(Tx& tx, const Uuid& tenant) {
  return decode_rows<std::string>(
      tx.query("SELECT DISTINCT test_name FROM test_run WHERE tenant_id = $1 ORDER BY 1", tenant),
      [](const Row& row) { return row.get<std::string>(0); });
}

// Together with the tenant, each pair is what `test_evidence_blob_key` needs to rebuild the
// object's key.
StoreResult<std::vector<std::pair<Uuid, std::int32_t>>> list_test_evidence_keys(
    Tx& tx, const Uuid& tenant) {
  return decode_rows<std::pair<Uuid, std::int32_t>>(
      tx.query("SELECT run_id, idx FROM test_evidence WHERE tenant_id = $1 ORDER BY run_id, idx",
               tenant),
      [](const Row& row) -> StoreResult<std::pair<Uuid, std::int32_t>> {
        auto run = row.get<Uuid>(0);
        auto idx = row.get<std::int32_t>(1);
        if (!run) return store_fail(std::move(run.error()));
        if (!idx) return store_fail(std::move(idx.error()));
        return std::pair{*run, *idx};
      });
}

// Sends the keys as three parallel arrays, which unnest zips back into rows, so one query checks
// them all. The arrays must stay equally long, as unnest pads shorter ones with nulls. With keys
// (T, R, 0) and (T, R, 1) and a row only for index 1, the result is (T, R, 1). It is sorted by key
// and not in input order, and a key given twice comes back twice.
StoreResult<std::vector<EvidenceKey>> existing_test_evidence(Tx& tx,
                                                             const std::vector<EvidenceKey>& keys) {
  std::vector<Uuid> tenants, runs;
  std::vector<std::int32_t> idxs;
  for (const auto& [t, r, i] : keys) {
    tenants.push_back(t);
    runs.push_back(r);
    idxs.push_back(i);
  }
  return decode_rows<EvidenceKey>(
      tx.query(
          "SELECT e.tenant_id, e.run_id, e.idx FROM unnest($1::uuid[], $2::uuid[], $3::int4[]) "
          "AS k(tenant_id, run_id, idx) JOIN test_evidence e ON e.tenant_id = k.tenant_id "
          "AND e.run_id = k.run_id AND e.idx = k.idx ORDER BY 1, 2, 3",
          tenants, runs, idxs),
      [](const Row& row) -> StoreResult<EvidenceKey> {
        RowReader r(row);
        EvidenceKey k{r.get<Uuid>("tenant_id"), r.get<Uuid>("run_id"), r.get<std::int32_t>("idx")};
        // The reader hands out plain values and reports a failed read here, so `k` counts only
        // after this check.
        if (auto s = r.status(); !s) return store_fail(s.error());
        return k;
      });
}

// ------------------------------------------------------------ monitor list

std::int64_t monitor_list_limit(const std::optional<std::int64_t>& limit) {
  if (!limit) return MONITOR_LIST_DEFAULT_LIMIT;
  // Zero and negative limits become 1, so the result can be cast to an unsigned size without
  // wrapping.
  return std::clamp<std::int64_t>(*limit, 1, MONITOR_LIST_MAX_LIMIT);
}

// A stale placement counts only as stale, whatever its last result. With one stale placement that
// passed and one fresh that failed, the monitor matches "stale" and "failed" but not "passed". A
// placement without a state matches no result.
bool monitor_summary_has_status(const MonitorSummary& summary, std::string_view status) {
  if (status == "stale") {
    return std::any_of(summary.placements.begin(), summary.placements.end(),
                       [](const auto& p) { return p.stale; });
  }
  if (status == "unplaced") return summary.placements.empty();
  // An unknown status matches nothing; without this line it would be compared with the stored
  // results.
  if (status != "passed" && status != "failed" && status != "error") return false;
  return std::any_of(summary.placements.begin(), summary.placements.end(), [&](const auto& p) {
    return !p.stale && p.state && p.state->result == status;
  });
}

// Keeps the input order and copies what passes. The cursor excludes its own name and all that sort
// before it, so paging works only if `summaries` come sorted by name byte-wise; otherwise the
// early stop could leave out names that the next cursor then skips.
std::vector<MonitorSummary> filter_monitor_summaries(const std::vector<MonitorSummary>& summaries,
                                                     const MonitorListQuery& query) {
  const auto limit = static_cast<std::size_t>(monitor_list_limit(query.limit));
  std::string q;
  // Text of nothing but white space becomes empty, which turns the text filter off.
  if (query.q) q = core::to_lower(core::trim_white_space(*query.q));
  std::vector<MonitorSummary> kept;
  for (const auto& s : summaries) {
    // Tested before adding, so the loop ends with at most limit + 1 entries: with limit 2 it stops
    // once 3 are kept.
    if (kept.size() > limit) break;
    if (!q.empty() && s.name.find(q) == std::string::npos &&
        !(s.description && core::to_lower(*s.description).find(q) != std::string::npos))
      continue;
    // A monitor without an owner differs from any given owner and is dropped.
    if (query.owner && s.owner != *query.owner) continue;
    if (query.test && s.test != *query.test) continue;
    if (query.status && !monitor_summary_has_status(s, *query.status)) continue;
    // Byte-wise: a proper prefix sorts first.
    if (query.cursor && !(*query.cursor < s.name)) continue;
    kept.push_back(s);
  }
  return kept;
}

}  // namespace td::store
