// The runs' notice that a tenant's tests changed is part of the answer: a
// notice that cannot be sent answers the database error. The suite runs
// whose cases the post changed are announced after it, once each, in id
// order.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-api/agent/taldrin_agent/results.hpp"
#include "td-api/state/app_state.hpp"
#include "testing/runner_intake.hpp"

namespace td::api::agent::taldrin_agent {
namespace {

using td::testing::NotifyListener;
using td::testing::ok;

using ResultsIntake = td::testing::RunnerIntakeTest;

TEST_F(ResultsIntake, ANoticeThatCannotBeSentAnswersTheDatabaseError) {
  const Uuid runner = add_runner("r1");
  const ResultsPost nothing;
  // The limits' transaction takes the one session there is.
  auto failing = take_results(*state_closing_after(1), runner_row(runner), nothing, std::nullopt);
  ASSERT_FALSE(failing);
  EXPECT_GE(failing.error().status, 500);

  auto sent = take_results(*state_closing_after(100), runner_row(runner), nothing, std::nullopt);
  ASSERT_TRUE(sent) << sent.error().code;
  EXPECT_TRUE(sent->empty());
}

TEST_F(ResultsIntake, ChangedSuiteRunsAreAnnouncedOnceEachInIdOrderAfterTheNotice) {
  const Uuid runner = add_runner("r1");
  // The first run started has the lower id; its cases are posted last.
  auto first = start(new_run(), {new_case("a", {runner}), new_case("b", {runner})});
  auto second = start(new_run(), {new_case("c", {runner})});
  ASSERT_LT(first.id, second.id);
  ResultsPost post;
  for (const auto& [run, test] : std::vector<std::pair<Uuid, std::string>>{
           {second.id, "c"}, {first.id, "a"}, {first.id, "b"}}) {
    const auto c = current(run, test);
    ASSERT_TRUE(claim(c.id, runner));
    start_case(c.id);
    RunResult result;
    result.run_id = Uuid::v7();
    result.test = test;
    result.script_hash = std::string(64, '0');
    result.started_at = core::now();
    result.case_id = c.id;
    result.attempt = static_cast<std::uint32_t>(current(run, test).attempt);
    post.runs.push_back({result, false});
  }

  NotifyListener events(db_.app_conninfo, {"td_events"});
  auto receipts = take_results(*state_closing_after(100), runner_row(runner), post, std::nullopt);
  ASSERT_TRUE(receipts) << receipts.error().code;
  ASSERT_EQ(receipts->size(), 3u);
  for (const auto& r : *receipts) EXPECT_EQ(r.status, ReceiptStatus::stored);

  const std::string marker = send_marker("td_events");
  // The tenant's notice first (it names no kind), then each changed run.
  std::vector<std::string> seen;
  for (const auto& payload : events.until(marker)) {
    auto event = boost::json::parse(payload).as_object();
    if (!event.contains("kind"))
      seen.emplace_back(std::string("notice ") + event.at("topic").as_string().c_str());
    else if (event.at("kind") == "suite_run.changed")
      seen.emplace_back(event.at("id").as_string());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"notice tests", first.id.to_string(),
                                            second.id.to_string()}));
}

}  // namespace
}  // namespace td::api::agent::taldrin_agent
