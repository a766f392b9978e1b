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
inline constexpr std::string_view TEST_RUN_COLUMNS =
    "r.id, r.test_name, r.monitor_name, r.agent_instance_id, r.revision_id, r.script_hash, "
    "r.result::text AS result, r.message, r.steps, r.output, r.started_at, r.duration_ms, "
    "r.received_at, r.triggered_by, r.environment, r.soft_failures";

StoreResult<TestRun> decode_test_run_row(const Row& row);
StoreResult<MonitorRunnerRow> decode_monitor_runner_row(const Row& row);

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
StoreResult<std::vector<TestRunListRow>> list_test_runs_with_agents(Tx& tx, const Uuid& tenant,
                                                                    const TestRunListFilter& filter);
StoreResult<std::optional<TestRunListRow>> select_test_run_with_agent(Tx& tx, const Uuid& tenant,
                                                                      const Uuid& run_id);
StoreResult<std::vector<TestEvidence>> select_test_evidence_by_run_id(Tx& tx, const Uuid& tenant,
                                                                      const Uuid& run_id);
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
StoreResult<void> insert_test_run_receipt(Tx& tx, const Uuid& tenant, const Uuid& run_id,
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
// Keeps the newest `keep_failed` runs that did not pass and the newest
// `keep_passed` that did, and every run a suite case references; the ids
// deleted.
StoreResult<std::vector<Uuid>> prune_test_runs(Tx& tx, const Uuid& tenant,
                                               std::string_view test_name,
                                               std::int64_t keep_failed, std::int64_t keep_passed);
StoreResult<std::int64_t> delete_test_runs(Tx& tx, const Uuid& tenant,
                                           const std::vector<Uuid>& run_ids);

using EvidenceKey = std::tuple<Uuid, Uuid, std::int32_t>;  // tenant, run, index

StoreResult<std::vector<std::pair<Uuid, std::int32_t>>> list_test_evidence_keys(
    Tx& tx, const Uuid& tenant);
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
