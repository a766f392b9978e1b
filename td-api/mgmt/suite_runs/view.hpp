#pragma once
// The `SuiteRun` record a start, read or cancel answers with: the run and
// its cases grouped into tries, the runners' names, the exclusions, the
// comparison with the previous finished run of its Suite and environment,
// and what each waiting case waits for. Read in a transaction of its own,
// after the caller's has committed.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "td-api/error.hpp"
#include "td-api/mgmt/suite_runs/records.hpp"
#include "td-core/result.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt::suite_runs {

// The runner names of the cases, one statement per distinct runner.
store::StoreResult<std::map<Uuid, std::string>> load_runner_names(
    store::Tx& tx, const Uuid& tenant, const std::vector<store::SuiteRunCaseRecord>& cases);

// None for a run without a Suite or without an earlier finished run.
store::StoreResult<std::optional<SuiteRunComparison>> load_comparison(
    store::Tx& tx, const Uuid& tenant, const store::SuiteRunRecord& run,
    const std::vector<store::SuiteRunCaseRecord>& cases);

// Case id to what it waits for: queued cases, and claimed ones not started.
store::StoreResult<std::map<Uuid, store::SuiteRunCaseWaiting>> explain_waiting_cases(
    store::Tx& tx, const Uuid& tenant, const store::SuiteRunRecord& run,
    const std::vector<store::SuiteRunCaseRecord>& cases);

// 404 "suite run not found" when the tenant has no such run.
td::Result<boost::json::object, ApiError> load_suite_run_view(state::AppState& state,
                                                              const Uuid& tenant,
                                                              const Uuid& run_id);

}  // namespace td::api::mgmt::suite_runs
