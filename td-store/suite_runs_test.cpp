/*
 * Drives suite runs through their life against a real database: runs and cases are inserted, cases
 * are claimed and given results, and the stored rows, counts and wake-ups are compared with what
 * should follow. Short steps run in one tenant transaction each, while the concurrency tests keep
 * a transaction open and put a second call on another thread, so that it has to wait for a row. A
 * retry adds a new case row, so tests look a case up again with `current` after posting a failure.
 * Where wake-ups are checked, `listen` comes before the action whose notifications are read.
 */
#include "td-store/suite_runs.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "td-core/record.hpp"
#include "td-store/retention.hpp"
#include "testing/store_suite_runs.hpp"
#include "testing/written_json.hpp"

namespace td::store {
namespace {

using td::testing::ok;
using td::testing::texts;

// Adds nothing to the base fixture; it gives the tests their suite name. The tenant, the pool and
// the transaction helpers are inherited.
class SuiteRuns : public td::testing::SuiteStoreTest {};

// ------------------------------------------------------------ records

TEST_F(SuiteRuns, InsertReadsBackEveryFieldAndDefaults) {
  // Sets values that differ from the defaults of NewSuiteRun, so a column left out of the insert
  // or of the row shape shows up as a default in the checks below.
  auto n = new_run();
  n.label = "abc123";
  n.environment = "staging";
  n.params = boost::json::parse(R"({"region":"eu"})");
  n.retries = 2;
  n.max_parallel = 3;
  n.fail_fast = true;
  n.evidence = "trace";
  n.excluded = boost::json::parse(R"([{"test":"x","reason":"not allowed"}])");
  n.idempotency_key = "k1";
  // The 4 is the case's place in the queue. It is the only case, yet 4 must come back: the store
  // keeps the caller's seq and does not renumber from 1.
  auto c = new_case("login", {}, "case", 4);
  c.variant = "locale=de";
  c.quarantined = true;
  c.desktop = true;
  c.desktop_trust = DesktopTrust::trusted;
  c.params = boost::json::parse(R"({"pw":{"secretRef":"pw"}})");
  auto run = start(n, {c});
  // The run's id is chosen by the caller, unlike the case ids, which the insert makes.
  EXPECT_EQ(run.id, n.id);
  EXPECT_EQ(run.label, "abc123");
  EXPECT_EQ(run.state, SuiteRunState::queued);
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.trigger, SuiteRunTrigger::manual);
  EXPECT_EQ(run.retries, 2);
  EXPECT_EQ(run.max_parallel, 3);
  EXPECT_TRUE(run.fail_fast);
  EXPECT_EQ(run.evidence, "trace");
  EXPECT_EQ(run.excluded, n.excluded);
  EXPECT_EQ(run.params, n.params);
  // Never set above, so this checks that the default empty array is stored as an array and not as
  // null.
  EXPECT_EQ(run.files, boost::json::array());
  EXPECT_EQ(run.idempotency_key, "k1");
  EXPECT_EQ(run.passed + run.failed + run.error + run.cancelled + run.unknown, 0);

  auto cases = cases_of(run.id);
  ASSERT_EQ(cases.size(), 1u);
  const auto& k = cases[0];
  EXPECT_EQ(k.run_id, run.id);
  EXPECT_EQ(k.state, SuiteCaseState::queued);
  // Two counters with different starts: `attempt` counts the claims of this row and is 0 until a
  // runner takes it, while `try_no` numbers the tries of the test and begins at 1.
  EXPECT_EQ(k.attempt, 0);
  EXPECT_EQ(k.try_no, 1);
  EXPECT_EQ(k.seq, 4);
  EXPECT_FALSE(k.superseded);
  EXPECT_EQ(k.variant, "locale=de");
  EXPECT_TRUE(k.quarantined);
  EXPECT_EQ(k.desktop_trust, DesktopTrust::trusted);
  EXPECT_EQ(k.params, c.params);
  EXPECT_EQ(k.test_blob, blob_);
  EXPECT_EQ(suite_case_label(k), "login [locale=de]");
  auto again = ok(in_tenant([&](Tx& tx) { return select_suite_run_case(tx, tenant_, k.id); }));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, k.id);
  // An unknown id is a successful read with an empty optional; `ok` would not accept a database
  // error here.
  EXPECT_FALSE(ok(in_tenant([&](Tx& tx) { return select_suite_run(tx, tenant_, Uuid::v7()); })));

  // Only the label function is under test here, so a changed copy in memory is enough and no
  // second case is stored.
  SuiteRunCaseRecord plain = k;
  plain.variant.reset();
  EXPECT_EQ(suite_case_label(plain), "login");
}

// Compares serialized text instead of JSON values, because boost::json treats objects with a
// different key order as equal and would hide a column that reorders keys.
TEST_F(SuiteRuns, ParamsOfARunAndItsCasesAreServedAsWritten) {
  const Uuid r1 = add_runner("r1");
  for (const auto text : testing::kWrittenJsonTexts) {
    SCOPED_TRACE(text);
    auto n = new_run();
    n.retries = 1;
    n.params = boost::json::parse(text);
    auto c = new_case("a", {r1});
    c.params = boost::json::parse(text);
    auto run = start(n, {c});
    EXPECT_EQ(core::to_json_text(run.params), text);
    // Checked twice, on the record the insert returned and on a fresh read, since the two come
    // from different statements.
    EXPECT_EQ(core::to_json_text(run_of(run.id).params), text);
    // The id has to be taken before the failure is posted; afterwards `current` returns the retry,
    // which is another row.
    const Uuid first = current(run.id, "a").id;
    EXPECT_EQ(core::to_json_text(current(run.id, "a").params), text);
    // A retry's case takes the failed try's params as they are.
    ASSERT_TRUE(claim(first, r1));
    // The 1 is the claim number: the single claim above raised `attempt` from 0 to 1, and a post
    // naming another number would be dropped.
    ASSERT_TRUE(post(first, SuiteResult::failed, "boom", 1, r1));
    auto next = current(run.id, "a");
    EXPECT_EQ(next.try_no, 2);
    EXPECT_EQ(core::to_json_text(next.params), text);
  }
}

// Enumerations are stored as text, so this guards the order of the EnumText tables against the
// enumerators, including `case_`, whose text is "case".
TEST_F(SuiteRuns, TriggersAndPhasesReadBackAsStored) {
  auto n = new_run();
  n.trigger = SuiteRunTrigger::schedule;
  n.requested_by.reset();  // a scheduled run has no requester
  auto run =
      start(n, {new_case("db", {}, "setup"), new_case("x", {}), new_case("clean", {}, "teardown")});
  EXPECT_EQ(run_of(run.id).trigger, SuiteRunTrigger::schedule);
  std::vector<std::pair<std::string, SuiteCasePhase>> phases;
  for (const auto& c : cases_of(run.id)) phases.emplace_back(c.test_name, c.phase);
  // Phase comes before name in the order of the list. By name alone it would be clean, db, x; the
  // expected order is db, x, clean.
  EXPECT_EQ(phases, (std::vector<std::pair<std::string, SuiteCasePhase>>{
                        {"db", SuiteCasePhase::setup},
                        {"x", SuiteCasePhase::case_},
                        {"clean", SuiteCasePhase::teardown}}));
}

