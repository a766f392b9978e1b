#pragma once
// What the suite-runs controller step reads and writes besides the
// dispatch: whether a tenant has open runs at all, the finished runs of
// Suites still waiting for their completion notifications, and the claim
// that marks a run notified exactly once.

#include <cstdint>
#include <optional>
#include <vector>

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/suite_runs.hpp"

namespace td::store {

// Whether any run of the tenant is not finished (an index read).
StoreResult<bool> has_open_suite_runs(Tx& tx, const Uuid& tenant);

// Finished runs of a Suite (not of named tests) not yet notified, by
// finished_at, then id; at most `limit`.
StoreResult<std::vector<Uuid>> select_unnotified_suite_runs(Tx& tx, const Uuid& tenant,
                                                            std::int64_t limit);

// Sets notified_at when the run is finished and not yet notified, and
// returns it then; nothing otherwise. A concurrent claim waits for this
// one's transaction and then finds the run taken.
StoreResult<std::optional<SuiteRunRecord>> mark_suite_run_notified(Tx& tx, const Uuid& tenant,
                                                                   const Uuid& run_id);

}  // namespace td::store
