#pragma once
// Test runs, their evidence, the receipts of posted results and the latest
// result of each monitor on each runner.
//
// Evidence bytes live in the blob store under
// "tenants/{tenant}/evidence/{run}/{index}"; a row here records one
// object's index, kind, media type, size and hash. Every function runs on
// the caller's transaction, returns database errors unchanged and never
// commits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_conn.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"
#include "td-store/pg/tx_batch.hpp"

namespace td::store {

struct TestRun {
  Uuid id;
  std::string test_name;
  std::optional<std::string> monitor_name;
  Uuid agent_instance_id;
  std::int64_t revision_id = 0;
  Bytes script_hash;
  std::string result;  // "passed", "failed" or "error"
  std::optional<std::string> message;
  boost::json::value steps;
  std::optional<std::string> output;
  Timestamp started_at{};
  std::int32_t duration_ms = 0;
  Timestamp received_at{};
  std::optional<Uuid> triggered_by;
  std::optional<std::string> environment;
  boost::json::value soft_failures;
};

struct TestRunListRow {
  TestRun run;
  std::optional<std::string> host_name;
  std::optional<std::string> triggered_by_name;
  std::optional<Uuid> suite_run;
  std::optional<Uuid> suite_run_case;
  // The case's frozen values when a suite case recorded the run, else the
  // run's own.
  std::optional<boost::json::value> params;
};

struct TestEvidence {
  std::int32_t idx = 0;
  std::int32_t step = 0;
  std::string kind;
  std::string media_type;
  std::int32_t size = 0;
  Bytes hash;
};

struct MonitorStateRow {
  std::string monitor_name;
  std::string test_name;
  Uuid agent_instance_id;
  std::int64_t revision_id = 0;
  std::string result;
  std::optional<std::string> message;
  Timestamp started_at{};
  std::int32_t duration_ms = 0;
  boost::json::value steps;
  std::optional<Timestamp> failing_since;
  std::optional<Uuid> last_failed_run_id;
  std::int64_t runs_passed = 0;
  std::int64_t runs_failed = 0;
  std::int64_t runs_error = 0;
  std::int64_t runs_skipped = 0;
  Timestamp updated_at{};
};

struct MonitorRunnerRow {
  Uuid agent_id;
  std::string host_name;
  boost::json::value host_labels;
  std::optional<Bytes> desired_artifact;
  std::optional<std::int32_t> concurrency;  // browser slots the runner reported
};

// The columns of a TestRun over the alias `r`.
// Every read of whole test runs selects these over the alias `r`.
template <>
struct RowShape<TestRun> {
  using T = TestRun;
  static constexpr std::string_view table = "test_run";
  static constexpr std::string_view prefix = "r.";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("test_name", &T::test_name), col("monitor_name", &T::monitor_name),
      col("agent_instance_id", &T::agent_instance_id), col("revision_id", &T::revision_id),
      col("script_hash", &T::script_hash), col("result", &T::result).text(),
      col("message", &T::message), col("steps", &T::steps), col("output", &T::output),
      col("started_at", &T::started_at), col("duration_ms", &T::duration_ms),
      col("received_at", &T::received_at), col("triggered_by", &T::triggered_by),
      col("environment", &T::environment), col("soft_failures", &T::soft_failures));
};

// The run with its runner's host (`h`), its trigger's user (`u`) and the
// suite case that recorded it (`c`).
template <>
struct RowShape<TestRunListRow> {
  using T = TestRunListRow;
  static constexpr auto columns =
      row_columns<T>(nest(&T::run), col("host_name", &T::host_name).computed("h.name"),
                     col("triggered_by_name", &T::triggered_by_name).computed("u.display_name"),
                     col("suite_run", &T::suite_run).computed("c.run_id"),
                     col("suite_run_case", &T::suite_run_case).computed("c.id"),
                     col("params", &T::params)
                         .computed("CASE WHEN c.id IS NOT NULL THEN c.params ELSE r.params END"));
};

template <>
struct RowShape<TestEvidence> {
  using T = TestEvidence;
  static constexpr auto columns = row_columns<T>(
      col("idx", &T::idx), col("step", &T::step), col("kind", &T::kind),
      col("media_type", &T::media_type), col("size", &T::size), col("hash", &T::hash));
};

template <>
struct RowShape<MonitorStateRow> {
  using T = MonitorStateRow;
  static constexpr auto columns = row_columns<T>(
      col("monitor_name", &T::monitor_name), col("test_name", &T::test_name),
      col("agent_instance_id", &T::agent_instance_id), col("revision_id", &T::revision_id),
      col("result", &T::result).text(), col("message", &T::message),
      col("started_at", &T::started_at), col("duration_ms", &T::duration_ms),
      col("steps", &T::steps), col("failing_since", &T::failing_since),
      col("last_failed_run_id", &T::last_failed_run_id), col("runs_passed", &T::runs_passed),
      col("runs_failed", &T::runs_failed), col("runs_error", &T::runs_error),
      col("runs_skipped", &T::runs_skipped), col("updated_at", &T::updated_at));
};

