// A runner's poll that hands it cases announces their suite runs with the
// transaction that changed them: the announcement needs no session of its
// own, so a pool with none to spare loses none.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "td-api/agent/taldrin_agent/case_poll.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/agents.hpp"
#include "td-store/runner_cases.hpp"
#include "testing/runner_intake.hpp"

namespace td::api::agent::taldrin_agent {
namespace {

using td::testing::NotifyListener;
using td::testing::ok;

using CasePollEvents = td::testing::RunnerIntakeTest;

TEST_F(CasePollEvents, TheRunIsAnnouncedWithTheClaimThoughNoSessionIsLeft) {
  const Uuid runner = add_runner("r1");
  auto run = start(new_run(), {new_case("a", {runner})});
  NotifyListener events(db_.app_conninfo, {"td_events"});
  auto state = state_closing_after(1);

  CaseCapacity capacity;
  capacity.browser = 1;
  auto answer = poll_runner_cases(*state, runner_row(runner), {}, capacity, false, false);
  ASSERT_TRUE(answer) << answer.error().code;
  ASSERT_TRUE(*answer);
  // The case was handed out (its Test here builds no job, so it ended too).
  EXPECT_NE(run_of(run.id).state, store::SuiteRunState::queued);

  EXPECT_EQ(changed_runs(events), std::vector<std::string>{run.id.to_string()});
}

// A case reported started for the first time is renewed in a transaction of
// its own: what fails after it (reading the started cases' runs,
// announcing them) leaves it renewed.
TEST_F(CasePollEvents, AFirstStartStaysRenewedWhenWhatFollowsFails) {
  const Uuid runner = add_runner("r1");
  auto run = start(new_run(), {new_case("a", {runner}), new_case("b", {runner})});
  auto got = ok(in_tenant([&](store::Tx& tx) {
    return store::claim_runner_cases(tx, tenant_, runner, store::CaseClaim{.browser = 2});
  }));
  ASSERT_EQ(got.size(), 2u);

  // The pool has no session left once the renewal took its one.
  auto closing = state_closing_after(1);
  const std::vector<store::HeldCaseReport> first = {{got[0].id, 1, true, std::nullopt}};
  auto failed = renew_held(*closing, runner_row(runner), first);
  EXPECT_FALSE(failed);
  EXPECT_EQ(current(run.id, got[0].test_name).state, store::SuiteCaseState::running);

  // With sessions to spare the run is announced after the renewal.
  NotifyListener events(db_.app_conninfo, {"td_events"});
  auto state = state_closing_after(100);
  const std::vector<store::HeldCaseReport> second = {{got[0].id, 1, true, std::nullopt},
                                                     {got[1].id, 1, true, std::nullopt}};
  auto renewed = renew_held(*state, runner_row(runner), second);
  ASSERT_TRUE(renewed) << renewed.error().code;
  EXPECT_TRUE(*renewed);
  EXPECT_EQ(current(run.id, got[1].test_name).state, store::SuiteCaseState::running);
  EXPECT_EQ(changed_runs(events), std::vector<std::string>{run.id.to_string()});
}

}  // namespace
}  // namespace td::api::agent::taldrin_agent
