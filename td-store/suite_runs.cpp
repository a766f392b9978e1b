/*
 * Stores suite runs and moves their cases through results, retries and cancelling, all inside the
 * caller's transaction. Creating a run writes its row and cases, then wakes the runners of the
 * first phase. A posted result closes its case, may queue a retry, settles the run and wakes
 * whoever is next, in that order. Cancelling ends queued cases, marks claimed ones as cancelling
 * for their runners to stop, and settles the run as well. The remaining functions are
 * tenant-scoped reads for lists and documents, plus the schedule state.
 */
#include "td-store/suite_runs.hpp"

#include <algorithm>
#include <set>

#include "td-spec/objects/suite.hpp"
#include "td-store/json_text.hpp"
#include "td-store/paging.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"
#include "td-store/suite_dispatch.hpp"

namespace td::store {

namespace {

// The set gives each runner one wake, in id order, however many cases it is listed for. The first
// failed notification ends the loop and is returned.
StoreResult<void> wake_all(Tx& tx, const std::set<Uuid>& runners) {
  for (const auto& id : runners) {
    if (auto n = notify_suite_waiter(tx, id); !n) return n;
  }
  return {};
}

}  // namespace

// The fields are filled by position, so the order here has to follow the declaration of
// SuiteRunCounts. The number of cases comes from the caller; count_suite_run_cases supplies it for
// a batch of runs.
SuiteRunCounts suite_run_counts(const SuiteRunRecord& run, std::uint64_t cases) {
  return SuiteRunCounts{cases,         run.passed,  run.failed, run.error,
                        run.cancelled, run.unknown, run.flaky,  run.quarantined};
}

StoreResult<std::optional<SuiteRunRecord>> select_suite_run(Tx& tx, const Uuid& tenant,
                                                            const Uuid& run_id) {
  return find_tenant_row<SuiteRunRecord>(tx, tenant, run_id);
}

StoreResult<std::optional<SuiteRunCaseRecord>> select_suite_run_case(Tx& tx, const Uuid& tenant,
                                                                     const Uuid& case_id) {
  return find_tenant_row<SuiteRunCaseRecord>(tx, tenant, case_id);
}

// The row stays locked until the transaction ends, so the state read here cannot change before the
// caller acts on it.
StoreResult<std::optional<SuiteRunCaseRecord>> lock_suite_run_case(Tx& tx, const Uuid& tenant,
                                                                   const Uuid& case_id) {
  return query_opt_row<SuiteRunCaseRecord>(
      tx, "FROM suite_run_case WHERE tenant_id = $1 AND id = $2 FOR UPDATE", tenant, case_id);
}

StoreResult<std::optional<SuiteRunRecord>> find_suite_run_by_idempotency_key(Tx& tx,
                                                                             const Uuid& tenant,
                                                                             std::string_view key) {
  // Keys expire here, on lookup, and the release has to come before the search. A request repeated
  // after 23 hours finds the earlier run. After 25 hours the old run loses its key, the search
  // finds nothing, and insert_suite_run can use the key again.
  auto released = tx.execute(
      "UPDATE suite_run SET idempotency_key = NULL WHERE tenant_id = $1 AND idempotency_key = $2 "
      "AND created_at < now() - interval '24 hours'",
      tenant, key);
  if (!released) return store_fail(std::move(released.error()));
  return query_opt_row<SuiteRunRecord>(
      tx, "FROM suite_run WHERE tenant_id = $1 AND idempotency_key = $2", tenant, key);
}

StoreResult<std::optional<SuiteRunRecord>> insert_suite_run(
    Tx& tx, const Uuid& tenant, const NewSuiteRun& run, const std::vector<NewSuiteCase>& cases) {
  // The WHERE after the conflict columns lets PostgreSQL match a partial unique index on keyed
  // runs, so runs without a key do not conflict with one another.
  static const std::string insert_sql =
      "INSERT INTO suite_run (tenant_id, id, suite_name, source, revision_id, "
      "change_set_id, files, ref, requested_by, trigger, idempotency_key, request_hash, "
      "queue_timeout_s, environment, params, retries, max_parallel, fail_fast, evidence, "
      "excluded) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, "
      "$15::json, $16, $17, $18, $19, $20) "
      "ON CONFLICT (tenant_id, idempotency_key) WHERE idempotency_key IS NOT NULL "
      "DO NOTHING RETURNING " +
      select_list<SuiteRunRecord>();
  auto inserted = decode_opt_row<SuiteRunRecord>(tx.query_opt(
      insert_sql, tenant, run.id, run.suite_name, run.source, run.revision_id, run.change_set_id,
      run.files, run.label, run.requested_by, run.trigger, run.idempotency_key, run.request_hash,
      run.queue_timeout_s, run.environment, json_column_text(run.params), run.retries,
      run.max_parallel, run.fail_fast, run.evidence, run.excluded));
  // No row means the idempotency key is already taken. Returning here keeps cases from being added
  // for a run that was not inserted, and the empty result tells the caller so.
  if (!inserted || !*inserted) return inserted;

  auto has_phase = [&](std::string_view p) {
    return std::any_of(cases.begin(), cases.end(), [&](const auto& c) { return c.phase == p; });
  };
  // The earliest phase that has cases: with just case and teardown entries this is "case". Runners
  // of later phases are not woken now, since their cases are not yet in turn. An empty case list
  // yields "teardown" but wakes nobody.
  const std::string_view first_phase =
      has_phase("setup") ? "setup" : (has_phase("case") ? "case" : "teardown");

  std::set<Uuid> wake;
  for (const auto& c : cases) {
    // $1 is the tenant although the column list begins with id, hence the values start with $2.
    auto r = tx.execute(
        "INSERT INTO suite_run_case (id, tenant_id, run_id, test_name, test_path, test_blob, "
        "script_hash, desktop, eligible, params, seq, variant, quarantined, phase, desktop_trust) "
        "VALUES ($2, $1, $3, $4, $5, $6, $7, $8, $9, $10::json, $11, $12, $13, $14, $15)",
        tenant, Uuid::v7(), run.id, c.test_name, c.test_path, c.test_blob, c.script_hash, c.desktop,
        c.eligible, json_column_text(c.params), c.seq, c.variant, c.quarantined, c.phase,
        c.desktop_trust);
    if (!r) return store_fail(std::move(r.error()));
    if (c.phase == first_phase) wake.insert(c.eligible.begin(), c.eligible.end());
  }
  if (auto w = wake_all(tx, wake); !w) return store_fail(std::move(w.error()));
  return inserted;
}

StoreResult<std::vector<SuiteRunRecord>> list_suite_runs(Tx& tx, const Uuid& tenant,
                                                         const SuiteRunListFilter& f) {
  auto after = keyset_after(f.cursor);
  // A NULL or empty filter lets all rows through. The cursor compares created_at and id as a pair,
  // in the same order as the sort, so runs created at the same instant are neither repeated nor
  // dropped between pages.
  return query_rows<SuiteRunRecord>(
      tx,
      "FROM suite_run WHERE tenant_id = $1 "
      "AND ($2::text IS NULL OR suite_name = $2) "
      "AND (cardinality($3::text[]) = 0 OR state::text = ANY($3)) "
      "AND (cardinality($4::text[]) = 0 OR result::text = ANY($4)) "
      "AND ($5::text IS NULL OR ref = $5) "
      "AND ($6::timestamptz IS NULL OR (created_at, id) < ($6, $7::uuid)) "
      "AND ($8::text IS NULL OR coalesce(environment, '') = $8) "
      "ORDER BY created_at DESC, id DESC LIMIT $9",
      tenant, f.suite_name, f.states, f.results, f.label, after.key, after.id, f.environment,
      f.limit);
}

StoreResult<std::vector<std::pair<Uuid, std::uint64_t>>> count_suite_run_cases(
    Tx& tx, const Uuid& tenant, const std::vector<Uuid>& run_ids) {
  // Superseded tries are left out, so a case that failed once and was retried counts as one. A run
  // without cases gets no entry at all, which the caller has to read as zero.
  auto rows = tx.query(
      "SELECT run_id, count(*) FROM suite_run_case WHERE tenant_id = $1 AND run_id = ANY($2) "
      "AND NOT superseded GROUP BY 1",
      tenant, run_ids);
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<std::pair<Uuid, std::uint64_t>> out;
  for (const Row& row : *rows) {
    auto id = row.get<Uuid>(0);
    auto n = row.get<std::int64_t>(1);
    if (!id) return store_fail(std::move(id.error()));
    if (!n) return store_fail(std::move(n.error()));
    out.emplace_back(*id, static_cast<std::uint64_t>(*n));
  }
  return out;
}

StoreResult<std::optional<SuiteRunRecord>> select_previous_suite_run(
    Tx& tx, const Uuid& tenant, std::string_view suite_name,
    const std::optional<std::string>& environment, Timestamp created_at, const Uuid& run_id) {
  // IS NOT DISTINCT FROM lets a run without an environment match others without one, where = would
  // match nothing. Comparing created_at and id as a pair also excludes the run itself.
  return query_opt_row<SuiteRunRecord>(tx,
                                       "FROM suite_run WHERE tenant_id = $1 AND suite_name = $2 "
                                       "AND environment IS NOT DISTINCT FROM $3::text "
                                       "AND state = 'finished' AND (created_at, id) < ($4, $5) "
                                       "ORDER BY created_at DESC, id DESC LIMIT 1",
                                       tenant, suite_name, environment, created_at, run_id);
}

std::string suite_case_label(const SuiteRunCaseRecord& c) {
  return spec::format_suite_case_label(
      c.test_name, c.variant ? std::optional<std::string_view>(*c.variant) : std::nullopt);
}

StoreResult<std::vector<SuiteRunCaseRecord>> list_suite_run_cases(Tx& tx, const Uuid& tenant,
                                                                  const Uuid& run_id) {
  // Phases are listed in the order they run, not alphabetically. NULLS FIRST puts the plain case
  // before its variants, as PostgreSQL would otherwise sort it last, and the tries of one case
  // stay together in order.
  return query_rows<SuiteRunCaseRecord>(
      tx,
      "FROM suite_run_case WHERE tenant_id = $1 AND run_id = $2 "
      "ORDER BY CASE phase WHEN 'setup' THEN 0 WHEN 'case' THEN 1 ELSE 2 END, "
      "test_name, variant NULLS FIRST, \"try\", id",
      tenant, run_id);
}

// ------------------------------------------------------------ results

StoreResult<bool> record_suite_case_result(Tx& tx, const Uuid& tenant,
                                           const SuiteCaseResult& posted) {
  // A case being cancelled ends cancelled, whatever its runner says.
  auto stored = tx.query_opt(
      "UPDATE suite_run_case SET state = 'finished', finished_at = now(), test_run_id = $7, "
      "duration_ms = $8, "
      "result = CASE WHEN state = 'cancelling' THEN 'cancelled' ELSE $5 END::suite_result, "
      "message = CASE WHEN state = 'cancelling' THEN coalesce($6, 'cancelled') ELSE $6 END "
      "WHERE tenant_id = $1 AND id = $2 AND state <> 'finished' "
      "AND ($3::int4 IS NULL OR attempt = $3) AND ($4::uuid IS NULL OR agent_instance_id = $4) "
      "RETURNING run_id, result::text AS result, \"try\" AS try_no",
      tenant, posted.case_id, posted.attempt, posted.runner, posted.result, posted.message,
      posted.test_run_id, posted.duration_ms);
  if (!stored) return store_fail(std::move(stored.error()));
  // No row means the case is missing, already finished, on another attempt or held by another
  // runner; a null attempt or runner skips that check. A late post for attempt 1 of a case now on
  // attempt 2 thus changes nothing, and the run is left untouched.
  if (!*stored) return false;
  RowReader r(**stored);
  const auto run_id = r.get<Uuid>("run_id");
  // The stored result counts from here on, not the posted one. A failure posted for a case being
  // cancelled comes back as cancelled and so gets no retry.
  const auto result = r.get<SuiteResult>("result");
  const auto try_no = r.get<std::int16_t>("try_no");
  if (auto s = r.status(); !s) return store_fail(s.error());

  if (result == SuiteResult::failed) {
    // Locking the run makes failures in the same run take turns. The later one can then see the
    // earlier one's outcome in the fail-fast check, and two retries do not compute the same next
    // seq.
    auto rules = tx.query_opt(
        "SELECT retries, fail_fast, state::text AS state FROM suite_run "
        "WHERE tenant_id = $1 AND id = $2 FOR UPDATE",
        tenant, run_id);
    if (!rules) return store_fail(std::move(rules.error()));
    if (*rules) {
      RowReader rr(**rules);
      const auto retries = rr.get<std::int16_t>("retries");
      const auto fail_fast = rr.get<bool>("fail_fast");
      const auto state = rr.get<SuiteRunState>("state");
      if (auto s = rr.status(); !s) return store_fail(s.error());
      // try_no counts from the first run of the case. With retries at 1, try 1 passes the test (1
      // <= 1) and try 2 does not, so a case runs at most retries + 1 times. A run being cancelled
      // gets no new tries.
      bool retry = try_no <= retries && state != SuiteRunState::cancelling;
      if (retry && fail_fast) {
        // Another case already failed for good: fail-fast ends the queue
        // and this failure stays.
        auto blocking = has_blocking_suite_failure(tx, tenant, run_id, posted.case_id);
        if (!blocking) return store_fail(std::move(blocking.error()));
        retry = !*blocking;
      }
      if (retry) {
        // One statement retires the failed try and copies it into a new row, so neither can happen
        // without the other. State, attempt, runner and times are not copied and start from the
        // column defaults. The new seq is one past the highest in the run: in a run numbered 1 to
        // 6 the retry gets 7 and sorts behind the others by seq.
        auto next = tx.query_opt(
            "WITH old AS (UPDATE suite_run_case SET superseded = true "
            "WHERE tenant_id = $1 AND id = $2 RETURNING *) "
            "INSERT INTO suite_run_case (id, tenant_id, run_id, test_name, test_path, test_blob, "
            "script_hash, desktop, eligible, params, variant, quarantined, phase, desktop_trust, "
            "\"try\", seq) "
            "SELECT $3, o.tenant_id, o.run_id, o.test_name, o.test_path, o.test_blob, "
            "o.script_hash, o.desktop, o.eligible, o.params, o.variant, o.quarantined, o.phase, "
            "o.desktop_trust, o.\"try\" + 1, "
            "(SELECT max(s.seq) + 1 FROM suite_run_case s WHERE s.tenant_id = $1 "
            "AND s.run_id = o.run_id) "
            "FROM old o RETURNING eligible",
            tenant, posted.case_id, Uuid::v7());
        if (!next) return store_fail(std::move(next.error()));
        if (*next) {
          auto eligible = (*next)->get<std::vector<Uuid>>("eligible");
          if (!eligible) return store_fail(std::move(eligible.error()));
          // All eligible runners are woken, including the one that just failed the case, since any
          // of them may take the retry.
          for (const auto& runner : *eligible) {
            if (auto n = notify_suite_waiter(tx, runner); !n)
              return store_fail(std::move(n.error()));
          }
        }
      }
    }
  }

  // Settling comes before the wake because it can release the next phase. In the other order, the
  // runners of a teardown that has just become due would not be found.
  if (auto settled = settle_suite_run(tx, tenant, run_id); !settled)
    return store_fail(std::move(settled.error()));
  if (auto n = notify_next_suite_runners(tx, tenant, {run_id}); !n)
    return store_fail(std::move(n.error()));
  return true;
}

// ------------------------------------------------------------ cancelling

StoreResult<std::vector<Uuid>> cancel_suite_run(Tx& tx, const Uuid& tenant, const Uuid& run_id) {
  // Decides what happens to a queued teardown. If no case was claimed it is cancelled with the
  // rest; otherwise it stays queued, to run once the claimed cases have ended.
  auto started = has_claimed_suite_cases(tx, tenant, run_id);
  if (!started) return store_fail(std::move(started.error()));

  // The claimed cases are locked before any queued one. A runner posting a
  // result holds its case and, settling the run, then moves queued cases
  // on (the release of the case phase): holding those queued cases while
  // waiting for its case would leave each transaction waiting for the other.
  if (auto held = tx.query("SELECT id FROM suite_run_case WHERE tenant_id = $1 AND run_id = $2 "
                           "AND state IN ('dispatched', 'running') ORDER BY id FOR UPDATE",
                           tenant, run_id);
      !held)
    return store_fail(std::move(held.error()));

  // Waits for a concurrent claim: a case claimed meanwhile is seen as
  // dispatched and stopped below.
  const std::vector<SuiteCasePhase> main_phases = {SuiteCasePhase::setup, SuiteCasePhase::case_};
  const std::vector<SuiteCasePhase> all_phases = {SuiteCasePhase::setup, SuiteCasePhase::case_,
                                                  SuiteCasePhase::teardown};
  // Queued cases have no runner to wait for, so they end here at once. Claimed ones are only
  // marked below and end when a result is recorded or their runner is given up.
  if (auto q = discard_count(tx.execute(
          "UPDATE suite_run_case SET state = 'finished', result = 'cancelled', "
          "message = 'cancelled', finished_at = now() "
          "WHERE tenant_id = $1 AND run_id = $2 AND state = 'queued' AND phase = ANY($3)",
          tenant, run_id, *started ? main_phases : all_phases));
      !q)
    return store_fail(std::move(q.error()));

  bool stop_teardown = true;
  if (*started) {
    // Asked after the queued cases have ended, so what is still open is held by a runner. While
    // case a runs and teardown z waits, this is true and z is spared. When z is the one still
    // running, it is false and the cancel stops z itself.
    auto open_main = tx.query_value<bool>(
        "SELECT EXISTS (SELECT 1 FROM suite_run_case WHERE tenant_id = $1 AND run_id = $2 "
        "AND phase IN ('setup', 'case') AND state <> 'finished')",
        tenant, run_id);
    if (!open_main) return store_fail(std::move(open_main.error()));
    stop_teardown = !*open_main;
  }
  // RETURNING gives the holders of just the cases stopped by this call. Cases already cancelling
  // do not match, so repeating the cancel does not wake their runners again.
  auto stopped = tx.query(
      "UPDATE suite_run_case SET state = 'cancelling' WHERE tenant_id = $1 AND run_id = $2 "
      "AND state IN ('dispatched', 'running') AND phase = ANY($3) RETURNING agent_instance_id",
      tenant, run_id, stop_teardown ? all_phases : main_phases);
  if (!stopped) return store_fail(std::move(stopped.error()));
  std::set<Uuid> runners;
  for (const Row& row : *stopped) {
    auto id = row.get<std::optional<Uuid>>(0);
    if (!id) return store_fail(std::move(id.error()));
    if (*id) runners.insert(**id);
  }

  // The state filter keeps a finished run finished and makes a second cancel change nothing here.
  if (auto r =
          discard_count(tx.execute("UPDATE suite_run SET state = 'cancelling' WHERE tenant_id = $1 "
                                   "AND id = $2 AND state IN ('queued', 'running')",
                                   tenant, run_id));
      !r)
    return store_fail(std::move(r.error()));
  // Needed when no runner holds a case: no result will arrive later to settle the run, so it has
  // to be able to finish now.
  if (auto s = settle_suite_run(tx, tenant, run_id); !s) return store_fail(std::move(s.error()));
  if (auto w = wake_all(tx, runners); !w) return store_fail(std::move(w.error()));
  return std::vector<Uuid>(runners.begin(), runners.end());
}

// ------------------------------------------------------------ schedules

StoreResult<std::optional<SuiteScheduleState>> get_suite_schedule_state(
    Tx& tx, const Uuid& tenant, std::string_view suite_name) {
  return query_opt_row<SuiteScheduleState>(
      tx, "FROM suite_schedule_state WHERE tenant_id = $1 AND suite_name = $2", tenant, suite_name);
}

StoreResult<void> insert_suite_schedule_state(Tx& tx, const Uuid& tenant,
                                              std::string_view suite_name, Timestamp slot,
                                              const std::optional<Uuid>& run_id) {
  // Writes arriving out of order cannot move the schedule back. With 10:00 stored, a late write
  // for 09:00 without a run leaves both the time and the last run id as they were; a null run id
  // does not erase the known one.
  return discard_count(tx.execute(
      "INSERT INTO suite_schedule_state (tenant_id, suite_name, last_scheduled_at, last_run_id) "
      "VALUES ($1, $2, $3, $4) ON CONFLICT (tenant_id, suite_name) DO UPDATE SET "
      "last_scheduled_at = GREATEST(suite_schedule_state.last_scheduled_at, "
      "EXCLUDED.last_scheduled_at), "
      "last_run_id = coalesce(EXCLUDED.last_run_id, suite_schedule_state.last_run_id)",
      tenant, suite_name, slot, run_id));
}

// ------------------------------------------------------------ documents

StoreResult<std::vector<TestRun>> select_test_runs_by_ids(Tx& tx, const Uuid& tenant,
                                                          const std::vector<Uuid>& ids) {
  // An empty list needs no query. Rows come back in no fixed order and unknown ids are simply
  // absent, so callers should match by id rather than by position.
  if (ids.empty()) return std::vector<TestRun>{};
  return query_rows<TestRun>(tx, "FROM test_run r WHERE r.tenant_id = $1 AND r.id = ANY($2)",
                             tenant, ids);
}

StoreResult<std::vector<RunEvidenceRow>> select_evidence_of_test_runs(
    Tx& tx, const Uuid& tenant, const std::vector<Uuid>& ids) {
  if (ids.empty()) return std::vector<RunEvidenceRow>{};
  // Sorting by run first keeps the evidence of one test run together, in idx order, so a caller
  // can group it in one pass.
  return query_rows<RunEvidenceRow>(
      tx, "FROM test_evidence WHERE tenant_id = $1 AND run_id = ANY($2) ORDER BY run_id, idx",
      tenant, ids);
}

StoreResult<std::vector<WaitRunner>> select_wait_runners(Tx& tx, const Uuid& tenant,
                                                         const std::vector<Uuid>& agent_ids) {
  if (agent_ids.empty()) return std::vector<WaitRunner>{};
  // The inner join means an agent whose host row is not found yields no entry.
  return query_rows<WaitRunner>(
      tx,
      "FROM agent_instance a JOIN host h ON h.tenant_id = a.tenant_id AND h.id = a.host_id "
      "WHERE a.tenant_id = $1 AND a.id = ANY($2)",
      tenant, agent_ids);
}

StoreResult<std::vector<RunnerHeldCase>> select_runner_held_cases(
    Tx& tx, const Uuid& tenant, const std::vector<Uuid>& agent_ids) {
  if (agent_ids.empty()) return std::vector<RunnerHeldCase>{};
  // A cancelling case still occupies its runner until it is finished, so it counts as held. The
  // oldest claim comes first, with the id settling ties.
  return query_rows<RunnerHeldCase>(
      tx,
      "FROM suite_run_case WHERE tenant_id = $1 AND agent_instance_id = ANY($2) "
      "AND state IN ('dispatched', 'running', 'cancelling') ORDER BY claimed_at, id",
      tenant, agent_ids);
}

StoreResult<std::vector<RunnerOpenSession>> select_runner_open_sessions(
    Tx& tx, const Uuid& tenant, const std::vector<Uuid>& agent_ids) {
  if (agent_ids.empty()) return std::vector<RunnerOpenSession>{};
  // Closed sessions and those without an app are left out, so a runner may be missing from the
  // result or appear several times.
  return query_rows<RunnerOpenSession>(
      tx,
      "FROM explore_session WHERE tenant_id = $1 AND agent_instance_id = ANY($2) "
      "AND closed_at IS NULL AND app IS NOT NULL ORDER BY created_at",
      tenant, agent_ids);
}

}  // namespace td::store