TEST_F(SuiteRuns, CountsWriteTheirJsonForm) {
  // Aggregate initialization follows the declaration order of the fields: 3 cases, 1 passed, 1
  // failed, then 1 flaky and 1 quarantined. The last two are also counted under their result, so
  // the results add up to 2 and one case is still open.
  SuiteRunCounts counts{3, 1, 1, 0, 0, 0, 1, 1};
  // Compared as text, which fixes the order of the keys and shows that counts of zero are written
  // rather than left out.
  EXPECT_EQ(
      core::to_json(counts),
      R"({"cases":3,"passed":1,"failed":1,"error":0,"cancelled":0,"unknown":0,"flaky":1,"quarantined":1})");
}

// Only the first phase that has cases may be woken at insert; runners of later phases would find
// nothing they can claim yet.
TEST_F(SuiteRuns, InsertWakesTheRunnersOfTheFirstPhaseOnceInOrder) {
  const Uuid a = add_runner("a"), b = add_runner("b"), c = add_runner("c"), d = add_runner("d");
  listen();
  // Runner a is named by both setup cases but is woken once, and a comes before b although "db"
  // lists b first. The runners c and d belong to later phases and stay asleep.
  start(new_run(), {new_case("db", {b, a}, "setup"), new_case("seed", {a}, "setup"),
                    new_case("login", {c}), new_case("clean", {d}, "teardown")});
  EXPECT_EQ(wakes(), texts({a, b}));

  // Without a setup hook the case phase is the first one, so c and d are woken and the teardown's
  // runner a is not.
  start(new_run(),
        {new_case("login", {d, c}), new_case("logout", {c}), new_case("clean", {a}, "teardown")});
  EXPECT_EQ(wakes(), texts({c, d}));

  // A run made of a teardown alone still has a first phase, and its runner must be woken or the
  // run would sit in the queue.
  start(new_run(), {new_case("clean", {b}, "teardown")});
  EXPECT_EQ(wakes(), texts({b}));
}

TEST_F(SuiteRuns, IdempotencyKeyBelongsToItsRunForADay) {
  auto n = new_run();
  n.idempotency_key = "nightly";
  auto first = start(n, {new_case("login", {})});

  // This lookup also writes: it takes the key from a holder older than 24 hours before it reads.
  // Calling it is therefore a step of the test and not just a check.
  auto find = [&] {
    return ok(in_tenant(
        [&](Tx& tx) { return find_suite_run_by_idempotency_key(tx, tenant_, "nightly"); }));
  };
  ASSERT_TRUE(find());
  EXPECT_EQ(find()->id, first.id);
  EXPECT_EQ(find()->request_hash, n.request_hash);

  // A second insert with the key, as a caller that lost the race, gets none.
  auto loser = new_run();
  // Uses the same key under a different run id, so the read below can tell that no row was stored
  // for the loser.
  loser.idempotency_key = "nightly";
  auto none = ok(
      in_tenant([&](Tx& tx) { return insert_suite_run(tx, tenant_, loser, {new_case("x", {})}); }));
  // Losing the key is a normal outcome, reported as an empty optional inside a successful result,
  // so callers must check both levels.
  EXPECT_FALSE(none);
  EXPECT_FALSE(ok(in_tenant([&](Tx& tx) { return select_suite_run(tx, tenant_, loser.id); })));

  // There is no WHERE clause, so all runs are aged; at this point the test has stored only
  // `first`. At 23 hours the key still belongs to it.
  admin("UPDATE taldrin.suite_run SET created_at = now() - interval '23 hours'");
  ASSERT_TRUE(find());
  EXPECT_EQ(find()->id, first.id);

  // One hour past the limit. The next lookup finds nothing and clears the key from the old row,
  // which is what lets `fresh` take the same key further down.
  admin("UPDATE taldrin.suite_run SET created_at = now() - interval '25 hours'");
  EXPECT_FALSE(find());
  auto old = run_of(first.id);
  EXPECT_FALSE(old.idempotency_key);
  // Losing the key does not touch the run itself, which stays queued and can still be worked on.
  EXPECT_EQ(old.state, SuiteRunState::queued);
  auto fresh = new_run();
  fresh.idempotency_key = "nightly";
  auto second = start(fresh, {new_case("login", {})});
  EXPECT_EQ(second.idempotency_key, "nightly");
  EXPECT_EQ(find()->id, second.id);
}

TEST_F(SuiteRuns, ConcurrentInsertsWithOneKeyLetExactlyOneWin) {
  auto first = new_run(), second = new_run();
  first.idempotency_key = second.idempotency_key = "same";
  // Stays uncommitted on purpose, so its key is already in the unique index but not yet decided
  // when the second insert arrives.
  Tx one = open_tx();
  ASSERT_TRUE(ok(insert_suite_run(one, tenant_, first, {new_case("login", {})})));
  // The second insert waits on the first's unique entry.
  auto other = std::async(std::launch::async, [&] {
    Tx two = open_tx();
    auto r = insert_suite_run(two, tenant_, second, {new_case("login", {}), new_case("b", {})});
    // Tests only for a database error: `r` is also true when the insert lost and holds an empty
    // optional. The commit then has nothing to store.
    if (r) (void)two.commit();
    return r;
  });
  // A time-out is the wanted outcome. It shows that the second insert waits for the first to be
  // decided instead of failing or going ahead.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The commit settles the race. Had the first rolled back, the key would have been free for the
  // second.
  ok(one.commit());
  auto lost = other.get();
  ASSERT_TRUE(lost) << lost.error().message;
  // The outer result is a success and the inner optional is empty, so the loser sees no
  // unique-violation error.
  EXPECT_FALSE(*lost);
  // The loser brought two cases; neither may be stored without its run.
  EXPECT_EQ(cases_of(second.id).size(), 0u);
  EXPECT_EQ(cases_of(first.id).size(), 1u);
}

