/*
 * Builds and runs the SQL by which a runner renews the cases it holds, learns which of them to
 * stop, claims queued ones and merges its check-in facts. A claim narrows in steps: runs that
 * offer the runner a case, row locks on the runs that need one, the room left under each limit,
 * then case rows that are locked, picked in memory and dispatched by one update. Later steps rely
 * on locks taken earlier, so their order matters. Renewing and cancelling match a report on case,
 * runner and attempt, so a report about an earlier attempt renews nothing and is listed to be
 * stopped.
 */
#include "td-store/runner_cases.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"
#include "td-store/suite_dispatch.hpp"

namespace td::store {

namespace {

// The reports as columns, which unnest zips back into rows: index i of each vector belongs to the
// same report, so the four must stay equally long.
struct HeldArrays {
  std::vector<Uuid> ids;
  std::vector<std::int32_t> attempts;
  std::vector<std::int16_t> started;
  std::vector<std::optional<std::string>> notes;
};

HeldArrays held_arrays(const std::vector<HeldCaseReport>& held) {
  HeldArrays out;
  for (const auto& h : held) {
    out.ids.push_back(h.case_id);
    out.attempts.push_back(h.attempt);
    out.started.push_back(h.started ? 1 : 0);
    out.notes.push_back(h.note);
  }
  return out;
}

// `old` keeps the state each matching case had, because RETURNING in `upd` sees only the new one.
// A started report on a dispatched case yields its id; the same report on a running case yields
// nothing. A cancelling case gets a new last_seen_at but keeps its state, and coalesce keeps the
// first started_at through later renewals.
const std::string& renew_sql() {
  // The rows are locked before they are read, so the state that decides a
  // first start is the one the update replaces.
  static const std::string sql =
      "WITH h AS (SELECT * FROM unnest($3::uuid[], $4::int4[], $5::int2[], $6::text[]) "
      "AS h(id, attempt, started, note)), "
      "old AS (SELECT c.id, c.state FROM suite_run_case c JOIN h ON h.id = c.id "
      "AND h.attempt = c.attempt WHERE c.tenant_id = $1 AND c.agent_instance_id = $2 "
      "AND c.state IN ('dispatched', 'running', 'cancelling') FOR UPDATE OF c), "
      "upd AS (UPDATE suite_run_case c SET last_seen_at = now(), "
      "state = CASE WHEN h.started <> 0 AND c.state = 'dispatched' THEN 'running' "
      "ELSE c.state END, "
      "started_at = CASE WHEN h.started <> 0 THEN coalesce(c.started_at, now()) "
      "ELSE c.started_at END, "
      "runner_note = h.note "
      "FROM h, old WHERE c.tenant_id = $1 AND c.id = h.id AND old.id = c.id "
      "AND c.agent_instance_id = $2 AND c.attempt = h.attempt "
      "AND c.state IN ('dispatched', 'running', 'cancelling') "
      "RETURNING c.id, (h.started <> 0 AND old.state = 'dispatched') AS first_start) "
      "SELECT id FROM upd WHERE first_start ORDER BY id";
  return sql;
}

// A run needs its lock when it has a limit to count against or is still queued and has to be
// started. A running run without a limit needs neither, so claims on it do not wait for each
// other.
std::string candidate_runs_sql() {
  return fmt::format(
      "SELECT DISTINCT r.id, (r.max_parallel IS NOT NULL OR r.state = 'queued') AS needs_lock "
      "FROM suite_run_case c JOIN suite_run r ON r.tenant_id = c.tenant_id AND r.id = c.run_id "
      "WHERE c.tenant_id = $1 AND c.state = 'queued' AND $2 = ANY(c.eligible) AND {} AND {}",
      SUITE_PHASE_TURN_SQL, SUITE_CASE_OFFERED_SQL);
}

// DISTINCT ON keeps the first row per run in the ORDER BY: the lowest seq, then the lowest id.
// Eligibility is not asked here, so a next case meant for another runner holds the run back
// instead of being passed over.
std::string serial_next_sql() {
  return fmt::format(
      "SELECT DISTINCT ON (c.run_id) c.id FROM suite_run_case c "
      "WHERE c.tenant_id = $1 AND c.run_id = ANY($2) AND c.state = 'queued' AND {} "
      "ORDER BY c.run_id, c.seq, c.id",
      SUITE_PHASE_TURN_SQL);
}

// $3 is the claimable runs, $4 the serial ones among them and $5 the next case of each; a case of
// a serial run passes only when it is in $5. SKIP LOCKED passes over rows another claim holds
// instead of waiting. The returned rows stay locked until the transaction ends, also those that
// are not picked.
std::string candidate_cases_sql() {
  return fmt::format(
      "SELECT c.id, c.run_id, c.desktop FROM suite_run_case c "
      "JOIN suite_run r ON r.tenant_id = c.tenant_id AND r.id = c.run_id "
      "WHERE c.tenant_id = $1 AND c.state = 'queued' AND $2 = ANY(c.eligible) "
      "AND c.run_id = ANY($3) AND {} AND {} "
      "AND (NOT (c.run_id = ANY($4)) OR c.id = ANY($5)) "
      "AND (c.desktop_trust IS NULL OR c.desktop_trust <> $6) "
      "ORDER BY c.queued_at, c.seq, c.id LIMIT {} FOR UPDATE OF c SKIP LOCKED",
      SUITE_CASE_OFFERED_SQL, SUITE_PHASE_TURN_SQL, CASE_CLAIM_CANDIDATES);
}

// Raising the attempt is what makes reports about an earlier holding stop matching: a case at
// attempt 1 that is claimed again becomes 2, and a report naming 1 no longer renews it. The start
// time and note of the earlier attempt are cleared with it.
std::string dispatch_sql() {
  return "UPDATE suite_run_case SET state = 'dispatched', agent_instance_id = $2, "
         "attempt = attempt + 1, claimed_at = now(), last_seen_at = now(), started_at = NULL, "
         "runner_note = NULL WHERE tenant_id = $1 AND id = ANY($3) AND state = 'queued' "
         "RETURNING " +
         select_list<SuiteRunCaseRecord>();
}

}  // namespace

// The result holds first starts only, so an empty one does not mean that nothing was renewed.
StoreResult<std::vector<Uuid>> renew_held_cases(Tx& tx, const Uuid& tenant, const Uuid& runner,
                                                const std::vector<HeldCaseReport>& held) {
  std::vector<Uuid> started;
  if (held.empty()) return started;
  const auto a = held_arrays(held);
  auto rows = tx.query(renew_sql(), tenant, runner, a.ids, a.attempts, a.started, a.notes);
  if (!rows) return store_fail(std::move(rows.error()));
  for (const auto& row : *rows) {
    RowReader r(row);
    auto id = r.get<Uuid>("id");
    // The reader keeps a failed read in its status, so the status is checked before the id is
    // used.
    if (auto st = r.status(); !st) return store_fail(st.error());
    started.push_back(id);
  }
  return started;
}

// 'cancelling' is left out of the accepted states, so a case that renew_held_cases still renews is
// listed here as one to stop. An id reported under attempts 1 and 2 while 2 is current is listed
// too, once, because the report for attempt 1 matches no row.
StoreResult<std::vector<Uuid>> select_cases_to_cancel(Tx& tx, const Uuid& tenant,
                                                      const Uuid& runner,
                                                      const std::vector<HeldCaseReport>& held) {
  std::vector<Uuid> cancel;
  if (held.empty()) return cancel;
  const auto a = held_arrays(held);
  auto rows = tx.query(
      "SELECT DISTINCT h.id FROM unnest($3::uuid[], $4::int4[]) AS h(id, attempt) "
      "WHERE NOT EXISTS (SELECT 1 FROM suite_run_case c WHERE c.tenant_id = $1 AND c.id = h.id "
      "AND c.agent_instance_id = $2 AND c.attempt = h.attempt "
      "AND c.state IN ('dispatched', 'running')) ORDER BY h.id",
      tenant, runner, a.ids, a.attempts);
  if (!rows) return store_fail(std::move(rows.error()));
  for (const auto& row : *rows) {
    RowReader r(row);
    auto id = r.get<Uuid>("id");
    if (auto st = r.status(); !st) return store_fail(st.error());
    cancel.push_back(id);
  }
  return cancel;
}

// Returning `none` is a success without cases; errors go through store_fail. Run rows are locked
// before case rows, and both locks last until the caller's transaction ends.
StoreResult<std::vector<SuiteRunCaseRecord>> claim_runner_cases(Tx& tx, const Uuid& tenant,
                                                                const Uuid& runner,
                                                                const CaseClaim& claim) {
  std::vector<SuiteRunCaseRecord> none;
  if (claim.browser == 0 && !claim.desktop) return none;

  static const std::string runs_sql = candidate_runs_sql();
  auto runs = tx.query(runs_sql, tenant, runner);
  if (!runs) return store_fail(std::move(runs.error()));
  std::set<Uuid> open_runs, lock_runs;
  for (const auto& row : *runs) {
    RowReader r(row);
    auto id = r.get<Uuid>("id");
    auto needs_lock = r.get<bool>("needs_lock");
    if (auto st = r.status(); !st) return store_fail(st.error());
    (needs_lock ? lock_runs : open_runs).insert(id);
  }
  if (open_runs.empty() && lock_runs.empty()) return none;

  // Limited and not yet started runs serialise concurrent claims, always
  // locked in the same order.
  std::map<Uuid, std::optional<std::int32_t>> locked;
  if (!lock_runs.empty()) {
    const std::vector<Uuid> ids(lock_runs.begin(), lock_runs.end());
    // The limit is read again under the lock. A run whose state has left this list is missing from
    // `locked`, and so from `claimable`.
    auto rows = tx.query(
        "SELECT id, max_parallel FROM suite_run WHERE tenant_id = $1 AND id = ANY($2) "
        "AND state IN ('queued', 'running', 'cancelling') ORDER BY id FOR UPDATE",
        tenant, ids);
    if (!rows) return store_fail(std::move(rows.error()));
    for (const auto& row : *rows) {
      RowReader r(row);
      auto id = r.get<Uuid>("id");
      auto max_parallel = r.get<std::optional<std::int32_t>>("max_parallel");
      if (auto st = r.status(); !st) return store_fail(st.error());
      locked.emplace(id, max_parallel);
    }
  }
  // Holds limited runs only: a run without an entry has no limit. Later lookups use find for that
  // reason, since operator[] would insert a zero and make an unlimited run look full.
  std::map<Uuid, std::int64_t> room;
  std::vector<Uuid> limited;
  for (const auto& [id, max_parallel] : locked)
    if (max_parallel) {
      limited.push_back(id);
      room[id] = *max_parallel;
    }
  if (!limited.empty()) {
    // Counted after the run locks are held, so that two claims cannot both take the same free
    // slot. A cancelling case still fills its slot.
    auto rows = tx.query(
        "SELECT run_id, count(*) AS busy FROM suite_run_case WHERE tenant_id = $1 "
        "AND run_id = ANY($2) AND state IN ('dispatched', 'running', 'cancelling') "
        "GROUP BY run_id",
        tenant, limited);
    if (!rows) return store_fail(std::move(rows.error()));
    for (const auto& row : *rows) {
      RowReader r(row);
      auto id = r.get<Uuid>("run_id");
      auto busy = r.get<std::int64_t>("busy");
      if (auto st = r.status(); !st) return store_fail(st.error());
      room[id] -= busy;
    }
    // With a limit of 2 and 3 cases busy the difference is -1, which becomes 0: no room.
    for (auto& [id, left] : room) left = std::max<std::int64_t>(0, left);
  }

  std::vector<Uuid> claimable(open_runs.begin(), open_runs.end());
  std::vector<Uuid> serial;
  for (const auto& [id, max_parallel] : locked) {
    auto it = room.find(id);
    // Full runs are dropped before the candidate query, so their cases do not use up its LIMIT.
    if (it != room.end() && it->second <= 0) continue;
    claimable.push_back(id);
    // An absent limit compares unequal to 1, so unlimited runs are never treated as serial.
    if (max_parallel == 1) serial.push_back(id);
  }
  if (claimable.empty()) return none;

  std::vector<Uuid> serial_next;
  if (!serial.empty()) {
    static const std::string sql = serial_next_sql();
    auto rows = tx.query(sql, tenant, serial);
    if (!rows) return store_fail(std::move(rows.error()));
    for (const auto& row : *rows) {
      RowReader r(row);
      auto id = r.get<Uuid>("id");
      if (auto st = r.status(); !st) return store_fail(st.error());
      serial_next.push_back(id);
    }
  }

  static const std::string cases_sql = candidate_cases_sql();
  auto candidates = tx.query(cases_sql, tenant, runner, claimable, serial, serial_next,
                             std::string(core::enum_text(claim.trust)));
  if (!candidates) return store_fail(std::move(candidates.error()));
  std::uint32_t browser = claim.browser;
  bool desktop = claim.desktop;
  std::vector<Uuid> picked;
  // Candidates come oldest first, and one that does not fit is skipped rather than ending the
  // loop. With room for one browser case and no desktop, the rows desktop, browser, browser yield
  // the second.
  for (const auto& row : *candidates) {
    RowReader r(row);
    auto id = r.get<Uuid>("id");
    auto run_id = r.get<Uuid>("run_id");
    auto is_desktop = r.get<bool>("desktop");
    if (auto st = r.status(); !st) return store_fail(st.error());
    auto left = room.find(run_id);
    // Checked again for each row because earlier picks use up room: a run with room for 1 and two
    // candidates gets one.
    if (left != room.end() && left->second <= 0) continue;
    if (is_desktop) {
      if (!desktop) continue;
      desktop = false;
    } else {
      if (browser == 0) continue;
      --browser;
    }
    // Taken only after the capacity checks, so a skipped case costs its run no room.
    if (left != room.end()) --left->second;
    picked.push_back(id);
  }
  if (picked.empty()) return none;

  static const std::string dispatch = dispatch_sql();
  auto dispatched = decode_rows<SuiteRunCaseRecord>(tx.query(dispatch, tenant, runner, picked));
  if (!dispatched) return store_fail(std::move(dispatched.error()));
  std::vector<Uuid> run_ids;
  for (const auto& c : *dispatched) run_ids.push_back(c.run_id);
  // A run may appear several times in `run_ids`, which ANY tolerates. The state condition leaves
  // runs alone that are already running or being cancelled.
  auto started = tx.execute(
      "UPDATE suite_run SET state = 'running', started_at = coalesce(started_at, now()) "
      "WHERE tenant_id = $1 AND id = ANY($2) AND state = 'queued'",
      tenant, run_ids);
  if (!started) return store_fail(std::move(started.error()));
  return std::move(*dispatched);
}

// The jsonb || operator merges top-level keys and the right side wins. `members` must therefore
// not carry the mark keys, since a false there would replace a stored true.
StoreResult<RunnerFactsMerged> merge_runner_checkin_facts(Tx& tx, const Uuid& tenant,
                                                          const Uuid& runner,
                                                          const RunnerFactsMerge& merge) {
  // The new facts are computed from the row the update replaces, so two
  // overlapping check-ins each keep the marks the other set.
  static const std::string next =
      "(coalesce(facts, '{}'::jsonb) || $3::jsonb "
      "|| CASE WHEN $4 AND coalesce(facts -> 'admin_desktop', 'false'::jsonb) <> 'true'::jsonb "
      "THEN jsonb_build_object('admin_desktop', true, 'admin_desktop_since', $6::text) "
      "ELSE '{}'::jsonb END "
      "|| CASE WHEN $5 AND coalesce(facts -> 'untrusted_desktop', 'false'::jsonb) <> "
      "'true'::jsonb THEN jsonb_build_object('untrusted_desktop', true, "
      "'untrusted_desktop_since', $6::text) ELSE '{}'::jsonb END)";
  // The same expression is the new value and the change test, so equal facts update no row.
  // RETURNING reads the new facts: a mark counts as set by this call when its stored time equals
  // $6, which is why `since` has to differ between check-ins.
  static const std::string sql =
      "UPDATE agent_instance SET facts = " + next +
      " WHERE tenant_id = $1 AND id = $2 AND facts IS DISTINCT FROM " + next +
      " RETURNING coalesce(facts ->> 'admin_desktop_since' = $6::text, false) AS admin_marked, "
      "coalesce(facts ->> 'untrusted_desktop_since' = $6::text, false) AS untrusted_marked";
  auto rows = tx.query(sql, tenant, runner, boost::json::value(merge.members), merge.admin_desktop,
                       merge.untrusted_desktop, merge.since);
  if (!rows) return store_fail(std::move(rows.error()));
  // Both flags stay false when no row comes back, be it that the facts are unchanged or that no
  // such runner exists.
  RunnerFactsMerged out;
  for (const auto& row : *rows) {
    RowReader r(row);
    out.admin_marked = r.get<bool>("admin_marked");
    out.untrusted_marked = r.get<bool>("untrusted_marked");
    if (auto st = r.status(); !st) return store_fail(st.error());
  }
  return out;
}

}  // namespace td::store
