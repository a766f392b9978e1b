#pragma once
// Suite runs and their cases as the store keeps them: one `suite_run` row
// per run and one `suite_run_case` row per try of each case (an earlier try
// of a failed case stays behind, superseded). This module creates and reads
// them, records a runner's result, cancels a run and keeps the schedule
// state of scheduled suites; suite_dispatch.hpp holds the per-run rules and
// the controller's pass, suite_timeouts.hpp the queue time-outs.
//
// Every function runs on the caller's tenant transaction, names the tenant
// in its statements besides row-level security, returns database errors
// unchanged and never commits. Wake-ups go out on "agent_actions" and are
// delivered when the caller commits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/api/suite_runs.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_conn.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"
#include "td-store/runners.hpp"
#include "td-store/test_runs.hpp"

namespace td::store {

// The run's state and result are the API's own enumerations.
using SuiteRunState = api::SuiteRunState;
enum class SuiteCaseState { queued, dispatched, running, cancelling, finished };
using SuiteResult = api::SuiteResult;
enum class SuiteCasePhase { setup, case_, teardown };
enum class SuiteRunTrigger { manual, schedule };

struct SuiteRunRecord {
  Uuid id;
  Uuid tenant_id;
  std::optional<std::string> suite_name;
  std::string source;  // "revision", "change_set" or "files"
  std::int64_t revision_id = 0;
  std::optional<Uuid> change_set_id;
  boost::json::value files;          // [{path, hash}]
  std::optional<std::string> label;  // column `ref`
  std::optional<Uuid> requested_by;
  SuiteRunTrigger trigger = SuiteRunTrigger::manual;
  std::optional<std::string> idempotency_key;
  Bytes request_hash;
  std::int32_t queue_timeout_s = 0;
  SuiteRunState state = SuiteRunState::queued;
  std::optional<SuiteResult> result;
  std::int32_t passed = 0;
  std::int32_t failed = 0;
  std::int32_t error = 0;
  std::int32_t cancelled = 0;
  std::int32_t unknown = 0;
  std::int32_t flaky = 0;
  std::int32_t quarantined = 0;
  std::optional<std::string> environment;
  boost::json::value params;
  std::int16_t retries = 0;
  std::optional<std::int32_t> max_parallel;
  bool fail_fast = false;
  std::optional<std::string> evidence;
  boost::json::value excluded;  // [{test, reason}]
  Timestamp created_at{};
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  std::optional<Timestamp> notified_at;
};

struct SuiteRunCaseRecord {
  Uuid id;
  Uuid run_id;
  std::string test_name;
  std::string test_path;
  Bytes test_blob;
  Bytes script_hash;
  bool desktop = false;
  std::vector<Uuid> eligible;
  std::optional<Uuid> agent_instance_id;
  std::int32_t attempt = 0;
  SuiteCaseState state = SuiteCaseState::queued;
  std::optional<SuiteResult> result;
  std::optional<std::string> message;
  std::optional<Uuid> test_run_id;
  std::optional<std::int32_t> duration_ms;
  Timestamp queued_at{};
  std::optional<Timestamp> claimed_at;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  std::optional<Timestamp> last_seen_at;
  std::int16_t try_no = 1;  // column "try"
  bool superseded = false;
  std::int32_t seq = 0;
  boost::json::value params;
  std::optional<std::string> variant;
  bool quarantined = false;
  SuiteCasePhase phase = SuiteCasePhase::case_;
  std::optional<std::string> runner_note;
  std::optional<DesktopTrust> desktop_trust;
};

// The counts of a run as callers report them: finished cases by result, a
// test's last try only.
struct SuiteRunCounts {
  std::uint64_t cases = 0;
  std::int32_t passed = 0;
  std::int32_t failed = 0;
  std::int32_t error = 0;
  std::int32_t cancelled = 0;
  std::int32_t unknown = 0;
  std::int32_t flaky = 0;
  std::int32_t quarantined = 0;