// A runner agent (`a`) with its host (`h`).
template <>
struct RowShape<MonitorRunnerRow> {
  using T = MonitorRunnerRow;
  static constexpr std::string_view prefix = "a.";
  static constexpr auto columns = row_columns<T>(
      col("agent_id", &T::agent_id).computed("a.id"),
      col("host_name", &T::host_name).computed("h.name"),
      col("host_labels", &T::host_labels).computed("h.labels"),
      col("desired_artifact", &T::desired_artifact),
      col("concurrency", &T::concurrency).computed("(a.facts #> '{browser,concurrency}')::int4"));
};

std::string test_evidence_blob_prefix(const Uuid& tenant, const Uuid& run_id);
std::string test_evidence_blob_key(const Uuid& tenant, const Uuid& run_id, std::int32_t idx);

// ------------------------------------------------------------ reads

struct TestRunListFilter {
  std::optional<std::string> test_name;
  std::optional<std::string> monitor_name;
  std::optional<std::string> host_name;  // any letter case
  std::optional<std::string> result;
  // A monitor's runs started by a user (true) or scheduled (false).
  std::optional<bool> triggered;
  std::optional<std::pair<Timestamp, Uuid>> cursor;  // (started_at, id) of the last row
  std::int64_t limit = 100;
};

StoreResult<std::optional<TestRun>> fetch_test_run_rows(Tx& tx, const Uuid& tenant,
                                                        const Uuid& run_id);
// Newest first (started_at, then id, both descending).
StoreResult<std::vector<TestRunListRow>> list_test_runs_with_agents(
    Tx& tx, const Uuid& tenant, const TestRunListFilter& filter);
StoreResult<std::optional<TestRunListRow>> select_test_run_with_agent(Tx& tx, const Uuid& tenant,
                                                                      const Uuid& run_id);
StoreResult<std::vector<TestEvidence>> select_test_evidence_by_run_id(Tx& tx, const Uuid& tenant,
                                                                      const Uuid& run_id);
// What reading one evidence item needs, in one round trip: the run's test
// (none when the tenant has no such run), the item at that index of it (none
// when it has none), and the tenant's head revision (none before the first).
struct TestEvidenceLookup {
  std::optional<std::string> test_name;
  std::optional<TestEvidence> item;
  std::optional<std::int64_t> head_revision;
};
// Its statement, to send with others, and the reading of its rows.
BoundStatement test_evidence_lookup_statement(const Uuid& tenant, const Uuid& run_id,
                                              std::int64_t idx);
StoreResult<TestEvidenceLookup> read_test_evidence_lookup(const Rows& rows);
// Runs without evidence have no entry; each list is in index order.
StoreResult<std::unordered_map<Uuid, std::vector<TestEvidence>>> select_test_evidence_for_runs(
    Tx& tx, const Uuid& tenant, const std::vector<Uuid>& run_ids);
StoreResult<std::vector<MonitorStateRow>> fetch_monitor_state_rows(
    Tx& tx, const Uuid& tenant, const std::optional<std::string>& monitor_name);
// Approved, not quarantined runners that are not a user's paired computer;
// by host name, then id.
StoreResult<std::vector<MonitorRunnerRow>> select_monitor_runners(Tx& tx, const Uuid& tenant);
StoreResult<std::int64_t> sum_test_evidence_bytes(Tx& tx, const Uuid& tenant);

// ------------------------------------------------------------ writes of a posted result

struct NewTestRun {
  Uuid id;  // the runner's
  std::string test_name;
  std::optional<std::string> monitor_name;
  Uuid agent_instance_id;
  std::int64_t revision_id = 0;
  Bytes script_hash;
  std::string result;
  std::optional<std::string> message;
  boost::json::value steps = boost::json::array();
  std::optional<std::string> output;
  Timestamp started_at{};
  std::int32_t duration_ms = 0;
  std::optional<Uuid> triggered_by;
  std::optional<std::string> environment;
  std::optional<boost::json::value> params;
  boost::json::value soft_failures = boost::json::array();
};

StoreResult<bool> test_run_receipt_exists(Tx& tx, const Uuid& tenant, const Uuid& run_id);
StoreResult<void> insert_test_run(Tx& tx, const Uuid& tenant, const NewTestRun& run);
StoreResult<void> insert_test_evidence(Tx& tx, const Uuid& tenant, const Uuid& run_id,
                                       const TestEvidence& evidence);
// Counts the run for its monitor and runner; the displayed fields follow
// the run that started last, whatever the order of arrival. `skipped`: runs
// the runner skipped since its last post.
StoreResult<void> upsert_monitor_state(Tx& tx, const Uuid& tenant, const NewTestRun& run,
                                       std::int64_t skipped);
