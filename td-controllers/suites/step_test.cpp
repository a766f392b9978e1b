/*
 * Checks the logic around the suite step without a store: the schedule gate, the choice of
 * notification entries and the comparison with the previous run. The gate runs on a clock moved by
 * hand, and the other two get small records built by on() and row(). The expected lists also fix
 * the order of the output, which follows that of the input.
 */
#include "td-controllers/suites/step.hpp"

#include <gtest/gtest.h>

#include "td-controllers/suites/notify.hpp"

namespace td::controllers::suites {
namespace {

using Clock = SuiteStepState::Clock;

TEST(SuiteScheduleGate, OpensOncePerThirtyWholeSecondsPerTenant) {
  SuiteStepState state;
  Clock::time_point t{};
  // Captured by reference, so changing t moves the gate's clock.
  state.monotonic = [&] { return t; };
  const auto a = core::Uuid::v7();
  const auto b = core::Uuid::v7();
  EXPECT_TRUE(state.take_schedule_turn(a));  // first pass of the tenant
  // 29.9 s is cut to 29, one short of the interval.
  t += std::chrono::milliseconds(29'900);
  EXPECT_FALSE(state.take_schedule_turn(a));
  EXPECT_TRUE(state.take_schedule_turn(b));  // another tenant has its own entry
  // Counted from the first pass: the refused call in between did not move the stored instant.
  t = Clock::time_point{} + std::chrono::seconds(30);
  EXPECT_TRUE(state.take_schedule_turn(a));
  // The second turn was taken at 30 s, so at 59 s only 29 have gone by.
  t += std::chrono::seconds(29);
  EXPECT_FALSE(state.take_schedule_turn(a));
}

spec::SuiteNotify on(std::vector<std::string> results, std::string url) {
  spec::SuiteNotify e;
  e.on = std::move(results);
  e.url = std::move(url);
  return e;
}

TEST(SuiteNotifications, MatchEntriesByResultExactly) {
  // An entry without results matches whatever the result. The last entry lists two spellings and
  // must still come out once for "passed".
  const std::vector<spec::SuiteNotify> entries = {on({}, "any"), on({"failed"}, "failed"),
                                                  on({"Passed", "passed"}, "passed")};
  auto urls = [&](std::string_view result) {
    std::vector<std::string> out;
    for (const auto& e : select_matching_notifications(entries, result)) out.push_back(e.url);
    return out;
  };
  EXPECT_EQ(urls("cancelled"), (std::vector<std::string>{"any"}));
  EXPECT_EQ(urls("failed"), (std::vector<std::string>{"any", "failed"}));
  EXPECT_EQ(urls("passed"), (std::vector<std::string>{"any", "passed"}));
}

// A row counts as the current try unless superseded is set.
store::SuiteRunCaseRecord row(store::SuiteCasePhase phase, std::string test,
                              std::optional<std::string> variant,
                              std::optional<store::SuiteResult> result, bool superseded = false) {
  store::SuiteRunCaseRecord c;
  c.phase = phase;
  c.test_name = std::move(test);
  c.variant = std::move(variant);
  c.result = result;
  c.superseded = superseded;
  return c;
}

TEST(SuiteNotifications, CompareWithThePreviousRunCaseByCase) {
  using P = store::SuiteCasePhase;
  using R = store::SuiteResult;
  const auto previous_id = core::Uuid::v7();
  // Two rows are there to mislead: the setup "login" shares its name with a case, and the first
  // "pay" passed but was superseded.
  const std::vector<store::SuiteRunCaseRecord> before = {
      row(P::setup, "login", std::nullopt, R::failed),
      row(P::case_, "login", std::nullopt, R::failed),
      row(P::case_, "search", "locale=de", R::error),
      row(P::case_, "cart", std::nullopt, R::cancelled),
      row(P::case_, "pay", std::nullopt, R::passed, true),  // an earlier try
      row(P::case_, "pay", std::nullopt, R::failed),
  };
  const std::vector<store::SuiteRunCaseRecord> now = {
      row(P::case_, "login", std::nullopt, R::passed),        // fixed
      row(P::case_, "search", "locale=de", R::unknown),       // still failing
      row(P::case_, "search", "locale=en", R::failed),        // new: not run before
      row(P::case_, "cart", std::nullopt, R::failed),         // new: cancelled before
      row(P::case_, "pay", std::nullopt, R::failed),          // still failing (current try)
      row(P::case_, "gone", std::nullopt, std::nullopt),      // no result: left out
      row(P::teardown, "login", std::nullopt, R::failed),     // the setup row is not its peer
  };
  // Rows pair up by phase, test and variant. "pay" meets its current failed row; taking the
  // superseded pass instead would make it a new failure. Error and unknown count as failing,
  // cancelled does not, so "search [locale=de]" is still failing while "cart" is new.
  const auto c = build_suite_run_comparison(previous_id, before, now);
  EXPECT_EQ(c.run, previous_id);
  EXPECT_EQ(c.fixed, (std::vector<std::string>{"login"}));
  EXPECT_EQ(c.still_failing, (std::vector<std::string>{"search [locale=de]", "pay"}));
  // Names carry no phase: this "login" is the teardown row, the one under fixed is the case row.
  EXPECT_EQ(c.new_failures,
            (std::vector<std::string>{"search [locale=en]", "cart", "login"}));
}

}  // namespace
}  // namespace td::controllers::suites