  static constexpr auto describe() {
    using S = SuiteRunCounts;
    return core::record<S>("SuiteRunCounts", {}, core::field("cases", &S::cases),
                           core::field("passed", &S::passed), core::field("failed", &S::failed),
                           core::field("error", &S::error), core::field("cancelled", &S::cancelled),
                           core::field("unknown", &S::unknown), core::field("flaky", &S::flaky),
                           core::field("quarantined", &S::quarantined));
  }
};

// Texts of the counts' documentation.
inline constexpr std::string_view SUITE_RUN_COUNTS_DOC =
    "Finished cases by result, a test's last try only.";
inline constexpr std::string_view SUITE_RUN_COUNTS_CASES_DOC =
    "The cases run (excluded tests are not cases; matrix variants are one case each).";
inline constexpr std::string_view SUITE_RUN_COUNTS_FLAKY_DOC =
    "Passed on a later try after a failed one; counted in `passed` too.";
inline constexpr std::string_view SUITE_RUN_COUNTS_QUARANTINED_DOC =
    "Finished cases marked quarantined; counted in their result too.";

// The counts of a run record with its number of current cases.
SuiteRunCounts suite_run_counts(const SuiteRunRecord& run, std::uint64_t cases);

struct NewSuiteRun {
  Uuid id;
  Uuid tenant_id;
  std::optional<std::string> suite_name;
  std::string source = "revision";
  std::int64_t revision_id = 0;
  std::optional<Uuid> change_set_id;
  boost::json::value files = boost::json::array();
  std::optional<std::string> label;
  std::optional<Uuid> requested_by;
  SuiteRunTrigger trigger = SuiteRunTrigger::manual;
  std::optional<std::string> idempotency_key;
  Bytes request_hash;
  std::int32_t queue_timeout_s = 300;
  std::optional<std::string> environment;
  boost::json::value params = boost::json::object();
  std::int16_t retries = 0;
  std::optional<std::int32_t> max_parallel;
  bool fail_fast = false;
  std::optional<std::string> evidence;
  boost::json::value excluded = boost::json::array();
};

struct NewSuiteCase {
  std::string test_name;
  std::string test_path;
  Bytes test_blob;
  Bytes script_hash;
  bool desktop = false;
  std::vector<Uuid> eligible;
  boost::json::value params = boost::json::object();
  std::int32_t seq = 0;
  std::optional<std::string> variant;
  bool quarantined = false;
  std::string phase = "case";  // a SuiteCasePhase text; the table refuses any other
  std::optional<DesktopTrust> desktop_trust;
};

StoreResult<std::optional<SuiteRunRecord>> select_suite_run(Tx& tx, const Uuid& tenant,
                                                            const Uuid& run_id);
StoreResult<std::optional<SuiteRunCaseRecord>> select_suite_run_case(Tx& tx, const Uuid& tenant,
                                                                     const Uuid& case_id);
// The same, with the row locked until the transaction ends.
StoreResult<std::optional<SuiteRunCaseRecord>> lock_suite_run_case(Tx& tx, const Uuid& tenant,
                                                                   const Uuid& case_id);

// A key belongs to its run for 24 hours: an older holder first loses the
// key (and keeps running), then the current holder is read.
StoreResult<std::optional<SuiteRunRecord>> find_suite_run_by_idempotency_key(Tx& tx,
                                                                             const Uuid& tenant,
                                                                             std::string_view key);

// Inserts the run and its cases (ids made here) and wakes the eligible
// runners of the cases of the first phase. Nothing, and no case, when
// another run holds the idempotency key.
StoreResult<std::optional<SuiteRunRecord>> insert_suite_run(Tx& tx, const Uuid& tenant,
                                                            const NewSuiteRun& run,
                                                            const std::vector<NewSuiteCase>& cases);

struct SuiteRunListFilter {
  std::optional<std::string> suite_name;
  std::vector<SuiteRunState> states;  // empty: any
  std::vector<SuiteResult> results;   // empty: any
  std::optional<std::string> label;
  // The empty text selects the runs without an Environment.
  std::optional<std::string> environment;
  // (created_at, id) of the last run of the previous page.
  std::optional<std::pair<Timestamp, Uuid>> cursor;
  std::int64_t limit = 100;
};

// Newest first (created_at, then id, both descending).
StoreResult<std::vector<SuiteRunRecord>> list_suite_runs(Tx& tx, const Uuid& tenant,
                                                         const SuiteRunListFilter& filter);

// Current (not superseded) cases per run; runs without cases are missing.
StoreResult<std::vector<std::pair<Uuid, std::uint64_t>>> count_suite_run_cases(
    Tx& tx, const Uuid& tenant, const std::vector<Uuid>& run_ids);

// The finished run of the same suite and environment just before the run
// created at `created_at` with id `run_id`.
StoreResult<std::optional<SuiteRunRecord>> select_previous_suite_run(
    Tx& tx, const Uuid& tenant, std::string_view suite_name,
    const std::optional<std::string>& environment, Timestamp created_at, const Uuid& run_id);

// "login" or "login [locale=de]".
std::string suite_case_label(const SuiteRunCaseRecord& c);

// The run's cases: setup, case, teardown; then test name, variant (none
// first), try and id.
StoreResult<std::vector<SuiteRunCaseRecord>> list_suite_run_cases(Tx& tx, const Uuid& tenant,
                                                                  const Uuid& run_id);

// ------------------------------------------------------------ documents

// The test runs among `ids` in one statement; ids without a row are left
// out.
StoreResult<std::vector<TestRun>> select_test_runs_by_ids(Tx& tx, const Uuid& tenant,
                                                          const std::vector<Uuid>& ids);

struct RunEvidenceRow {
  Uuid run_id;
  TestEvidence evidence;
};

// The evidence rows of those test runs, by run id, then index.
StoreResult<std::vector<RunEvidenceRow>> select_evidence_of_test_runs(Tx& tx, const Uuid& tenant,
                                                                      const std::vector<Uuid>& ids);

// The agents' rows with their hosts' names.
StoreResult<std::vector<WaitRunner>> select_wait_runners(Tx& tx, const Uuid& tenant,
                                                         const std::vector<Uuid>& agent_ids);

struct RunnerHeldCase {
  Uuid agent_instance_id;
  Uuid run_id;
  std::string test_name;
  bool desktop = false;
};

// The claimed cases of any run those runners hold, oldest claim first.
StoreResult<std::vector<RunnerHeldCase>> select_runner_held_cases(
    Tx& tx, const Uuid& tenant, const std::vector<Uuid>& agent_ids);

struct RunnerOpenSession {
  Uuid agent_instance_id;
  std::string kind;
  std::string app;
};

// The open exploration sessions with an app of those runners, oldest first.
StoreResult<std::vector<RunnerOpenSession>> select_runner_open_sessions(
    Tx& tx, const Uuid& tenant, const std::vector<Uuid>& agent_ids);

// ------------------------------------------------------------ results

struct SuiteCaseResult {
  Uuid case_id;
  std::optional<std::int32_t> attempt;  // counts only for that claim
  std::optional<Uuid> runner;           // counts only while it holds the case
  SuiteResult result = SuiteResult::passed;
  std::optional<std::string> message;
  std::optional<Uuid> test_run_id;
  std::optional<std::int32_t> duration_ms;
};

// Stores a result on the case's open try, queues the next try of a failed
// one when the run allows, settles the run and wakes the runners that can
// go on. False, changing nothing, when no open try matched (unknown,
// finished, another claim or another holder).
StoreResult<bool> record_suite_case_result(Tx& tx, const Uuid& tenant,
                                           const SuiteCaseResult& posted);

// ------------------------------------------------------------ cancelling

// Finishes the run's queued cases, asks the holders of claimed ones to stop
// (keeping the teardown hook of a run in which something was claimed),
// marks the run cancelling and settles it. The runners told to stop,
// ascending, each once.
StoreResult<std::vector<Uuid>> cancel_suite_run(Tx& tx, const Uuid& tenant, const Uuid& run_id);

// ------------------------------------------------------------ schedules

struct SuiteScheduleState {
  Timestamp last_scheduled_at{};
  std::optional<Uuid> last_run_id;
};

StoreResult<std::optional<SuiteScheduleState>> get_suite_schedule_state(
    Tx& tx, const Uuid& tenant, std::string_view suite_name);
// Never moves the slot back, and a slot without a run keeps the earlier run.
StoreResult<void> insert_suite_schedule_state(Tx& tx, const Uuid& tenant,
                                              std::string_view suite_name, Timestamp slot,
                                              const std::optional<Uuid>& run_id);

}  // namespace td::store

