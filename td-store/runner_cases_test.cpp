/*
 * Runs renewing, cancelling, claiming and the facts merge against a real store, through the
 * helpers of the suite fixture. The tests build runs with new_run, new_case and start, claim cases
 * as a runner and then read back the stored state. Separate in_tenant calls stand for separate
 * polls, so each step sees what the one before it stored.
 */
#include "td-store/runner_cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "testing/store_suite_runs.hpp"

namespace td::store {
namespace {

using testing::ok;
using testing::SuiteStoreTest;

class RunnerCasesTest : public SuiteStoreTest {
 protected:
  std::vector<SuiteRunCaseRecord> claim_for(const Uuid& runner, CaseClaim claim) {
    return ok(in_tenant(
        [&](Tx& tx) { return claim_runner_cases(tx, tenant_, runner, claim); }));
  }
  // Leaves the desktop out and the trust at its default, for tests where only the number of
  // browser cases matters.
  static CaseClaim browsers(std::uint32_t n) { return CaseClaim{.browser = n}; }
};

TEST_F(RunnerCasesTest, ClaimsWithinCapacityAndStartsTheRun) {
  const Uuid runner = add_runner("r1");
  auto run = start(new_run(), {new_case("a", {runner}), new_case("b", {runner}),
                               new_case("c", {runner})});
  // A claim without capacity comes first and must leave all three cases queued for the next one.
  EXPECT_TRUE(claim_for(runner, browsers(0)).empty());
  auto got = claim_for(runner, browsers(2));
  ASSERT_EQ(got.size(), 2u);
  for (const auto& c : got) {
    EXPECT_EQ(c.state, SuiteCaseState::dispatched);
    EXPECT_EQ(c.attempt, 1);
    EXPECT_EQ(c.agent_instance_id, runner);
  }
  EXPECT_EQ(run_of(run.id).state, SuiteRunState::running);
  // Another runner is not eligible.
  EXPECT_TRUE(claim_for(add_runner("r2"), browsers(5)).empty());
}

TEST_F(RunnerCasesTest, SerialRunsHandOutTheirNextCaseOnly) {
  const Uuid runner = add_runner("r1");
  auto n = new_run();
  n.max_parallel = 1;
  // The case with seq 2 is given first, so only ordering by seq hands out "first".
  start(n, {new_case("second", {runner}, "case", 2), new_case("first", {runner}, "case", 1)});
  auto got = claim_for(runner, browsers(3));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].test_name, "first");
  // "second" is still queued, but the dispatched case fills the only slot.
  EXPECT_TRUE(claim_for(runner, browsers(3)).empty());  // the run has no room
}

TEST_F(RunnerCasesTest, DesktopTrustKeepsCasesFromTheOtherKindOfRunner) {
  const Uuid runner = add_runner("r1");
  auto trusted = new_case("d", {runner});
  trusted.desktop = true;
  trusted.desktop_trust = DesktopTrust::trusted;
  start(new_run(), {trusted});
  // An exploring runner's claim names "trusted" as the trust it lacks.
  EXPECT_TRUE(claim_for(runner, {.browser = 0, .desktop = true, .trust = DesktopTrust::trusted})
                  .empty());
  // The same case goes to a claim naming the other trust, so the refusal above came from the trust
  // and not from capacity.
  EXPECT_EQ(claim_for(runner, {.browser = 0, .desktop = true, .trust = DesktopTrust::untrusted})
                .size(),
            1u);
}

// Both claims compete for the same queued run and case. The sum is checked because either runner
// may win.
TEST_F(RunnerCasesTest, TwoRunnersRacingForOneCaseOneWins) {
  const Uuid a = add_runner("ra"), b = add_runner("rb");
  // Repeated because the threads interleave differently each time. The case of an earlier round is
  // already dispatched, so each round offers exactly one.
  for (int round = 0; round < 5; ++round) {
    start(new_run(), {new_case("only", {a, b})});
    std::vector<SuiteRunCaseRecord> got_a, got_b;
    std::thread ta([&] { got_a = claim_for(a, browsers(1)); });
    std::thread tb([&] { got_b = claim_for(b, browsers(1)); });
    ta.join();
    tb.join();
    EXPECT_EQ(got_a.size() + got_b.size(), 1u) << "round " << round;
  }
}

TEST_F(RunnerCasesTest, RenewalStartsDispatchedCasesAndCancelsTheUnknown) {
  const Uuid runner = add_runner("r1");
  auto run = start(new_run(), {new_case("a", {runner}), new_case("b", {runner})});
  auto got = claim_for(runner, browsers(2));
  ASSERT_EQ(got.size(), 2u);
  const Uuid stranger = Uuid::v7();
  // One started case, one waiting with a note, and one id that no run has.
  std::vector<HeldCaseReport> held = {
      {got[0].id, 1, true, std::nullopt},
      {got[1].id, 1, false, std::string("waits for the desktop")},
      {stranger, 1, false, std::nullopt},
  };
  auto started = ok(in_tenant([&](Tx& tx) { return renew_held_cases(tx, tenant_, runner, held); }));
  EXPECT_EQ(started, std::vector<Uuid>{got[0].id});
  // Reported started again: no longer a first start.
  started = ok(in_tenant([&](Tx& tx) { return renew_held_cases(tx, tenant_, runner, held); }));
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(current(run.id, got[0].test_name).state, SuiteCaseState::running);
  EXPECT_EQ(current(run.id, got[1].test_name).runner_note, "waits for the desktop");

  // An old attempt and an unknown id are to be stopped.
  held[1].attempt = 0;
  auto cancel =
      ok(in_tenant([&](Tx& tx) { return select_cases_to_cancel(tx, tenant_, runner, held); }));
  std::vector<Uuid> expected = {got[1].id, stranger};
  // The ids to stop come back in ascending order, so the expected ones are sorted as well.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(cancel, expected);
}

TEST_F(RunnerCasesTest, CheckinFactsKeepTheOneWayMarks) {
  const Uuid runner = add_runner("r1");
  auto merge = [&](bool admin, bool untrusted, std::string since) {
    RunnerFactsMerge m;
    m.members["live"] = true;
    m.admin_desktop = admin;
    m.untrusted_desktop = untrusted;
    m.since = std::move(since);
    return ok(in_tenant([&](Tx& tx) { return merge_runner_checkin_facts(tx, tenant_, runner, m); }));
  };
  auto first = merge(true, true, "2026-01-01T00:00:00.000001Z");
  EXPECT_TRUE(first.admin_marked);
  EXPECT_TRUE(first.untrusted_marked);
  // The later time must not replace the stored one: both marks are already there, so this call
  // sets neither.
  auto again = merge(true, true, "2026-01-01T00:00:00.000002Z");
  EXPECT_FALSE(again.admin_marked);
  EXPECT_FALSE(again.untrusted_marked);
  auto since = ok(in_tenant([&](Tx& tx) {
    return tx.query_value<std::string>(
        "SELECT facts ->> 'admin_desktop_since' FROM agent_instance WHERE id = $1", runner);
  }));
  EXPECT_EQ(since, "2026-01-01T00:00:00.000001Z");
}

}  // namespace
}  // namespace td::store
