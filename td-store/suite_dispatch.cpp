/*
 * Moves the cases of suite runs from queued to finished inside the caller's transaction. Shared
 * SQL fragments decide which queued cases are in turn, and the claim-limited queue is built from
 * them. A controller pass first ends or requeues stalled cases and expires unclaimed ones, then
 * settles each open run: cancel what can no longer run, release the phase whose turn has come,
 * roll up the counts. State lives in the database rows, and nothing here commits, so an error
 * leaves earlier statements pending in the caller's transaction.
 */
#include "td-store/suite_dispatch.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "td-store/pg/notify.hpp"
#include "td-store/pg/rows.hpp"
#include "td-store/suite_timeouts.hpp"

namespace td::store {

// With no current setup case the NOT EXISTS holds at once, so the case phase starts without a
// hook. The teardown test does not filter on superseded: an older try that is still open holds the
// teardown back too. It asks only for finished, not passed, so the teardown also follows failures.
// The text expects the case row under the alias c.
const std::string_view SUITE_PHASE_TURN_SQL =
    "(c.phase = 'setup' "
    "OR (c.phase = 'case' AND NOT EXISTS (SELECT 1 FROM suite_run_case s "
    "WHERE s.tenant_id = c.tenant_id AND s.run_id = c.run_id AND s.phase = 'setup' "
    "AND NOT s.superseded AND (s.state <> 'finished' OR s.result <> 'passed'))) "
    "OR (c.phase = 'teardown' AND NOT EXISTS (SELECT 1 FROM suite_run_case s "
    "WHERE s.tenant_id = c.tenant_id AND s.run_id = c.run_id AND s.phase IN ('setup', 'case') "
    "AND s.state <> 'finished')))";

// Expects the aliases r for the run and c for the case. The exception for cancelling lets the
// cleanup of a cancelled run still be claimed.
const std::string_view SUITE_CASE_OFFERED_SQL =
    "(r.state IN ('queued', 'running') OR (r.state = 'cancelling' AND c.phase = 'teardown'))";

namespace {

// Room is max_parallel less the claimed cases, cancelling ones included: with a limit of 3 and 2
// running, room is 1 and only the row numbered 1 passes. The LEFT JOIN with count(c.id) gives 0
// claimed for a run without cases. At zero room no row passes.
std::string next_cases_sql() {
  // A case's time-out starts at the later of its own queue time and the moment the run last got a
  // slot back, by a finish or a requeue (attempt above 0). Queued at 10:00, slot freed at 10:20,
  // time-out 300 s: due at 10:25, so waiting behind other cases is not held against it. GREATEST
  // skips nulls, so a run with no freed slot uses queued_at. With max_parallel 1 the sort drops
  // queued_at, so a requeued case keeps its place by seq; otherwise it goes behind cases queued
  // earlier.
  return fmt::format(
      "lim AS (SELECT r.id AS run_id, r.max_parallel, r.queue_timeout_s, "
      "r.max_parallel - count(c.id) FILTER (WHERE c.state IN ('dispatched', 'running', "
      "'cancelling')) AS room, "
      "GREATEST(max(c.finished_at), max(c.queued_at) FILTER (WHERE c.attempt > 0)) AS freed "
      "FROM suite_run r LEFT JOIN suite_run_case c ON c.tenant_id = r.tenant_id AND c.run_id = r.id "
      "WHERE r.tenant_id = $1 AND r.max_parallel IS NOT NULL "
      "AND r.state IN ('queued', 'running', 'cancelling') "
      "AND ($2::uuid[] IS NULL OR r.id = ANY($2::uuid[])) "
      "GROUP BY r.id, r.max_parallel, r.queue_timeout_s), "
      "next AS (SELECT q.id, q.run_id, q.eligible, q.due FROM ("
      "SELECT c.id, c.run_id, c.eligible, l.room, "
      "GREATEST(c.queued_at, l.freed) + make_interval(secs => l.queue_timeout_s) AS due, "
      "row_number() OVER (PARTITION BY c.run_id ORDER BY "
      "CASE WHEN l.max_parallel = 1 THEN NULL ELSE c.queued_at END, c.seq, c.id) AS n "
      "FROM lim l JOIN suite_run r ON r.tenant_id = $1 AND r.id = l.run_id "
      "JOIN suite_run_case c ON c.tenant_id = $1 AND c.run_id = l.run_id "
      "WHERE c.state = 'queued' AND {} AND {}) q WHERE q.n <= q.room)",
      SUITE_CASE_OFFERED_SQL, SUITE_PHASE_TURN_SQL);
}

// Returns a reference to a static string because a string_view is taken of it below; a temporary
// would leave that view dangling.
const std::string& next_cases() {
  static const std::string sql = next_cases_sql();
  return sql;
}

// Text for the $2::interval parameters, here "90 seconds".
std::string lease_interval() { return fmt::format("{} seconds", SUITE_CASE_LEASE_SECONDS); }

// Taking a set means a runner eligible for several cases is notified once. Stops at the first
// failure.
StoreResult<void> wake_all(Tx& tx, const std::set<Uuid>& ids) {
  for (const auto& id : ids) {
    if (auto n = notify_suite_waiter(tx, id); !n) return n;
  }
  return {};
}

}  // namespace

const std::string_view SUITE_NEXT_CASES_SQL = next_cases();

// The payload is the id's text alone; it does not say whether the id is a runner's or a run's.
StoreResult<void> notify_suite_waiter(Tx& tx, const Uuid& id) {
  auto r = publish_notification(tx, SUITE_WAKE_CHANNEL, id.to_string());
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

// IS DISTINCT FROM keeps the test true for each row when except is empty; with <> the comparison
// to null would match no row and hide the failures.
StoreResult<bool> has_blocking_suite_failure(Tx& tx, const Uuid& tenant, const Uuid& run_id,
                                             const std::optional<Uuid>& except) {
  return tx.query_value<bool>(
      "SELECT EXISTS (SELECT 1 FROM suite_run_case WHERE tenant_id = $1 AND run_id = $2 "
      "AND NOT superseded AND NOT quarantined AND result IN ('failed', 'error', 'unknown') "
      "AND id IS DISTINCT FROM $3::uuid)",
      tenant, run_id, except);
}

// Unlike the fail-fast test, this one does not exempt quarantined cases. That agrees with the
// phase rule, which wants each current setup case passed, quarantined or not.
StoreResult<bool> has_failed_suite_setup(Tx& tx, const Uuid& tenant, const Uuid& run_id) {
  return tx.query_value<bool>(
      "SELECT EXISTS (SELECT 1 FROM suite_run_case WHERE tenant_id = $1 AND run_id = $2 "
      "AND phase = 'setup' AND NOT superseded AND state = 'finished' "
      "AND result IN ('failed', 'error', 'unknown'))",
      tenant, run_id);
}

// A requeue leaves attempt as it is, so a case that was dispatched once and went back to the queue
// still counts as claimed.
StoreResult<bool> has_claimed_suite_cases(Tx& tx, const Uuid& tenant, const Uuid& run_id) {
  return tx.query_value<bool>(
      "SELECT EXISTS (SELECT 1 FROM suite_run_case WHERE tenant_id = $1 AND run_id = $2 "
      "AND phase IN ('setup', 'case') AND attempt > 0)",
      tenant, run_id);
}

// The rows are picked in a subselect because UPDATE has no SKIP LOCKED of its own. A skipped case
// that turns out to be still queued is met again by the next settle of the run.
StoreResult<std::int64_t> cancel_queued_suite_cases(Tx& tx, const Uuid& tenant, const Uuid& run_id,
                                                    const std::vector<SuiteCasePhase>& phases,
                                                    std::string_view message) {
  // A case a runner is claiming right now is left to the claim.
  return tx.execute(
      "UPDATE suite_run_case c SET state = 'finished', result = 'cancelled', message = $4, "
      "finished_at = now() FROM (SELECT id FROM suite_run_case WHERE tenant_id = $1 "
      "AND run_id = $2 AND phase = ANY($3) AND state = 'queued' FOR UPDATE SKIP LOCKED) p "
      "WHERE c.tenant_id = $1 AND c.id = p.id AND c.state = 'queued'",
      tenant, run_id, phases, message);
}

// The test queued_at < s.t makes each release happen once: with setup ended at 10:05, a case
// queued at 10:00 moves to 10:05, and a second call finds 10:05 < 10:05 false and returns nothing,
// so its runners are not woken again. A case requeued after that end keeps its later time. A run
// without setup cases has s.n = 0 and its cases keep their own queue time.
StoreResult<std::vector<std::vector<Uuid>>> release_suite_run_phases(Tx& tx, const Uuid& tenant,
                                                                     const Uuid& run_id) {
  std::vector<std::vector<Uuid>> released;
  auto collect = [&](StoreResult<Rows> rows) -> StoreResult<void> {
    if (!rows) return store_fail(std::move(rows.error()));
    for (const Row& row : *rows) {
      auto eligible = row.get<std::vector<Uuid>>(0);
      if (!eligible) return store_fail(std::move(eligible.error()));
      released.push_back(std::move(*eligible));
    }
    return {};
  };
  // The case phase counts its queue time from the end of the setup hook.
  if (auto r = collect(tx.query(
          "WITH s AS (SELECT count(*) AS n, "
          "bool_and(state = 'finished' AND result = 'passed') AS ok, max(finished_at) AS t "
          "FROM suite_run_case WHERE tenant_id = $1 AND run_id = $2 AND phase = 'setup' "
          "AND NOT superseded) "
          "UPDATE suite_run_case c SET queued_at = s.t FROM s "
          "WHERE c.tenant_id = $1 AND c.run_id = $2 AND c.phase = 'case' AND c.state = 'queued' "
          "AND s.n > 0 AND s.ok AND c.queued_at < s.t RETURNING c.eligible",
          tenant, run_id));
      !r)
    return store_fail(std::move(r.error()));
  // The teardown counts from the end of the last setup or case case.
  if (auto r = collect(tx.query(
          "WITH s AS (SELECT count(*) FILTER (WHERE state <> 'finished') AS open, "
          "max(finished_at) AS t FROM suite_run_case WHERE tenant_id = $1 AND run_id = $2 "
          "AND phase IN ('setup', 'case')) "
          "UPDATE suite_run_case c SET queued_at = s.t FROM s "
          "WHERE c.tenant_id = $1 AND c.run_id = $2 AND c.phase = 'teardown' "
          "AND c.state = 'queued' AND s.open = 0 AND s.t IS NOT NULL AND c.queued_at < s.t "
          "RETURNING c.eligible",
          tenant, run_id));
      !r)
    return store_fail(std::move(r.error()));
  return released;
}

// The result goes by precedence: error or unknown, then failed, then cancelled, then passed.
// Quarantined failures are counted but do not decide: three passed and one quarantined failed
// gives failed = 1 and the result passed. The aggregate yields a row even for a run with no
// current case, which then has open = 0 and finishes as passed.
StoreResult<bool> roll_up_suite_run(Tx& tx, const Uuid& tenant, const Uuid& run_id) {
  auto row = tx.query_opt(
      "WITH c AS (SELECT "
      "count(*) FILTER (WHERE result = 'passed') AS passed, "
      "count(*) FILTER (WHERE result = 'failed') AS failed, "
      "count(*) FILTER (WHERE result = 'error') AS error, "
      "count(*) FILTER (WHERE result = 'cancelled') AS cancelled, "
      "count(*) FILTER (WHERE result = 'unknown') AS unknown, "
      "count(*) FILTER (WHERE result = 'passed' AND \"try\" > 1) AS flaky, "
      "count(*) FILTER (WHERE quarantined AND state = 'finished') AS quarantined, "
      "count(*) FILTER (WHERE state <> 'finished') AS open, "
      "coalesce(bool_or(NOT quarantined AND result IN ('error', 'unknown')), false) AS has_error, "
      "coalesce(bool_or(NOT quarantined AND result = 'failed'), false) AS has_failed, "
      "coalesce(bool_or(result = 'cancelled'), false) AS has_cancelled "
      "FROM suite_run_case WHERE tenant_id = $1 AND run_id = $2 AND NOT superseded) "
      "UPDATE suite_run r SET passed = c.passed, failed = c.failed, error = c.error, "
      "cancelled = c.cancelled, unknown = c.unknown, flaky = c.flaky, "
      "quarantined = c.quarantined, "
      "state = CASE WHEN c.open = 0 THEN 'finished' ELSE r.state END, "
      "finished_at = CASE WHEN c.open = 0 THEN now() END, "
      "result = CASE WHEN c.open > 0 THEN NULL WHEN c.has_error THEN 'error' "
      "WHEN c.has_failed THEN 'failed' WHEN c.has_cancelled THEN 'cancelled' "
      "ELSE 'passed' END::suite_result "
      "FROM c WHERE r.tenant_id = $1 AND r.id = $2 AND r.state <> 'finished' "
      "RETURNING r.state = 'finished' AS finished",
      tenant, run_id);
  if (!row) return store_fail(std::move(row.error()));
  // No row means the run does not exist or had already finished, so only the call that makes the
  // transition returns true.
  if (!*row) return false;
  auto finished = (*row)->get<bool>(0);
  if (!finished) return store_fail(std::move(finished.error()));
  return *finished;
}

// The row lock makes concurrent settles of one run take turns, so each decides on the state the
// previous one committed. The order below matters: cancelled cases must be finished before the
// release can see an ended phase and before the roll-up can see no open case.
StoreResult<bool> settle_suite_run(Tx& tx, const Uuid& tenant, const Uuid& run_id) {
  auto run = tx.query_opt(
      "SELECT state::text AS state, fail_fast FROM suite_run WHERE tenant_id = $1 AND id = $2 "
      "FOR UPDATE",
      tenant, run_id);
  if (!run) return store_fail(std::move(run.error()));
  if (!*run) return false;
  RowReader rr(**run);
  const auto state = rr.get<SuiteRunState>("state");
  const auto fail_fast = rr.get<bool>("fail_fast");
  if (auto s = rr.status(); !s) return store_fail(s.error());
  if (state == SuiteRunState::finished) return false;

  auto setup_failed = has_failed_suite_setup(tx, tenant, run_id);
  if (!setup_failed) return store_fail(std::move(setup_failed.error()));
  // While a failed setup case is current, the phase rule never lets the case phase start. Left
  // queued, those cases would keep the run open and block its teardown.
  if (*setup_failed) {
    if (auto c = cancel_queued_suite_cases(tx, tenant, run_id, {SuiteCasePhase::case_},
                                           SUITE_MSG_SETUP_FAILED);
        !c)
      return store_fail(std::move(c.error()));
  }

  if (state != SuiteRunState::cancelling) {
    if (fail_fast) {
      auto blocking = has_blocking_suite_failure(tx, tenant, run_id, std::nullopt);
      if (!blocking) return store_fail(std::move(blocking.error()));
      // Running cases are left to finish.
      if (*blocking) {
        // Setup and teardown are not in the list, so the teardown still runs after a fail-fast.
        if (auto c = cancel_queued_suite_cases(tx, tenant, run_id, {SuiteCasePhase::case_},
                                               SUITE_MSG_FAIL_FAST);
            !c)
          return store_fail(std::move(c.error()));
      }
    }
  } else {
    // If nothing was ever claimed there is nothing to tear down, so the teardown is cancelled as
    // well and the run can finish within this call.
    auto claimed = has_claimed_suite_cases(tx, tenant, run_id);
    if (!claimed) return store_fail(std::move(claimed.error()));
    // A run in which something was claimed keeps its teardown.
    const std::vector<SuiteCasePhase> phases =
        *claimed ? std::vector<SuiteCasePhase>{SuiteCasePhase::setup, SuiteCasePhase::case_}
                 : std::vector<SuiteCasePhase>{SuiteCasePhase::setup, SuiteCasePhase::case_,
                                               SuiteCasePhase::teardown};
    if (auto c = cancel_queued_suite_cases(tx, tenant, run_id, phases, SUITE_MSG_CANCELLED); !c)
      return store_fail(std::move(c.error()));
    // Claimed cases only move to cancelling and stay open until they are finished elsewhere or
    // their lease runs out. Cases already cancelling do not match, so a repeated settle does not
    // wake their runners again.
    auto stopped = tx.query(
        "UPDATE suite_run_case c SET state = 'cancelling' FROM (SELECT id FROM suite_run_case "
        "WHERE tenant_id = $1 AND run_id = $2 AND phase IN ('setup', 'case') "
        "AND state IN ('dispatched', 'running') FOR UPDATE SKIP LOCKED) p "
        "WHERE c.tenant_id = $1 AND c.id = p.id AND c.state IN ('dispatched', 'running') "
        "RETURNING c.agent_instance_id",
        tenant, run_id);
    if (!stopped) return store_fail(std::move(stopped.error()));
    std::set<Uuid> holders;
    for (const Row& row : *stopped) {
      auto id = row.get<std::optional<Uuid>>(0);
      if (!id) return store_fail(std::move(id.error()));
      // A claimed row may carry no agent id; then there is no one to wake.
      if (*id) holders.insert(**id);
    }
    if (auto w = wake_all(tx, holders); !w) return store_fail(std::move(w.error()));
  }

  // Runs after the cancellations because they set finished_at to now(): a teardown whose last open
  // case was just cancelled is released in the same call.
  auto released = release_suite_run_phases(tx, tenant, run_id);
  if (!released) return store_fail(std::move(released.error()));
  std::set<Uuid> wake;
  for (const auto& eligible : *released) wake.insert(eligible.begin(), eligible.end());
  if (auto w = wake_all(tx, wake); !w) return store_fail(std::move(w.error()));

  auto finished = roll_up_suite_run(tx, tenant, run_id);
  if (!finished) return store_fail(std::move(finished.error()));
  if (*finished) {
    if (auto n = notify_suite_waiter(tx, run_id); !n) return store_fail(std::move(n.error()));
  }
  return *finished;
}

// Only cases within the run's room count, so runners are not woken for cases that no free slot
// could take.
StoreResult<void> notify_next_suite_runners(Tx& tx, const Uuid& tenant,
                                            const std::vector<Uuid>& run_ids) {
  auto runners = decode_column<Uuid>(tx.query(
      fmt::format("WITH {} SELECT DISTINCT e FROM next, unnest(next.eligible) AS e ORDER BY e",
                  SUITE_NEXT_CASES_SQL),
      tenant, run_ids));
  if (!runners) return store_fail(std::move(runners.error()));
  for (const auto& id : *runners) {
    if (auto n = notify_suite_waiter(tx, id); !n) return n;
  }
  return {};
}

// A lost running case ends unknown, as it may have had effects, while a stalled dispatch can be
// tried again. With 3 claims allowed, a stall at attempt 1 or 2 requeues and at attempt 3 ends in
// error. The passes cannot overlap: each changes the state that the later ones select on.
StoreResult<SuiteAdvance> advance_suite_run_cases(Tx& tx, const Uuid& tenant,
                                                  std::uint32_t test_api_version) {
  const std::string lease = lease_interval();
  // Collects run ids with repeats, one per changed case, until the sort below.
  std::vector<Uuid> changed;
  auto add_runs = [&](StoreResult<std::vector<Uuid>> ids) -> StoreResult<void> {
    if (!ids) return store_fail(std::move(ids.error()));
    changed.insert(changed.end(), ids->begin(), ids->end());
    return {};
  };

  // Claimed cases whose runner went silent.
  if (auto r = add_runs(decode_column<Uuid>(tx.query(
          "UPDATE suite_run_case SET state = 'finished', finished_at = now(), "
          "result = CASE WHEN state = 'running' THEN 'unknown' ELSE 'cancelled' END::suite_result, "
          "message = CASE WHEN state = 'running' THEN $3 ELSE $4 END "
          "WHERE tenant_id = $1 AND state IN ('running', 'cancelling') "
          "AND last_seen_at < now() - $2::interval RETURNING run_id",
          tenant, lease, SUITE_MSG_RUNNER_LOST, SUITE_MSG_CANCELLED_RUNNER_LOST)));
      !r)
    return store_fail(std::move(r.error()));
  // Dispatches that never started, the last claim spent.
  if (auto r = add_runs(decode_column<Uuid>(tx.query(
          "UPDATE suite_run_case SET state = 'finished', finished_at = now(), result = 'error', "
          "message = $4 WHERE tenant_id = $1 AND state = 'dispatched' "
          "AND last_seen_at < now() - $2::interval AND attempt >= $3 RETURNING run_id",
          tenant, lease, SUITE_CASE_MAX_CLAIMS, SUITE_MSG_DISPATCH_FAILED)));
      !r)
    return store_fail(std::move(r.error()));
  // The other stalled dispatches go back to the queue.
  auto requeued = tx.query(
      "UPDATE suite_run_case SET state = 'queued', agent_instance_id = NULL, claimed_at = NULL, "
      "last_seen_at = NULL, runner_note = NULL, queued_at = now() "
      "WHERE tenant_id = $1 AND state = 'dispatched' AND last_seen_at < now() - $2::interval "
      "AND attempt < $3 RETURNING run_id, eligible",
      tenant, lease, SUITE_CASE_MAX_CLAIMS);
  if (!requeued) return store_fail(std::move(requeued.error()));
  std::set<Uuid> wake;
  for (const Row& row : *requeued) {
    auto run = row.get<Uuid>(0);
    auto eligible = row.get<std::vector<Uuid>>(1);
    if (!run) return store_fail(std::move(run.error()));
    if (!eligible) return store_fail(std::move(eligible.error()));
    changed.push_back(*run);
    wake.insert(eligible->begin(), eligible->end());
  }
  if (auto w = wake_all(tx, wake); !w) return store_fail(std::move(w.error()));

  // Cases nobody claimed in time.
  auto due = decode_column<Uuid>(tx.query(
      fmt::format("WITH {next} "
                  "SELECT id FROM (SELECT c.id, 0 AS part FROM suite_run_case c "
                  "JOIN suite_run r ON r.tenant_id = c.tenant_id AND r.id = c.run_id "
                  "WHERE c.tenant_id = $1 AND c.state = 'queued' AND r.max_parallel IS NULL "
                  "AND {offered} AND {turn} "
                  "AND c.queued_at < now() - make_interval(secs => r.queue_timeout_s) "
                  "UNION ALL SELECT id, 1 AS part FROM next WHERE due < now()) t "
                  "ORDER BY part, id",
                  fmt::arg("next", SUITE_NEXT_CASES_SQL),
                  fmt::arg("offered", SUITE_CASE_OFFERED_SQL),
                  fmt::arg("turn", SUITE_PHASE_TURN_SQL)),
      tenant, std::optional<std::vector<Uuid>>()));
  // The list joins two clocks: runs without max_parallel count from queued_at, the others use the
  // due time that allows for a busy run. The null array selects all of the tenant's runs. A case
  // requeued above is not due yet, since now() is fixed for the whole transaction and is its new
  // queue time.
  if (!due) return store_fail(std::move(due.error()));
  if (auto r = add_runs(expire_unclaimed_suite_cases(tx, tenant, *due, test_api_version)); !r)
    return store_fail(std::move(r.error()));

  // std::unique drops only adjacent repeats, so the sort must come first: B, A, B becomes A, B, B
  // and then A, B.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());

  SuiteAdvance out;
  // Takes every open run, not just the changed ones, since a cancellation or a case skipped as
  // locked may be waiting without any change in this pass. The fixed id order makes concurrent
  // passes lock the runs in the same order, so they do not deadlock on them.
  auto open = decode_column<Uuid>(tx.query(
      "SELECT id FROM suite_run WHERE tenant_id = $1 AND state <> 'finished' ORDER BY id", tenant));
  if (!open) return store_fail(std::move(open.error()));
  for (const auto& run : *open) {
    auto finished = settle_suite_run(tx, tenant, run);
    if (!finished) return store_fail(std::move(finished.error()));
    if (*finished) out.finished_runs.push_back(run);
  }
  // Comes after settling, which may cancel queued cases or finish runs; earlier, the queue heads
  // could name cases that are about to go.
  if (!changed.empty()) {
    if (auto n = notify_next_suite_runners(tx, tenant, changed); !n)
      return store_fail(std::move(n.error()));
  }
  out.changed_runs = std::move(changed);
  return out;
}

}  // namespace td::store