namespace td::core {
template <>
struct EnumText<store::SuiteCaseState> {
  static constexpr std::string_view name = "SuiteCaseState";
  static constexpr std::array<std::string_view, 5> texts = {"queued", "dispatched", "running",
                                                            "cancelling", "finished"};
};
template <>
struct EnumText<store::SuiteCasePhase> {
  static constexpr std::string_view name = "SuiteCasePhase";
  static constexpr std::array<std::string_view, 3> texts = {"setup", "case", "teardown"};
};
template <>
struct EnumText<store::SuiteRunTrigger> {
  static constexpr std::string_view name = "SuiteRunTrigger";
  static constexpr std::array<std::string_view, 2> texts = {"manual", "schedule"};
};
}  // namespace td::core

namespace td::store {

// Every statement that returns a run or a case selects exactly these.
template <>
struct RowShape<SuiteRunRecord> {
  using T = SuiteRunRecord;
  static constexpr std::string_view table = "suite_run";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("tenant_id", &T::tenant_id), col("suite_name", &T::suite_name),
      col("source", &T::source), col("revision_id", &T::revision_id),
      col("change_set_id", &T::change_set_id), col("files", &T::files),
      col("label", &T::label).computed("ref"), col("requested_by", &T::requested_by),
      col("trigger", &T::trigger), col("idempotency_key", &T::idempotency_key),
      col("request_hash", &T::request_hash), col("queue_timeout_s", &T::queue_timeout_s),
      col("state", &T::state).text(), col("result", &T::result).text(), col("passed", &T::passed),
      col("failed", &T::failed), col("error", &T::error), col("cancelled", &T::cancelled),
      col("unknown", &T::unknown), col("flaky", &T::flaky), col("quarantined", &T::quarantined),
      col("environment", &T::environment), col("params", &T::params), col("retries", &T::retries),
      col("max_parallel", &T::max_parallel), col("fail_fast", &T::fail_fast),
      col("evidence", &T::evidence), col("excluded", &T::excluded),
      col("created_at", &T::created_at), col("started_at", &T::started_at),
      col("finished_at", &T::finished_at), col("notified_at", &T::notified_at));
};

