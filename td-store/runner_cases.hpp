#pragma once
// The runner's side of suite cases as its cases poll makes it: renewing the
// leases of the cases it holds, finding the held cases it must stop, and
// claiming queued cases within its capacity, its desktop trust and each
// run's parallelism. Also the facts a check-in merges into the runner's
// instance. Every function runs on the caller's tenant transaction and
// never commits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/runners.hpp"
#include "td-store/suite_runs.hpp"

namespace td::store {

// At most this many queued cases are looked at by one claim.
inline constexpr std::int64_t CASE_CLAIM_CANDIDATES = 200;

struct HeldCaseReport {
  Uuid case_id;
  std::int32_t attempt = 0;
  bool started = false;
  std::optional<std::string> note;  // already cut and blanked as stored
};

// One statement: renews every held case of this runner and attempt that is
// dispatched, running or cancelling, moves a started dispatched one to
// running and stores the notes. The ids that moved to running now.
StoreResult<std::vector<Uuid>> renew_held_cases(Tx& tx, const Uuid& tenant, const Uuid& runner,
                                                const std::vector<HeldCaseReport>& held);

// The held ids (ascending) that name no case dispatched or running for this
// runner and attempt.
StoreResult<std::vector<Uuid>> select_cases_to_cancel(Tx& tx, const Uuid& tenant,
                                                      const Uuid& runner,
                                                      const std::vector<HeldCaseReport>& held);

struct CaseClaim {
  std::uint32_t browser = 0;  // browser cases it may take
  bool desktop = false;       // the desktop is free for one desktop case
  DesktopTrust trust = DesktopTrust::untrusted;  // cases asking for this are not its
};

// Claims queued cases for the runner, locking the limited and not yet
// started runs in ascending id order and the candidate cases with SKIP
// LOCKED, and dispatches the picked ones in one statement; their runs that
// were queued start. The dispatched rows, in the order the dispatch
// returned them.
StoreResult<std::vector<SuiteRunCaseRecord>> claim_runner_cases(Tx& tx, const Uuid& tenant,
                                                                const Uuid& runner,
                                                                const CaseClaim& claim);

// What a check-in writes into the runner's facts: `members` replace the
// top-level keys of the same names; the administrator and untrusted marks
// are set with `since` only when the stored facts do not hold them yet, so
// a concurrent check-in never takes one away. Nothing is written when the
// facts stay the same.
struct RunnerFactsMerge {
  boost::json::object members;
  bool admin_desktop = false;      // the runner reports an administrator desktop
  bool untrusted_desktop = false;  // it explores desktop apps
  std::string since;               // RFC 3339, the time of this check-in
};
struct RunnerFactsMerged {
  bool admin_marked = false;  // this call set the administrator mark
  bool untrusted_marked = false;
};
StoreResult<RunnerFactsMerged> merge_runner_checkin_facts(Tx& tx, const Uuid& tenant,
                                                          const Uuid& runner,
                                                          const RunnerFactsMerge& merge);

}  // namespace td::store
