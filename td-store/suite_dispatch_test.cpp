/*
 * Checks how suite cases are handed out, timed out, requeued and rolled up into a run result,
 * using real rows in the database. The tests create a run, claim or finish cases through the
 * fixture, and shift stored times into the past instead of sleeping. They then run a controller
 * pass and read the rows back. Wakes are collected by calling listen() before the step under test
 * and wakes() after it. Two tests hold a second transaction open to show which row locks a pass
 * waits for and which it skips.
 */
#include "td-store/suite_dispatch.hpp"

#include <future>

#include <gtest/gtest.h>

#include "testing/store_suite_runs.hpp"

namespace td::store {
namespace {

using td::testing::ok;
using td::testing::texts;

class SuiteDispatch : public td::testing::SuiteStoreTest {
 protected:
  // Writes the count directly, so a test reaches a late attempt without losing the case to silent
  // runners several times first.
  void set_attempt(const Uuid& case_id, int attempt) {
    admin(fmt::format("UPDATE taldrin.suite_run_case SET attempt = {} WHERE id = '{}'", attempt,
                      case_id.to_string()));
  }
  // Moves a column of every case of the run into the past.
  void age_run(const Uuid& run, const std::string& column, int seconds) {
    // Cases whose column is NULL are left alone, so ageing finished_at moves just the cases that
    // have ended.
    admin(
        fmt::format("UPDATE taldrin.suite_run_case SET {0} = {0} - interval '{1} seconds' "
                    "WHERE run_id = '{2}' AND {0} IS NOT NULL",
                    column, seconds, run.to_string()));
  }
  // Returns the woken ids in the order the wakes arrived, so callers can check order and
  // duplicates as well as membership.
  std::vector<Uuid> next_runners(const std::vector<Uuid>& runs) {
    listen();
    ok(in_tenant([&](Tx& tx) { return notify_next_suite_runners(tx, tenant_, runs); }));
    std::vector<Uuid> out;
    for (const auto& w : wakes()) out.push_back(*Uuid::parse(w));
    return out;
  }
};

TEST_F(SuiteDispatch, SilentRunnersLoseTheirCases) {
  const Uuid r1 = add_runner("r1"), r2 = add_runner("r2");
  struct Row {
    std::string test;
    std::string state;  // dispatched, running or cancelling
    int attempt;
    int silent_for;
    SuiteCaseState after_state;
    std::optional<SuiteResult> result;
    std::optional<std::string> message;
  };
  using S = SuiteCaseState;
  using R = SuiteResult;
  // The rows sit on both sides of each limit. 89 seconds of silence leaves a running case alone
  // and 91 ends it. A dispatched case silent for 91 seconds goes back to the queue on attempt 2
  // but ends in error on attempt 3. The last row shows that attempt 3 does no harm by itself while
  // the runner was seen 10 seconds ago.
  const std::vector<Row> rows = {
      {"running-91", "running", 1, 91, S::finished, R::unknown, "the runner stopped reporting"},
      {"running-89", "running", 1, 89, S::running, std::nullopt, std::nullopt},
      {"cancelling-91", "cancelling", 1, 91, S::finished, R::cancelled,
       "cancelled; the runner stopped reporting"},
      {"dispatched-2", "dispatched", 2, 91, S::queued, std::nullopt, std::nullopt},
      {"dispatched-3", "dispatched", 3, 91, S::finished, R::error,
       "no runner completed the dispatch"},
      {"dispatched-fresh", "dispatched", 3, 10, S::dispatched, std::nullopt, std::nullopt},
  };
  std::vector<NewSuiteCase> cases;
  // The runners are listed as r2, r1, so the r1, r2 order expected of the wakes below cannot come
  // from this list.
  for (const auto& row : rows) cases.push_back(new_case(row.test, {r2, r1}));
  cases.push_back(new_case("idle", {r1}));  // keeps the run open
  auto run = start(new_run(), cases);
  for (const auto& row : rows) {
    const Uuid id = current(run.id, row.test).id;
    // The case is claimed in the normal way first and its columns are overwritten afterwards, so
    // each row starts from a case that r1 holds.
    ASSERT_TRUE(claim(id, r1));
    set_attempt(id, row.attempt);
    admin(fmt::format("UPDATE taldrin.suite_run_case SET state = '{}' WHERE id = '{}'", row.state,
                      id.to_string()));
    age_case(id, "last_seen_at", row.silent_for);
  }
  listen();
  auto pass = advance();
  EXPECT_EQ(pass.changed_runs, (std::vector<Uuid>{run.id}));
  EXPECT_TRUE(pass.finished_runs.empty());
  // The requeued case's runners, each once, in id order.
  EXPECT_EQ(wakes(), texts({r1, r2}));
  for (const auto& row : rows) {
    auto c = current(run.id, row.test);
    EXPECT_EQ(c.state, row.after_state) << row.test;
    EXPECT_EQ(c.result, row.result) << row.test;
    EXPECT_EQ(c.message, row.message) << row.test;
  }
  // Requeueing clears the runner and both times but keeps attempt at 2. If the count started over,
  // a case could be dispatched and lost without ever reaching the limit of 3.
  auto requeued = current(run.id, "dispatched-2");
  EXPECT_FALSE(requeued.agent_instance_id);
  EXPECT_FALSE(requeued.claimed_at);
  EXPECT_FALSE(requeued.last_seen_at);
  EXPECT_EQ(requeued.attempt, 2);

  // A second pass right after the first changes nothing.
  auto again = advance();
  EXPECT_TRUE(again.changed_runs.empty());
  EXPECT_TRUE(again.finished_runs.empty());
}

TEST_F(SuiteDispatch, ARunnerReportingMeanwhileKeepsItsCase) {
  const Uuid r1 = add_runner("r1");
  auto run = start(new_run(), {new_case("a", {r1})});
  const Uuid id = current(run.id, "a").id;
  ASSERT_TRUE(claim(id, r1));
  start_case(id);
  age_case(id, "last_seen_at", 120);
  // The runner's poll renews the lease in a transaction still open when
  // the controller's pass starts.
  Tx poll = open_tx();
  ok(poll.execute("UPDATE suite_run_case SET last_seen_at = now() WHERE id = $1", id));
  // The pass needs its own thread because it has to block while this one still holds the row lock.
  // A deferred launch would not start until get(), after the commit.
  auto pass = std::async(std::launch::async, [&] {
    return in_tenant([&](Tx& tx) { return advance_suite_run_cases(tx, tenant_, 1); });
  });
  // Still waiting after 200 ms means the pass is blocked on the locked case rather than passing
  // over it. Once the poll commits, the case must be judged by the renewed last_seen_at, not by
  // the 120 seconds of silence the pass could see when it started.
  EXPECT_EQ(pass.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ok(poll.commit());
  auto result = pass.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->changed_runs.empty());
  EXPECT_EQ(current(run.id, "a").state, SuiteCaseState::running);
}

TEST_F(SuiteDispatch, AnUnknownCaseMakesTheRunAnError) {
  const Uuid r1 = add_runner("r1");
  auto run = start(new_run(), {new_case("a", {r1}), new_case("b", {r1})});
  // b ends first, so losing a is what closes the run: its 100 seconds of silence make it unknown,
  // and one unknown case outweighs the passed one.
  run_case(current(run.id, "b").id, r1, SuiteResult::passed);
  const Uuid a = current(run.id, "a").id;
  ASSERT_TRUE(claim(a, r1));
  start_case(a);
  age_case(a, "last_seen_at", 100);
  listen();
  auto pass = advance();
  EXPECT_EQ(pass.finished_runs, (std::vector<Uuid>{run.id}));
  // With no case left to hand out, the single wake names the run itself and no runner.
  EXPECT_EQ(wakes(), texts({run.id}));
  auto done = run_of(run.id);
  EXPECT_EQ(done.result, SuiteResult::error);
  EXPECT_EQ(done.unknown, 1);
  EXPECT_EQ(done.passed, 1);
}

TEST_F(SuiteDispatch, QueueTimeOutCountsFromTheLastFreedSlotInALimitedRun) {
  const Uuid r1 = add_runner("r1");
  auto n = new_run();
  n.max_parallel = 2;
  n.queue_timeout_s = 60;
  std::vector<NewSuiteCase> cases;
  for (int i = 1; i <= 6; ++i) cases.push_back(new_case(fmt::format("c{}", i), {r1}, "case", i));
  auto run = start(n, cases);
  const Uuid c1 = current(run.id, "c1").id;
  ASSERT_TRUE(claim(c1, r1));
  start_case(c1);
  // All six cases now look 120 seconds old, twice the 60 second limit, so age alone cannot explain
  // which of them time out. c1 holds one of the two places, which leaves one for c2.
  age_run(run.id, "queued_at", 120);

  // Room for one: only the head of the queue can time out.
  auto pass = advance();
  EXPECT_EQ(pass.changed_runs, (std::vector<Uuid>{run.id}));
  auto c2 = current(run.id, "c2");
  EXPECT_EQ(c2.result, SuiteResult::error);
  EXPECT_TRUE(
      c2.message->starts_with("no runner claimed the case within 1m: waiting for a runner: "))
      << *c2.message;
  for (const char* t : {"c3", "c4", "c5", "c6"})
    EXPECT_EQ(current(run.id, t).state, SuiteCaseState::queued) << t;

  // c1 finishes: c3 and c4 are next, their clock running from that finish.
  ASSERT_TRUE(post(c1, SuiteResult::passed));
  // Two cases are next, but both belong to r1, which is woken once.
  EXPECT_EQ(next_runners({run.id}), (std::vector<Uuid>{r1}));
  EXPECT_TRUE(advance().changed_runs.empty());
  // This moves the end of both c1 and c2 to 61 seconds ago, just past the limit. Both places have
  // then been free too long for c3 and c4, while c5 and c6 get their turn only from the moment
  // those two end.
  age_run(run.id, "finished_at", 61);
  advance();
  EXPECT_EQ(current(run.id, "c3").result, SuiteResult::error);
  EXPECT_EQ(current(run.id, "c4").result, SuiteResult::error);
  EXPECT_EQ(current(run.id, "c5").state, SuiteCaseState::queued);
  EXPECT_EQ(current(run.id, "c6").state, SuiteCaseState::queued);
}

TEST_F(SuiteDispatch, ARunWithoutALimitTimesOutEveryCaseInTurn) {
  const Uuid r1 = add_runner("r1");
  auto n = new_run();
  n.queue_timeout_s = 90;
  auto run = start(n, {new_case("a", {r1}), new_case("b", {r1})});
  // Without max_parallel each case runs on its own clock: 91 seconds is past the limit of 90, and
  // 89 is not.
  age_case(current(run.id, "a").id, "queued_at", 91);
  age_case(current(run.id, "b").id, "queued_at", 89);
  auto pass = advance();
  EXPECT_EQ(current(run.id, "a").result, SuiteResult::error);
  EXPECT_EQ(
      *current(run.id, "a").message,
      "no runner claimed the case within 1m30s: waiting for a runner: r1 takes it at its next poll");
  EXPECT_EQ(current(run.id, "b").state, SuiteCaseState::queued);
  EXPECT_EQ(pass.changed_runs, (std::vector<Uuid>{run.id}));
}

TEST_F(SuiteDispatch, ASerialRunQueuesBySeqAlone) {
  const Uuid r1 = add_runner("r1"), r2 = add_runner("r2");
  auto n = new_run();
  n.max_parallel = 1;
  auto run = start(n, {new_case("late", {r1}, "case", 2), new_case("early", {r2}, "case", 1)});
  // late is now 100 seconds older than early. With one place, seq still decides, so early and its
  // runner r2 come first.
  age_case(current(run.id, "late").id, "queued_at", 100);
  EXPECT_EQ(next_runners({run.id}), (std::vector<Uuid>{r2}));
  // With a wider limit the older queue time goes first.
  auto m = new_run();
  m.max_parallel = 2;
  // Two places for three cases: late takes one by its age and early the other by its lower seq, so
  // r1 and r2 are both woken.
  auto wide = start(m, {new_case("late", {r1}, "case", 2), new_case("early", {r2}, "case", 1),
                        new_case("third", {r2}, "case", 3)});
  age_case(current(wide.id, "late").id, "queued_at", 100);
  EXPECT_EQ(next_runners({wide.id}), (std::vector<Uuid>{r1, r2}));
  EXPECT_TRUE(next_runners({}).empty());
}

TEST_F(SuiteDispatch, TheSetupHookGatesTheCasesAndAFailedSetupCancelsThem) {
  const Uuid r1 = add_runner("r1");
  auto run = start(new_run(), {new_case("db", {r1}, "setup"), new_case("a", {r1}),
                               new_case("z", {r1}, "teardown")});
  // 1000 seconds is past the five minute limit for all three cases, so the ones that do not time
  // out are spared because their phase has not begun.
  age_run(run.id, "queued_at", 1000);
  advance();
  // The setup case timed out; the case case was not in turn, so it is
  // cancelled for the setup failure instead; the teardown still runs.
  auto db = current(run.id, "db", "setup");
  EXPECT_EQ(db.result, SuiteResult::error);
  EXPECT_TRUE(db.message->starts_with("no runner claimed the case within 5m: "));
  EXPECT_EQ(current(run.id, "a").result, SuiteResult::cancelled);
  EXPECT_EQ(current(run.id, "a").message, "setup failed");
  auto z = current(run.id, "z", "teardown");
  EXPECT_EQ(z.state, SuiteCaseState::queued);
  EXPECT_EQ(z.queued_at, *db.finished_at);  // released at the end of the hook
  // A passing teardown does not repair the run, whose result stays error because of the setup.
  run_case(z.id, r1, SuiteResult::passed);
  EXPECT_EQ(run_of(run.id).result, SuiteResult::error);
}

TEST_F(SuiteDispatch, APassedSetupReleasesTheCasesFromItsEnd) {
  const Uuid r1 = add_runner("r1"), r2 = add_runner("r2");
  // a can run on r2 alone, and db and z on r1 alone. A wake for r2 and none for r1 therefore
  // proves that the case phase was released and the teardown was not.
  auto run = start(new_run(), {new_case("db", {r1}, "setup"), new_case("a", {r2}),
                               new_case("z", {r1}, "teardown")});
  age_run(run.id, "queued_at", 1000);
  const Uuid db = current(run.id, "db", "setup").id;
  ASSERT_TRUE(claim(db, r1));
  listen();
  ASSERT_TRUE(post(db, SuiteResult::passed));
  EXPECT_EQ(wakes(), texts({r2}));
  auto a = current(run.id, "a");
  // The release moves queued_at to the end of the setup, so the 1000 seconds spent behind the hook
  // do not count as waiting for a runner.
  EXPECT_EQ(a.queued_at, *current(run.id, "db", "setup").finished_at);
  EXPECT_EQ(current(run.id, "z", "teardown").state, SuiteCaseState::queued);
  // Nothing has waited too long since the hook ended.
  EXPECT_TRUE(advance().changed_runs.empty());
}

TEST_F(SuiteDispatch, ATeardownIsOfferedOnlyWhenEverythingElseEnded) {
  const Uuid r1 = add_runner("r1");
  auto run =
      start(new_run(), {new_case("a", {r1}), new_case("b", {r1}), new_case("z", {r1}, "teardown")});
  age_run(run.id, "queued_at", 1000);
  const Uuid a = current(run.id, "a").id, b = current(run.id, "b").id;
  // Both cases are claimed before the pass; still queued at 1000 seconds, they would time out and
  // end the phase early.
  ASSERT_TRUE(claim(a, r1));
  ASSERT_TRUE(claim(b, r1));
  advance();  // nothing to time out: the teardown is not in turn
  EXPECT_EQ(current(run.id, "z", "teardown").state, SuiteCaseState::queued);
  ASSERT_TRUE(post(a, SuiteResult::failed));
  ASSERT_TRUE(post(b, SuiteResult::error));
  EXPECT_EQ(current(run.id, "z", "teardown").state, SuiteCaseState::queued);
  EXPECT_TRUE(advance().changed_runs.empty());  // released just now
}

TEST_F(SuiteDispatch, RollUpCountsQuarantinedFailuresWithoutFailingTheRun) {
  const Uuid r1 = add_runner("r1");
  auto q = new_case("q", {r1});
  q.quarantined = true;
  auto run = start(new_run(), {q, new_case("b", {r1}), new_case("c", {r1})});
  run_case(current(run.id, "q").id, r1, SuiteResult::failed);
  run_case(current(run.id, "b").id, r1, SuiteResult::passed);
  run_case(current(run.id, "c").id, r1, SuiteResult::passed);
  auto done = run_of(run.id);
  EXPECT_EQ(done.state, SuiteRunState::finished);
  EXPECT_EQ(done.result, SuiteResult::passed);
  // The failed case q is counted twice, under failed and under quarantined, so these counters do
  // not add up to the number of cases.
  EXPECT_EQ(done.quarantined, 1);
  EXPECT_EQ(done.failed, 1);
  EXPECT_EQ(done.passed, 2);
}

TEST_F(SuiteDispatch, ExpiringSkipsACaseARunnerIsClaiming) {
  const Uuid r1 = add_runner("r1");
  auto run = start(new_run(), {new_case("a", {r1}), new_case("b", {r1})});
  run_case(current(run.id, "b").id, r1, SuiteResult::passed);  // the run is running
  const Uuid a = current(run.id, "a").id;
  age_case(a, "queued_at", 1000);
  Tx runner = open_tx();
  // The lock stands for a runner in the middle of its claim. The pass below runs on this same
  // thread, so it has to skip the locked case; waiting for it would hang the test.
  ok(runner.query("SELECT id FROM suite_run_case WHERE id = $1 FOR UPDATE", a));
  auto pass = advance();
  EXPECT_TRUE(pass.changed_runs.empty());
  EXPECT_TRUE(claim(runner, a, r1));
  ok(runner.commit());
  EXPECT_EQ(current(run.id, "a").state, SuiteCaseState::dispatched);
}

TEST_F(SuiteDispatch, SettlingAMissingOrFinishedRunDoesNothing) {
  // A run without cases has nothing to wait for: the first settling finishes it as passed and
  // returns true. A second call and an unknown id both return false.
  auto run = start(new_run(), {});
  EXPECT_TRUE(ok(in_tenant([&](Tx& tx) { return settle_suite_run(tx, tenant_, run.id); })));
  EXPECT_EQ(run_of(run.id).result, SuiteResult::passed);
  EXPECT_FALSE(ok(in_tenant([&](Tx& tx) { return settle_suite_run(tx, tenant_, run.id); })));
  EXPECT_FALSE(ok(in_tenant([&](Tx& tx) { return settle_suite_run(tx, tenant_, Uuid::v7()); })));
}

TEST_F(SuiteDispatch, BlockingFailuresIgnoreQuarantinedAndSupersededTries) {
  const Uuid r1 = add_runner("r1");
  auto n = new_run();
  n.retries = 1;
  auto q = new_case("q", {r1});
  q.quarantined = true;
  auto run = start(n, {q, new_case("a", {r1}), new_case("b", {r1})});
  run_case(current(run.id, "q").id, r1, SuiteResult::failed);
  // current() now finds the retry, so this second failure is final with retries at 1. It still
  // does not block, because the case is quarantined.
  run_case(current(run.id, "q").id, r1, SuiteResult::failed);
  run_case(current(run.id, "a").id, r1, SuiteResult::failed);  // superseded by its retry
  auto blocking = [&](std::optional<Uuid> except) {
    return ok(
        in_tenant([&](Tx& tx) { return has_blocking_suite_failure(tx, tenant_, run.id, except); }));
  };
  EXPECT_FALSE(blocking(std::nullopt));
  // An error is not retried, unlike a failure, so b blocks at once.
  run_case(current(run.id, "b").id, r1, SuiteResult::error);
  EXPECT_TRUE(blocking(std::nullopt));
  // Leaving out b leaves no blocker. record_suite_case_result asks in this way whether some other
  // case has already failed for good.
  EXPECT_FALSE(blocking(current(run.id, "b").id));
}

}  // namespace
}  // namespace td::store