template <>
struct RowShape<SuiteRunCaseRecord> {
  using T = SuiteRunCaseRecord;
  static constexpr std::string_view table = "suite_run_case";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("run_id", &T::run_id), col("test_name", &T::test_name),
      col("test_path", &T::test_path), col("test_blob", &T::test_blob),
      col("script_hash", &T::script_hash), col("desktop", &T::desktop),
      col("eligible", &T::eligible), col("agent_instance_id", &T::agent_instance_id),
      col("attempt", &T::attempt), col("state", &T::state).text(), col("result", &T::result).text(),
      col("message", &T::message), col("test_run_id", &T::test_run_id),
      col("duration_ms", &T::duration_ms), col("queued_at", &T::queued_at),
      col("claimed_at", &T::claimed_at), col("started_at", &T::started_at),
      col("finished_at", &T::finished_at), col("last_seen_at", &T::last_seen_at),
      col("try_no", &T::try_no).computed("\"try\""), col("superseded", &T::superseded),
      col("seq", &T::seq), col("params", &T::params), col("variant", &T::variant),
      col("quarantined", &T::quarantined), col("phase", &T::phase),
      col("runner_note", &T::runner_note), col("desktop_trust", &T::desktop_trust));
};

template <>
struct RowShape<RunEvidenceRow> {
  using T = RunEvidenceRow;
  static constexpr auto columns =
      row_columns<T>(col("run_id", &T::run_id), nest(&T::evidence));
};

template <>
struct RowShape<RunnerHeldCase> {
  using T = RunnerHeldCase;
  static constexpr auto columns = row_columns<T>(
      col("agent_instance_id", &T::agent_instance_id), col("run_id", &T::run_id),
      col("test_name", &T::test_name), col("desktop", &T::desktop));
};

template <>
struct RowShape<RunnerOpenSession> {
  using T = RunnerOpenSession;
  static constexpr auto columns = row_columns<T>(
      col("agent_instance_id", &T::agent_instance_id), col("kind", &T::kind), col("app", &T::app));
};

template <>
struct RowShape<SuiteScheduleState> {
  using T = SuiteScheduleState;
  static constexpr auto columns = row_columns<T>(col("last_scheduled_at", &T::last_scheduled_at),
                                                 col("last_run_id", &T::last_run_id));
};

}  // namespace td::store
