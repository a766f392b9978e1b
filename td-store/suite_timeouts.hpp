#pragma once
// Queue time-outs of suite cases and what a waiting case waits for: a case
// no runner claimed within its run's queue time-out is finished as an error
// whose message says what held it (its own hooks, its run's limits, or its
// runners), and the management API shows the same explanation for cases
// still waiting.

#include <cstdint>
#include <map>
#include <vector>

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/runners.hpp"
#include "td-store/suite_runs.hpp"

namespace td::store {

inline constexpr std::string_view SUITE_MSG_QUEUE_TIMEOUT = "no runner claimed the case within";
inline constexpr std::string_view SUITE_MSG_WAITING_FOR_RUNNER = "waiting for a runner";

// Finishes those of the cases that are still queued (and not held by a
// concurrent claim) as errors explaining their wait. The run id of every
// case finished, repeats possible.
StoreResult<std::vector<Uuid>> expire_unclaimed_suite_cases(Tx& tx, const Uuid& tenant,
                                                            const std::vector<Uuid>& case_ids,
                                                            std::uint32_t test_api_version);

// For every queued case of the run, and every claimed one that has not
// started, what it waits for. `cases` are the run's cases in the order of
// list_suite_run_cases.
StoreResult<std::map<Uuid, SuiteRunCaseWaiting>> explain_suite_run_waits(
    Tx& tx, const Uuid& tenant, const SuiteRunRecord& run,
    const std::vector<SuiteRunCaseRecord>& cases, std::uint32_t test_api_version, Timestamp now);

}  // namespace td::store