// The number of rows inserted: 0 when the run's receipt was there already.
StoreResult<std::int64_t> insert_test_run_receipt(Tx& tx, const Uuid& tenant, const Uuid& run_id,
                                                  const Uuid& runner);

// ------------------------------------------------------------ history

struct TestRunHistoryDay {
  std::optional<std::string> environment;
  std::string day;  // YYYY-MM-DD, UTC
  std::int64_t passed = 0;
  std::int64_t failed = 0;
  std::int64_t error = 0;
  std::optional<std::int64_t> p50_ms;  // over passed runs
  std::optional<std::int64_t> p95_ms;
};

struct TestFlakyCount {
  std::optional<std::string> environment;
  std::int64_t flaky = 0;   // passed on a later try
  std::int64_t judged = 0;  // passed or failed
};

// One day of a test's runs per environment.
template <>
struct RowShape<TestRunHistoryDay> {
  using T = TestRunHistoryDay;
  static constexpr auto columns = row_columns<T>(
      col("environment", &T::environment),
      col("day", &T::day).computed("to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD')"),
      col("passed", &T::passed).computed("count(*) FILTER (WHERE result = 'passed')"),
      col("failed", &T::failed).computed("count(*) FILTER (WHERE result = 'failed')"),
      col("error", &T::error).computed("count(*) FILTER (WHERE result = 'error')"),
      col("p50", &T::p50_ms)
          .computed("round(percentile_cont(0.5) WITHIN GROUP (ORDER BY duration_ms) "
                    "FILTER (WHERE result = 'passed'))::int8"),
      col("p95", &T::p95_ms)
          .computed("round(percentile_cont(0.95) WITHIN GROUP (ORDER BY duration_ms) "
                    "FILTER (WHERE result = 'passed'))::int8"));
};

// A test's final suite cases (`c`) per environment of their test run (`r`).
template <>
struct RowShape<TestFlakyCount> {
  using T = TestFlakyCount;
  static constexpr auto columns =
      row_columns<T>(col("environment", &T::environment).of("r."),
                     col("flaky", &T::flaky)
                         .computed("count(*) FILTER (WHERE c.result = 'passed' AND c.\"try\" > 1)"),
                     col("judged", &T::judged)
                         .computed("count(*) FILTER (WHERE c.result IN ('passed', 'failed'))"));
};

StoreResult<std::vector<TestRunHistoryDay>> select_test_run_history(
    Tx& tx, const Uuid& tenant, std::string_view test_name, std::int32_t days,
    const std::optional<std::string>& environment);
StoreResult<std::vector<TestFlakyCount>> select_test_flaky_counts(
    Tx& tx, const Uuid& tenant, std::string_view test_name, std::int32_t days,
    const std::optional<std::string>& environment);

// ------------------------------------------------------------ housekeeping

// Receipts older than a day, across tenants (platform transaction).
StoreResult<std::int64_t> delete_old_test_run_receipts(Tx& tx);
StoreResult<std::vector<std::string>> list_tested_names(Tx& tx, const Uuid& tenant);

using EvidenceKey = std::tuple<Uuid, Uuid, std::int32_t>;  // tenant, run, index

StoreResult<std::vector<std::pair<Uuid, std::int32_t>>> list_test_evidence_keys(Tx& tx,
                                                                                const Uuid& tenant);
// Those of the keys that still have an evidence row.
StoreResult<std::vector<EvidenceKey>> existing_test_evidence(Tx& tx,
                                                             const std::vector<EvidenceKey>& keys);

// ------------------------------------------------------------ monitor list

struct MonitorPlacement {
  Uuid runner;
  bool stale = false;
  std::optional<MonitorStateRow> state;
};

struct MonitorSummary {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> owner;  // team slug
  std::string test;
  std::vector<MonitorPlacement> placements;
};

struct MonitorListQuery {
  std::optional<std::string> q;
  std::optional<std::string> owner;
  std::optional<std::string> test;
  // passed, failed, error, stale or unplaced (checked by the query reader).
  std::optional<std::string> status;
  std::optional<std::string> cursor;  // a Monitor name
  std::optional<std::int64_t> limit;
};

inline constexpr std::int64_t MONITOR_LIST_DEFAULT_LIMIT = 100;
inline constexpr std::int64_t MONITOR_LIST_MAX_LIMIT = 1000;

// 100 when none is given, else clamped to 1..1000.
std::int64_t monitor_list_limit(const std::optional<std::int64_t>& limit);
bool monitor_summary_has_status(const MonitorSummary& summary, std::string_view status);
// The summaries that pass the query, in the given order, at most limit + 1
// of them (one more than a page shows whether there is a next page).
std::vector<MonitorSummary> filter_monitor_summaries(const std::vector<MonitorSummary>& summaries,
                                                     const MonitorListQuery& query);

}  // namespace td::store