TEST_F(SuiteRuns, ACaseThatFailsToInsertLeavesNothing) {
  auto n = new_run();
  auto bad = new_case("login", {});
  bad.phase = "later";  // refused by the phase check
  Tx tx = open_tx();
  // The valid case comes first, so the refusal strikes a run that also has acceptable content.
  auto r = insert_suite_run(tx, tenant_, n, {new_case("a", {}), bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().constraint, "suite_run_case_phase_check");
  // The store neither commits nor rolls back, so the caller has to end the failed transaction.
  // That rollback is what removes the run.
  tx.rollback();
  EXPECT_FALSE(ok(in_tenant([&](Tx& t) { return select_suite_run(t, tenant_, n.id); })));
}

TEST_F(SuiteRuns, ListFiltersAndPagesNewestFirst) {
  std::vector<Uuid> ids;
  // Gives each filter its own answer: runs 0, 2 and 4 have no environment and 1 and 3 have "prod",
  // runs 0 to 3 are "smoke" and 4 is "full", and only run 1 has the label.
  for (int i = 0; i < 5; ++i) {
    auto n = new_run();
    n.environment = i % 2 == 0 ? std::optional<std::string>() : std::optional<std::string>("prod");
    n.suite_name = i < 4 ? "smoke" : "full";
    n.label = i == 1 ? std::optional<std::string>("v1") : std::nullopt;
    ids.push_back(start(n, {}).id);  // a run without cases finishes at its first settle
  }
  // Three of them share one creation time, so the cursor must use the id.
  admin("UPDATE taldrin.suite_run SET created_at = '2030-01-01T00:00:00Z' WHERE id IN ('" +
        ids[1].to_string() + "','" + ids[2].to_string() + "','" + ids[3].to_string() + "')");
  admin("UPDATE taldrin.suite_run SET created_at = '2029-01-01T00:00:00Z' WHERE id = '" +
        ids[0].to_string() + "'");
  admin("UPDATE taldrin.suite_run SET created_at = '2031-01-01T00:00:00Z' WHERE id = '" +
        ids[4].to_string() + "'");
  // Only run 2 is settled. Having no cases, it finishes at once with the result passed, which the
  // state and result filters below rely on; the other four stay queued.
  ok(in_tenant([&](Tx& tx) -> StoreResult<void> {
    auto r = settle_suite_run(tx, tenant_, ids[2]);
    if (!r) return store_fail(r.error());
    return {};
  }));

  auto list = [&](SuiteRunListFilter f) {
    auto runs = ok(in_tenant([&](Tx& tx) { return list_suite_runs(tx, tenant_, f); }));
    std::vector<Uuid> out;
    for (const auto& r : runs) out.push_back(r.id);
    return out;
  };
  // Run 4 is dated 2031 and run 0 2029. Runs 1 to 3 share 2030 and come out as 3, 2, 1 by
  // descending id, which needs ids that grow in the order they were made.
  EXPECT_EQ(list({}), (std::vector<Uuid>{ids[4], ids[3], ids[2], ids[1], ids[0]}));

  // Pages of two, continuing strictly after the cursor.
  std::vector<Uuid> walked;
  SuiteRunListFilter page;
  page.limit = 2;
  // The pages are 4 and 3, then 2 and 1, then 0 alone, whose size below the limit ends the loop.
  // The first cut falls between two runs of the same time: a cursor on time alone would skip 2 and
  // 1 or return 3 again.
  for (;;) {
    auto runs = ok(in_tenant([&](Tx& tx) { return list_suite_runs(tx, tenant_, page); }));
    for (const auto& r : runs) walked.push_back(r.id);
    if (runs.size() < 2) break;
    page.cursor = std::pair{runs.back().created_at, runs.back().id};
  }
  EXPECT_EQ(walked, list({}));

  SuiteRunListFilter f;
  // An empty text is not the same as an unset filter: unset means any environment, empty means
  // runs without one.
  f.environment = "";
  EXPECT_EQ(list(f), (std::vector<Uuid>{ids[4], ids[2], ids[0]}));
  f.environment = "prod";
  EXPECT_EQ(list(f), (std::vector<Uuid>{ids[3], ids[1]}));
  // The filter is reset between checks, because set fields are combined and "prod" would otherwise
  // still apply.
  f = {};
  f.suite_name = "full";
  EXPECT_EQ(list(f), (std::vector<Uuid>{ids[4]}));
  f = {};
  f.label = "v1";
  EXPECT_EQ(list(f), (std::vector<Uuid>{ids[1]}));
  f = {};
  f.states = {SuiteRunState::finished};
  EXPECT_EQ(list(f), (std::vector<Uuid>{ids[2]}));
  // Several states are alternatives. No run here is running, so the answer is the four queued
  // ones, and a state without matches does no harm.
  f.states = {SuiteRunState::queued, SuiteRunState::running};
  EXPECT_EQ(list(f), (std::vector<Uuid>{ids[4], ids[3], ids[1], ids[0]}));
  f = {};
  f.results = {SuiteResult::passed};
  EXPECT_EQ(list(f), (std::vector<Uuid>{ids[2]}));
}

TEST_F(SuiteRuns, PreviousFinishedRunOfTheSameSuiteAndEnvironment) {
  // Creates a run without cases, dates it and settles it so that it counts as finished. It is read
  // again at the end because the record from `start` has neither the new date nor the finished
  // state.
  auto make = [&](std::optional<std::string> env, const char* when) {
    auto n = new_run();
    n.environment = env;
    auto id = start(n, {}).id;
    admin(fmt::format("UPDATE taldrin.suite_run SET created_at = '{}' WHERE id = '{}'", when,
                      id.to_string()));
    ok(in_tenant([&](Tx& tx) -> StoreResult<void> {
      auto r = settle_suite_run(tx, tenant_, id);
      if (!r) return store_fail(r.error());
      return {};
    }));
    return run_of(id);
  };
  auto a = make(std::nullopt, "2030-01-01T00:00:00Z");
  auto b = make("prod", "2030-01-02T00:00:00Z");
  auto c = make(std::nullopt, "2030-01-03T00:00:00Z");
  auto prev = [&](const SuiteRunRecord& r) {
    return ok(in_tenant([&](Tx& tx) {
      return select_previous_suite_run(tx, tenant_, "smoke", r.environment, r.created_at, r.id);
    }));
  };
  ASSERT_TRUE(prev(c));
  // Run b is closer in time but belongs to "prod", so the search goes past it to a.
  EXPECT_EQ(prev(c)->id, a.id);
  EXPECT_FALSE(prev(a));
  // Run a is earlier than b and finished, but has no environment. A missing environment matches
  // only another missing one, not any.
  EXPECT_FALSE(prev(b));
}

TEST_F(SuiteRuns, CountOfCasesLeavesOutSupersededTries) {
  const Uuid r1 = add_runner("r1");
  auto n = new_run();
  n.retries = 1;
  auto run = start(n, {new_case("a", {r1}), new_case("b", {r1})});
  auto empty = start(new_run(), {});
  // The failure leaves "a" with two rows, the superseded first try and a queued second one.
  run_case(current(run.id, "a").id, r1, SuiteResult::failed);
  auto counts = ok(in_tenant([&](Tx& tx) {
    return count_suite_run_cases(tx, tenant_, {run.id, empty.id});
  }));
  // The run without cases has no entry at all rather than a zero, so a caller must treat a missing
  // id as 0.
  ASSERT_EQ(counts.size(), 1u);
  // Two current cases, the second try of "a" and "b", against three stored rows with the
  // superseded try.
  EXPECT_EQ(counts[0], (std::pair<Uuid, std::uint64_t>{run.id, 2}));
  EXPECT_EQ(cases_of(run.id).size(), 3u);
}

TEST_F(SuiteRuns, PruneKeepsTheNewestAndUnfinishedRuns) {
  const Uuid r1 = add_runner("r1");
  std::vector<Uuid> ids;
  // The runs are made 10, 9, 8 and 7 hours old, so index 3 is the newest and the order does not
  // depend on how fast the inserts ran.
  for (int i = 0; i < 4; ++i) {
    ids.push_back(start(new_run(), {new_case("a", {r1})}).id);
    admin(
        fmt::format("UPDATE taldrin.suite_run SET created_at = now() - interval '{} hours' "
                    "WHERE id = '{}'",
                    10 - i, ids.back().to_string()));
  }
  // Runs 0 and 2 finish with a test run each; 1 stays open; 3 is newest.
  std::vector<Uuid> test_runs;
  // Run 1 is left out and so remains unfinished. The test run of run 0 lands at index 0 of
  // `test_runs`.
  for (int i : {0, 2, 3}) {
    const Uuid case_id = current(ids[i], "a").id;
    const Uuid test_run = Uuid::v7();
    test_runs.push_back(test_run);
    ok(in_tenant([&](Tx& tx) -> StoreResult<void> {
      auto r = tx.execute(
          "INSERT INTO test_run (id, tenant_id, test_name, agent_instance_id, revision_id, "
          "script_hash, result, started_at, duration_ms) "
          "VALUES ($1, $2, 'a', $3, 1, '\\x00'::bytea, 'passed', now(), 5)",
          test_run, tenant_, r1);
      if (!r) return store_fail(r.error());
      return {};
    }));
    ASSERT_TRUE(claim(case_id, r1));
    // Neither `attempt` nor `runner` is set, so the post is not tied to one claim or holder and
    // matches any open try of the case.
    SuiteCaseResult res;
    res.case_id = case_id;
    res.result = SuiteResult::passed;
    res.test_run_id = test_run;
    ASSERT_TRUE(ok(in_tenant([&](Tx& tx) { return record_suite_case_result(tx, tenant_, res); })));
  }
  // Two runs are kept by age. Run 1 lies beyond that limit as well, but survives because it is not
  // finished.
  auto pruned = ok(in_tenant([&](Tx& tx) { return prune_suite_runs(tx, tenant_, 2); }));
  EXPECT_EQ(pruned, std::vector<Uuid>{test_runs[0]}) << "the test runs whose files go next";
  // Newest two are 3 and 2; of the others only the finished 0 goes.
  EXPECT_FALSE(ok(in_tenant([&](Tx& tx) { return select_suite_run(tx, tenant_, ids[0]); })));
  for (int i : {1, 2, 3})
    EXPECT_TRUE(ok(in_tenant([&](Tx& tx) { return select_suite_run(tx, tenant_, ids[i]); })));
  auto remaining = ok(in_tenant(
      [&](Tx& tx) { return tx.query_value<std::int64_t>("SELECT count(*) FROM test_run"); }));
  // Three test runs were inserted and the one belonging to run 0 went with its run.
  EXPECT_EQ(remaining, 2);
  EXPECT_EQ(cases_of(ids[0]).size(), 0u);
}

TEST_F(SuiteRuns, TenantsSeeOnlyTheirOwnRuns) {
  auto run = start(new_run(), {new_case("a", {})});
  const Uuid other = make_tenant("other");
  // The transaction belongs to the other tenant while the statement names the owner and the right
  // run id. The tenant condition in the SQL would therefore match, and only row-level security can
  // hide the row.
  auto seen = ok(as(other, [&](Tx& tx) { return select_suite_run(tx, tenant_, run.id); }));
  EXPECT_FALSE(seen);
  auto cases = ok(as(other, [&](Tx& tx) { return list_suite_run_cases(tx, tenant_, run.id); }));
  EXPECT_TRUE(cases.empty());
}

TEST_F(SuiteRuns, LockedCaseWaitsForTheHolder) {
  const Uuid r1 = add_runner("r1");
  auto run = start(new_run(), {new_case("a", {r1})});
  const Uuid id = current(run.id, "a").id;
  Tx holder = open_tx();
  ASSERT_TRUE(ok(lock_suite_run_case(holder, tenant_, id)));
  // Another transaction's claim waits for the lock.
  auto other = std::async(std::launch::async, [&] { return claim(id, r1); });
  // The claim is still blocked after 200 ms, so the lock taken by the read really holds back
  // writers.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // A rollback releases the lock as well as a commit would, and since the holder changed nothing
  // the waiting claim succeeds.
  holder.rollback();
  EXPECT_TRUE(other.get());
}

// ------------------------------------------------------------ results

TEST_F(SuiteRuns, AFailedTryIsRetriedAtTheBackOfTheQueue) {
  const Uuid r1 = add_runner("r1"), r2 = add_runner("r2");
  auto n = new_run();
  n.retries = 1;
  // The cases take places 1 and 2 in the queue, so the retry of "a" has to get 3 to end up behind
  // "b".
  auto run = start(n, {new_case("a", {r1, r2}, "case", 1), new_case("b", {r1}, "case", 2)});
  const Uuid first = current(run.id, "a").id;
  ASSERT_TRUE(claim(first, r2));
  listen();
  ASSERT_TRUE(post(first, SuiteResult::failed, "boom", 1, r2));
  // The next try's runners are woken in list order.
  EXPECT_EQ(wakes(), texts({r1, r2}));

  auto tries = cases_of(run.id);
  ASSERT_EQ(tries.size(), 3u);
  auto old = ok(in_tenant([&](Tx& tx) { return select_suite_run_case(tx, tenant_, first); }));
  // The failed try keeps its result, message and duration as history; only the superseded mark
  // takes it out of the counts.
  EXPECT_TRUE(old->superseded);
  EXPECT_EQ(old->result, SuiteResult::failed);
  EXPECT_EQ(old->message, "boom");
  EXPECT_EQ(old->duration_ms, 1200);
  auto next = current(run.id, "a");
  EXPECT_EQ(next.try_no, 2);
  // The claim count starts over with the new row, so a post for the retry names attempt 1 again.
  EXPECT_EQ(next.attempt, 0);
  EXPECT_EQ(next.state, SuiteCaseState::queued);
  EXPECT_EQ(next.seq, 3);
  EXPECT_FALSE(next.agent_instance_id);
  // Both runners may take the retry, including r2, on which the first try failed.
  EXPECT_EQ(next.eligible, (std::vector<Uuid>{r1, r2}));
  // A failure that is retried is not yet a failure of the run.
  EXPECT_EQ(run_of(run.id).failed, 0);

  run_case(current(run.id, "b").id, r1, SuiteResult::passed);
  // One retry allows two tries in all, so this second failure is final.
  run_case(next.id, r1, SuiteResult::failed);
  EXPECT_EQ(cases_of(run.id).size(), 3u);  // no third try
  auto done = run_of(run.id);
  EXPECT_EQ(done.state, SuiteRunState::finished);
  EXPECT_EQ(done.result, SuiteResult::failed);
  EXPECT_EQ(done.failed, 1);
  EXPECT_EQ(done.passed, 1);
  EXPECT_TRUE(done.finished_at);
}

TEST_F(SuiteRuns, PassingOnTheThirdTryCountsAsFlaky) {
  const Uuid r1 = add_runner("r1");
  auto n = new_run();
  // Two retries allow three tries, so the third is the last chance.
  n.retries = 2;
  auto run = start(n, {new_case("a", {r1})});
  run_case(current(run.id, "a").id, r1, SuiteResult::failed);
  // Looks the same as the line before but acts on another row, since `current` now returns the
  // second try.
  run_case(current(run.id, "a").id, r1, SuiteResult::failed);
  EXPECT_EQ(current(run.id, "a").try_no, 3);
  run_case(current(run.id, "a").id, r1, SuiteResult::passed);
  auto done = run_of(run.id);
  EXPECT_EQ(done.result, SuiteResult::passed);
  EXPECT_EQ(done.passed, 1);
  // The pass is counted once under passed and once more under flaky, while the two superseded
  // failures leave failed at 0.
  EXPECT_EQ(done.flaky, 1);
  EXPECT_EQ(done.failed, 0);
  auto counts = ok(in_tenant([&](Tx& tx) { return count_suite_run_cases(tx, tenant_, {run.id}); }));
  // The number of cases is not a field of the run record and has to be passed in from the count
  // query.
  EXPECT_EQ(suite_run_counts(done, counts[0].second).cases, 1u);
}

TEST_F(SuiteRuns, ErrorsAreNeverRetried) {
  const Uuid r1 = add_runner("r1");
  auto n = new_run();
  // Retries are left on purpose, so the single row below shows that the result error, and not a
  // used-up allowance, prevents the next try.
  n.retries = 2;
  auto run = start(n, {new_case("a", {r1})});
  run_case(current(run.id, "a").id, r1, SuiteResult::error);
  EXPECT_EQ(cases_of(run.id).size(), 1u);
  auto done = run_of(run.id);
  EXPECT_EQ(done.result, SuiteResult::error);
  EXPECT_EQ(done.error, 1);
}

TEST_F(SuiteRuns, ResultsOfOtherClaimsAndHoldersAreDropped) {
  const Uuid r1 = add_runner("r1"), r2 = add_runner("r2");
  auto run = start(new_run(), {new_case("a", {r1, r2}), new_case("b", {r1})});
  const Uuid id = current(run.id, "a").id;
  ASSERT_TRUE(claim(id, r1));
  // The dispatch stalls and the case goes to another runner (attempt 2).
  age_case(id, "last_seen_at", 200);
  // Puts the stalled case back in the queue. It stays the same row, so `id` remains valid and the
  // next claim makes `attempt` 2; a retry after a failure would be a new row instead.
  advance();
  ASSERT_TRUE(claim(id, r2));
  EXPECT_FALSE(post(id, SuiteResult::passed, std::nullopt, 1, r1));  // the old claim
  // Names the right claim with the wrong runner, which shows that the holder is checked separately
  // from the attempt.
  EXPECT_FALSE(post(id, SuiteResult::passed, std::nullopt, 2, r1));  // not the holder
  EXPECT_FALSE(post(Uuid::v7(), SuiteResult::passed));               // no such case
  auto still = current(run.id, "a");
  // The three dropped posts must leave the claim of r2 as it was, or its own result would no
  // longer match.
  EXPECT_EQ(still.state, SuiteCaseState::dispatched);
  EXPECT_EQ(still.attempt, 2);
  EXPECT_TRUE(post(id, SuiteResult::passed, "fine", 2, r2));
  // The try is already finished, so even the right claim and holder cannot overwrite the stored
  // pass.
  EXPECT_FALSE(post(id, SuiteResult::failed, std::nullopt, 2, r2));  // a second post
  EXPECT_EQ(current(run.id, "a").result, SuiteResult::passed);
  EXPECT_EQ(current(run.id, "a").message, "fine");
}

TEST_F(SuiteRuns, ACancellingCaseEndsCancelledWhateverItsRunnerPosts) {
  struct Row {
    std::optional<std::string> message;
    std::string stored;
  };
  for (const Row& row :
       {Row{std::nullopt, "cancelled"}, Row{"stopped at step 3", "stopped at step 3"}}) {
    // Both rounds share one database, so each needs a runner name of its own.
    const Uuid r1 = add_runner("r-" + Uuid::v7().to_string());
    auto run = start(new_run(), {new_case("a", {r1})});
    const Uuid id = current(run.id, "a").id;
    ASSERT_TRUE(claim(id, r1));
    start_case(id);
    ok(in_tenant([&](Tx& tx) { return cancel_suite_run(tx, tenant_, run.id); }));
    EXPECT_EQ(current(run.id, "a").state, SuiteCaseState::cancelling);
    // Posts a pass, but a case that is cancelling is stored as cancelled. The runner's message is
    // kept, and "cancelled" is filled in only when it sent none.
    ASSERT_TRUE(post(id, SuiteResult::passed, row.message, 1, r1));
    auto c = current(run.id, "a");
    EXPECT_EQ(c.result, SuiteResult::cancelled);
    EXPECT_EQ(c.message, row.stored);
    auto done = run_of(run.id);
    EXPECT_EQ(done.state, SuiteRunState::finished);
    EXPECT_EQ(done.result, SuiteResult::cancelled);
  }
}

TEST_F(SuiteRuns, AFailureWhileTheRunIsCancellingIsNotRetried) {
  const Uuid r1 = add_runner("r1");
  auto n = new_run();
  n.retries = 2;
  auto run = start(n, {new_case("a", {r1}), new_case("b", {r1})});
  const Uuid a = current(run.id, "a").id;
  ASSERT_TRUE(claim(a, r1));
  // Sets the state directly, because cancel_suite_run would also mark the claimed case as
  // cancelling and its failure would then be stored as cancelled.
  ok(in_tenant([&](Tx& tx) {
    return tx.execute("UPDATE suite_run SET state = 'cancelling' WHERE id = $1", run.id);
  }));
  // A failure posted while the run is cancelling (the case itself was not
  // yet marked) is final.
  ASSERT_TRUE(post(a, SuiteResult::failed, std::nullopt, 1, r1));
  // Still one row per test: two retries were allowed, but a cancelling run starts no new try.
  EXPECT_EQ(cases_of(run.id).size(), 2u);
  auto done = run_of(run.id);
  EXPECT_EQ(done.state, SuiteRunState::finished);
  EXPECT_EQ(done.result, SuiteResult::failed);
  // Nobody touched "b" directly. Settling the cancelling run finished its queued case, and that is
  // why the run could end.
  EXPECT_EQ(current(run.id, "b").result, SuiteResult::cancelled);
}

TEST_F(SuiteRuns, FailFastRetriesFirstThenStopsTheQueue) {
  const Uuid r1 = add_runner("r1"), r2 = add_runner("r2");
  auto n = new_run();
  n.retries = 1;
  n.fail_fast = true;
  auto run = start(n, {new_case("a", {r1}, "case", 1), new_case("b", {r2}, "case", 2),
                       new_case("c", {r1}, "case", 3), new_case("z", {r1}, "teardown", 4)});
  const Uuid a = current(run.id, "a").id, b = current(run.id, "b").id;
  ASSERT_TRUE(claim(a, r1));
  ASSERT_TRUE(claim(b, r2));
  start_case(b);
  ASSERT_TRUE(post(a, SuiteResult::failed, std::nullopt, 1, r1));
  const Uuid a2 = current(run.id, "a").id;
  EXPECT_NE(a2, a);  // tries were left: retried, no fail-fast yet
  EXPECT_EQ(current(run.id, "c").state, SuiteCaseState::queued);

  // The second failure uses up the one retry. Only now does fail-fast apply and cancel "c", which
  // is still queued.
  run_case(a2, r1, SuiteResult::failed);  // final
  EXPECT_EQ(current(run.id, "c").result, SuiteResult::cancelled);
  EXPECT_EQ(current(run.id, "c").message, "fail-fast");
  EXPECT_EQ(current(run.id, "z", "teardown").state,
            SuiteCaseState::queued);                               // the teardown still waits for b
  EXPECT_EQ(current(run.id, "b").state, SuiteCaseState::running);  // running cases finish

  ASSERT_TRUE(post(b, SuiteResult::failed, std::nullopt, 1, r2));
  // "b" had a retry left of its own, but after fail-fast its first failure is final.
  EXPECT_EQ(current(run.id, "b").try_no, 1);  // not retried after fail-fast
  EXPECT_EQ(current(run.id, "b").result, SuiteResult::failed);
  run_case(current(run.id, "z", "teardown").id, r1, SuiteResult::passed);
  auto done = run_of(run.id);
  EXPECT_EQ(done.result, SuiteResult::failed);
  // The failures are "a" and "b", the cancelled case is "c" and the pass is the teardown "z". The
  // superseded first try of "a" is not among them.
  EXPECT_EQ(done.failed, 2);
  EXPECT_EQ(done.cancelled, 1);
  EXPECT_EQ(done.passed, 1);
}

TEST_F(SuiteRuns, QuarantinedFailuresAreRetriedButNeverFailTheRun) {
  const Uuid r1 = add_runner("r1");
  auto n = new_run();
  n.retries = 1;
  n.fail_fast = true;
  auto q = new_case("q", {r1}, "case", 1);
  q.quarantined = true;
  auto run = start(n, {q, new_case("b", {r1}, "case", 2)});
  run_case(current(run.id, "q").id, r1, SuiteResult::failed);
  EXPECT_EQ(current(run.id, "q").try_no, 2);
  run_case(current(run.id, "q").id, r1, SuiteResult::failed);
  EXPECT_EQ(current(run.id, "b").state, SuiteCaseState::queued);  // no fail-fast
  run_case(current(run.id, "b").id, r1, SuiteResult::passed);
  auto done = run_of(run.id);
  // The run passes although its failed count is 1, so the result cannot be worked out from the
  // counts of the failed cases alone.
  EXPECT_EQ(done.result, SuiteResult::passed);
  EXPECT_EQ(done.failed, 1);
  EXPECT_EQ(done.quarantined, 1);
  EXPECT_EQ(done.passed, 1);
}

TEST_F(SuiteRuns, TheLastResultFinishesTheRunAndWakesItsWaiters) {
  const Uuid r1 = add_runner("r1");
  auto run = start(new_run(), {new_case("a", {r1}), new_case("b", {r1})});
  run_case(current(run.id, "a").id, r1, SuiteResult::passed);
  EXPECT_EQ(run_of(run.id).state, SuiteRunState::running);
  const Uuid b = current(run.id, "b").id;
  ASSERT_TRUE(claim(b, r1));
  // Starts listening after the claim, so only the notifications of the last post are read.
  listen();
  ASSERT_TRUE(post(b, SuiteResult::passed, std::nullopt, 1, r1));
  // The payload is the run's id here and not a runner's: with no case left there is no runner to
  // wake, only those waiting for the run.
  EXPECT_EQ(wakes(), texts({run.id}));
  auto done = run_of(run.id);
  EXPECT_EQ(done.state, SuiteRunState::finished);
  EXPECT_EQ(done.result, SuiteResult::passed);
  EXPECT_EQ(done.passed, 2);
}

TEST_F(SuiteRuns, TwoPostsForOneCaseAtOnceStoreOne) {
  const Uuid r1 = add_runner("r1");
  auto n = new_run();
  n.retries = 1;
  auto run = start(n, {new_case("a", {r1})});
  const Uuid id = current(run.id, "a").id;
  ASSERT_TRUE(claim(id, r1));
  Tx first = open_tx();
  // In field order: the case, attempt 1, holder r1 and a failure, without message, test run or
  // duration. Both transactions post this same result.
  SuiteCaseResult res{id, 1, r1, SuiteResult::failed, std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(ok(record_suite_case_result(first, tenant_, res)));
  auto second = std::async(std::launch::async, [&] {
    return in_tenant([&](Tx& tx) { return record_suite_case_result(tx, tenant_, res); });
  });
  // The second post has to wait for the first one's row. If it went ahead, both would see an open
  // try and each would queue a retry.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ok(first.commit());
  auto r = second.get();
  ASSERT_TRUE(r) << r.error().message;
  // After the wait it finds the try finished and reports false, which is not an error.
  EXPECT_FALSE(*r);
  EXPECT_EQ(cases_of(run.id).size(), 2u);  // one retry, not two
}

// ------------------------------------------------------------ cancelling

TEST_F(SuiteRuns, CancellingARunWithNothingClaimedFinishesItAtOnce) {
  const Uuid r1 = add_runner("r1");
  auto run = start(new_run(), {new_case("a", {r1}), new_case("b", {r1}), new_case("c", {r1}),
                               new_case("z", {r1}, "teardown")});
  listen();
  auto told = ok(in_tenant([&](Tx& tx) { return cancel_suite_run(tx, tenant_, run.id); }));
  // No case was claimed, so there is no runner to stop. The one wake-up below carries the run's id
  // because the run finished at once.
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(wakes(), texts({run.id}));
  for (const auto& c : cases_of(run.id)) {
    EXPECT_EQ(c.result, SuiteResult::cancelled) << c.test_name;
    EXPECT_EQ(c.message, "cancelled") << c.test_name;
  }
  auto done = run_of(run.id);
  EXPECT_EQ(done.state, SuiteRunState::finished);
  EXPECT_EQ(done.result, SuiteResult::cancelled);
  // All four, including the teardown: nothing ever ran, so there is nothing to clean up.
  EXPECT_EQ(done.cancelled, 4);
}

TEST_F(SuiteRuns, CancellingKeepsTheTeardownOfAStartedRun) {
  const Uuid a = add_runner("a"), b = add_runner("b"), c = add_runner("c");
  auto run = start(new_run(), {new_case("db", {a}, "setup"), new_case("x", {a}), new_case("y", {b}),
                               new_case("w", {a, b}), new_case("z", {c}, "teardown")});
  // The setup hook has been claimed and finished, which is enough to make the run a started one
  // whose teardown must be kept.
  run_case(current(run.id, "db", "setup").id, a, SuiteResult::passed);
  const Uuid x = current(run.id, "x").id, y = current(run.id, "y").id;
  ASSERT_TRUE(claim(x, a));
  start_case(x);
  ASSERT_TRUE(claim(y, b));
  start_case(y);
  listen();
  auto told = ok(in_tenant([&](Tx& tx) { return cancel_suite_run(tx, tenant_, run.id); }));
  // The list is ascending by id, and min and max spare the test from assuming which of the two
  // runners has the smaller one.
  EXPECT_EQ(told, (std::vector<Uuid>{std::min(a, b), std::max(a, b)}));
  // The run's own id is missing here, since the run is only cancelling and its waiters have
  // nothing to learn yet.
  EXPECT_EQ(wakes(), texts({std::min(a, b), std::max(a, b)}));
  EXPECT_EQ(run_of(run.id).state, SuiteRunState::cancelling);
  EXPECT_EQ(current(run.id, "x").state, SuiteCaseState::cancelling);
  EXPECT_EQ(current(run.id, "w").result, SuiteResult::cancelled);
  EXPECT_EQ(current(run.id, "z", "teardown").state, SuiteCaseState::queued);

  // Cancelling again changes nothing new.
  auto again = ok(in_tenant([&](Tx& tx) { return cancel_suite_run(tx, tenant_, run.id); }));
  // Holders already told to stop are not reported a second time, so repeating a cancellation is
  // harmless.
  EXPECT_TRUE(again.empty());

  ASSERT_TRUE(post(x, SuiteResult::passed, std::nullopt, 1, a));
  // Reads wake-ups only from the post for "y", the last open case before the teardown.
  listen();
  ASSERT_TRUE(post(y, SuiteResult::failed, std::nullopt, 1, b));
  // The teardown is released once the others are done.
  EXPECT_EQ(wakes(), texts({c}));
  EXPECT_EQ(current(run.id, "y").result, SuiteResult::cancelled);
  const Uuid z = current(run.id, "z", "teardown").id;
  ASSERT_TRUE(claim(z, c));
  start_case(z);
  ASSERT_TRUE(post(z, SuiteResult::passed, std::nullopt, 1, c));
  auto done = run_of(run.id);
  EXPECT_EQ(done.state, SuiteRunState::finished);
  EXPECT_EQ(done.result, SuiteResult::cancelled);
  // The passes are "db" and "z"; "x", "y" and "w" are cancelled, although "x" was posted as passed
  // and "y" as failed.
  EXPECT_EQ(done.passed, 2);
  EXPECT_EQ(done.cancelled, 3);
}

TEST_F(SuiteRuns, CancellingDuringTheTeardownStopsIt) {
  const Uuid a = add_runner("a"), c = add_runner("c");
  auto run =
      start(new_run(), {new_case("x", {a}), new_case("x2", {a}), new_case("z", {c}, "teardown")});
  run_case(current(run.id, "x").id, a, SuiteResult::passed);
  run_case(current(run.id, "x2").id, a, SuiteResult::passed);
  const Uuid z = current(run.id, "z", "teardown").id;
  ASSERT_TRUE(claim(z, c));
  auto told = ok(in_tenant([&](Tx& tx) { return cancel_suite_run(tx, tenant_, run.id); }));
  // The teardown is spared only while it is still queued. Once a runner holds it, cancelling stops
  // it like any other claimed case.
  EXPECT_EQ(told, (std::vector<Uuid>{c}));
  EXPECT_EQ(current(run.id, "z", "teardown").state, SuiteCaseState::cancelling);
}

TEST_F(SuiteRuns, ARunnerHoldingTwoCasesIsToldOnce) {
  const Uuid a = add_runner("a");
  auto run = start(new_run(), {new_case("x", {a}), new_case("y", {a})});
  ASSERT_TRUE(claim(current(run.id, "x").id, a));
  ASSERT_TRUE(claim(current(run.id, "y").id, a));
  listen();
  auto told = ok(in_tenant([&](Tx& tx) { return cancel_suite_run(tx, tenant_, run.id); }));
  // One entry for two cancelled cases: the list names runners, not cases.
  EXPECT_EQ(told, (std::vector<Uuid>{a}));
  EXPECT_EQ(wakes(), texts({a}));
}

TEST_F(SuiteRuns, CancellingAFinishedOrMissingRunChangesNothing) {
  const Uuid a = add_runner("a");
  auto run = start(new_run(), {new_case("x", {a})});
  run_case(current(run.id, "x").id, a, SuiteResult::passed);
  auto told = ok(in_tenant([&](Tx& tx) { return cancel_suite_run(tx, tenant_, run.id); }));
  EXPECT_TRUE(told.empty());
  // A finished run keeps its result; cancelling does not turn a pass into cancelled.
  EXPECT_EQ(run_of(run.id).result, SuiteResult::passed);
  EXPECT_TRUE(
      ok(in_tenant([&](Tx& tx) { return cancel_suite_run(tx, tenant_, Uuid::v7()); })).empty());
}

TEST_F(SuiteRuns, EarlierFailuresDecideACancelledRunsResult) {
  struct Row {
    SuiteResult earlier;
    SuiteResult result;
  };
  // A failure or an error outranks the cancellation of "y", while a pass does not, so only the
  // last row ends as cancelled.
  for (const Row& row :
       {Row{SuiteResult::failed, SuiteResult::failed}, Row{SuiteResult::error, SuiteResult::error},
        Row{SuiteResult::passed, SuiteResult::cancelled}}) {
    const Uuid a = add_runner("a-" + Uuid::v7().to_string());
    auto run = start(new_run(), {new_case("x", {a}), new_case("y", {a})});
    run_case(current(run.id, "x").id, a, row.earlier);
    ok(in_tenant([&](Tx& tx) { return cancel_suite_run(tx, tenant_, run.id); }));
    EXPECT_EQ(current(run.id, "x").result, row.earlier);
    EXPECT_EQ(run_of(run.id).result, row.result) << core::enum_text(row.earlier);
  }
}

TEST_F(SuiteRuns, ACaseClaimedWhileTheRunIsCancelledEndsUpStopped) {
  const Uuid a = add_runner("a");
  auto run = start(new_run(), {new_case("x", {a}), new_case("y", {a})});
  const Uuid x = current(run.id, "x").id;
  run_case(current(run.id, "y").id, a, SuiteResult::passed);  // the run has started
  // The runner's claim is in flight when the cancellation arrives.
  Tx runner = open_tx();
  // Claims inside the open transaction, so the cancellation meets a locked row whose new state it
  // cannot see yet.
  ASSERT_TRUE(claim(runner, x, a));
  auto cancel = std::async(std::launch::async, [&] {
    return in_tenant([&](Tx& tx) { return cancel_suite_run(tx, tenant_, run.id); });
  });
  EXPECT_EQ(cancel.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ok(runner.commit());
  auto told = cancel.get();
  ASSERT_TRUE(told) << told.error().message;
  // After the wait the cancellation has to act on the committed claim. Going by the earlier state
  // it would treat "x" as queued, and the runner would never be told to stop.
  EXPECT_EQ(*told, (std::vector<Uuid>{a}));
  EXPECT_EQ(current(run.id, "x").state, SuiteCaseState::cancelling);
  EXPECT_EQ(run_of(run.id).state, SuiteRunState::cancelling);
}

TEST_F(SuiteRuns, CancellingAsTheSetupHookPassesLetsBothFinish) {
  const Uuid a = add_runner("a"), b = add_runner("b");
  auto run =
      start(new_run(), {new_case("db", {a}, "setup"), new_case("x", {b}), new_case("y", {b})});
  const Uuid db = current(run.id, "db", "setup").id;
  ASSERT_TRUE(claim(db, a));
  start_case(db);
  // The host-agent API holds the setup case while it stores its result; the
  // user's cancellation arrives meanwhile and waits for that case.
  Tx runner = open_tx();
  ASSERT_TRUE(ok(lock_suite_run_case(runner, tenant_, db)));
  auto cancel = std::async(std::launch::async, [&] {
    return in_tenant([&](Tx& tx) { return cancel_suite_run(tx, tenant_, run.id); });
  });
  // Waits until the cancellation is really blocked rather than for a fixed time, so the result
  // below is always stored with the other call already under way.
  td::testing::wait_for_lock_waiter(*pool_);
  // Settling releases the queued cases of the case phase.
  SuiteCaseResult posted;
  posted.case_id = db;
  posted.result = SuiteResult::passed;
  posted.attempt = 1;
  posted.runner = a;
  // Settling goes on to the queued cases "x" and "y". If the cancellation had locked those before
  // waiting for "db", each side would wait for the other and PostgreSQL would end one with a
  // deadlock error.
  auto stored = record_suite_case_result(runner, tenant_, posted);
  EXPECT_TRUE(stored && *stored) << (stored ? "" : stored.error().message);
  // The transaction must end either way: the check above does not stop the test, and with the lock
  // still held `cancel.get()` would wait forever.
  if (stored) {
    ok(runner.commit());
  } else {
    runner.rollback();
  }
  auto told = cancel.get();
  ASSERT_TRUE(told) << told.error().message;
  // By the time the cancellation goes on, "db" is finished and the other two are only queued, so
  // no runner has to be stopped.
  EXPECT_TRUE(told->empty());
  EXPECT_EQ(current(run.id, "db", "setup").result, SuiteResult::passed);
  EXPECT_EQ(current(run.id, "x").result, SuiteResult::cancelled);
  EXPECT_EQ(current(run.id, "y").result, SuiteResult::cancelled);
  auto done = run_of(run.id);
  EXPECT_EQ(done.state, SuiteRunState::finished);
  EXPECT_EQ(done.result, SuiteResult::cancelled);
}

// ------------------------------------------------------------ schedules

TEST_F(SuiteRuns, ScheduleStateNeverMovesBackAndKeepsItsRun) {
  auto get = [&] {
    return ok(in_tenant([&](Tx& tx) { return get_suite_schedule_state(tx, tenant_, "nightly"); }));
  };
  EXPECT_FALSE(get());
  const auto t1 = *core::parse_rfc3339("2030-01-01T02:00:00Z");
  const auto t2 = *core::parse_rfc3339("2030-01-02T02:00:00Z");
  const auto t3 = *core::parse_rfc3339("2030-01-03T02:00:00Z");
  // A stored run is needed, as the end of the test deletes it to see what becomes of the
  // schedule's reference.
  auto run = start(new_run(), {});
  auto put = [&](Timestamp t, std::optional<Uuid> r) {
    ok(in_tenant(
        [&](Tx& tx) { return insert_suite_schedule_state(tx, tenant_, "nightly", t, r); }));
  };
  // Starts with the middle of the three slots, so that both an older and a newer one can be tried
  // against it.
  put(t2, run.id);
  EXPECT_EQ(get()->last_scheduled_at, t2);
  EXPECT_EQ(get()->last_run_id, run.id);
  put(t1, std::nullopt);  // an older slot
  EXPECT_EQ(get()->last_scheduled_at, t2);
  put(t3, std::nullopt);  // a skipped slot
  EXPECT_EQ(get()->last_scheduled_at, t3);
  // The newer slot had no run, so the slot moves on while the last run stays the one from t2.
  EXPECT_EQ(get()->last_run_id, run.id);
  // Deleting the run clears only the reference. The slot must survive, or the schedule would
  // forget that t3 was already handled.
  admin("DELETE FROM taldrin.suite_run WHERE id = '" + run.id.to_string() + "'");
  EXPECT_EQ(get()->last_scheduled_at, t3);
  EXPECT_FALSE(get()->last_run_id);
}

}  // namespace
}  // namespace td::store
