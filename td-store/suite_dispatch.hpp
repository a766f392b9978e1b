#pragma once
// The dispatch side of suite runs: when a case may be claimed, what
// happens when its runner goes silent or a dispatch never starts, the
// per-run rules (setup hook, fail-fast, cancellation, teardown hook, roll-up
// of counts) and the wake-ups of the runners that can take a case now.
//
// All waking goes through "agent_actions": a runner's id wakes that
// runner's case poll, a run's id wakes requests waiting on the run. The
// notifications are delivered when the caller commits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/suite_runs.hpp"

namespace td::store {

inline constexpr std::string_view SUITE_WAKE_CHANNEL = "agent_actions";
// A claimed case not reported for longer than this has lost its runner.
inline constexpr std::int32_t SUITE_CASE_LEASE_SECONDS = 90;
// A dispatch that stalls at this claim ends the case instead of queueing it again.
inline constexpr std::int32_t SUITE_CASE_MAX_CLAIMS = 3;

inline constexpr std::string_view SUITE_MSG_RUNNER_LOST = "the runner stopped reporting";
inline constexpr std::string_view SUITE_MSG_CANCELLED = "cancelled";
inline constexpr std::string_view SUITE_MSG_CANCELLED_RUNNER_LOST =
    "cancelled; the runner stopped reporting";
inline constexpr std::string_view SUITE_MSG_DISPATCH_FAILED = "no runner completed the dispatch";
inline constexpr std::string_view SUITE_MSG_SETUP_FAILED = "setup failed";
inline constexpr std::string_view SUITE_MSG_FAIL_FAST = "fail-fast";

// A queued case `c` whose phase is in turn: setup always; a case once every
// current setup case passed; a teardown once no setup or case case is open.
extern const std::string_view SUITE_PHASE_TURN_SQL;
// A queued case `c` of run `r` is offered while the run is queued or
// running, and only its teardown cases while the run is cancelling.
extern const std::string_view SUITE_CASE_OFFERED_SQL;
// Common table expressions `lim` and `next` (place after WITH): for runs
// with max_parallel, the queued cases at the head of each run's queue within
// its room, with the time `due` their queue time-out ends. $1 the tenant,
// $2 an array of run ids or null for all of the tenant's runs.
extern const std::string_view SUITE_NEXT_CASES_SQL;

struct SuiteAdvance {
  std::vector<Uuid> changed_runs;   // ascending, each once
  std::vector<Uuid> finished_runs;  // in the order settled
};

// The controller's pass over one tenant: lease loss, failed dispatches,
// requeues, queue time-outs, then every open run settled.
StoreResult<SuiteAdvance> advance_suite_run_cases(Tx& tx, const Uuid& tenant,
                                                  std::uint32_t test_api_version);

// The per-run rules; true when this call finished the run.
StoreResult<bool> settle_suite_run(Tx& tx, const Uuid& tenant, const Uuid& run_id);

// A current, not quarantined case ended failed, error or unknown (other
// than `except`).
StoreResult<bool> has_blocking_suite_failure(Tx& tx, const Uuid& tenant, const Uuid& run_id,
                                             const std::optional<Uuid>& except);
// A current setup case finished failed, error or unknown.
StoreResult<bool> has_failed_suite_setup(Tx& tx, const Uuid& tenant, const Uuid& run_id);
// A setup or case case was ever claimed.
StoreResult<bool> has_claimed_suite_cases(Tx& tx, const Uuid& tenant, const Uuid& run_id);
// Moves the queue time of cases whose hook phase just ended to its end;
// the eligible runners of each released case.
StoreResult<std::vector<std::vector<Uuid>>> release_suite_run_phases(Tx& tx, const Uuid& tenant,
                                                                     const Uuid& run_id);
// Recomputes the counts; finishes the run with its result when none of its
// current cases is open. True when the run is now finished.
StoreResult<bool> roll_up_suite_run(Tx& tx, const Uuid& tenant, const Uuid& run_id);
// Wakes the runners eligible for the cases at the head of these runs'
// queues (runs with max_parallel only).
StoreResult<void> notify_next_suite_runners(Tx& tx, const Uuid& tenant,
                                            const std::vector<Uuid>& run_ids);
// Finishes the run's queued cases of these phases as cancelled, leaving
// alone the ones a concurrent claim holds locked. The number finished.
StoreResult<std::int64_t> cancel_queued_suite_cases(Tx& tx, const Uuid& tenant, const Uuid& run_id,
                                                    const std::vector<SuiteCasePhase>& phases,
                                                    std::string_view message);
StoreResult<void> notify_suite_waiter(Tx& tx, const Uuid& id);

}  // namespace td::store
