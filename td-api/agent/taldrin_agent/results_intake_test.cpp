// The runs' notice that a tenant's tests changed is part of the answer: a
// notice that cannot be sent answers the database error.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "td-api/agent/taldrin_agent/results.hpp"
#include "td-api/state/app_state.hpp"
#include "testing/store_suite_runs.hpp"

namespace td::api::agent::taldrin_agent {
namespace {

using td::testing::ok;

class ResultsIntake : public td::testing::SuiteStoreTest {
 protected:
  // A state whose pool is closed as soon as it lent `loans` sessions.
  std::shared_ptr<state::AppState> state_closing_after(int loans) {
    auto closer = std::make_shared<std::optional<store::Pool>>();
    auto lent = std::make_shared<std::atomic<int>>(0);
    store::PoolSettings settings;
    settings.slow_acquire_threshold = std::chrono::milliseconds(0);
    settings.on_slow_acquire = [closer, lent, loans](std::chrono::milliseconds) {
      if (*closer && ++*lent == loans) (*closer)->close();
    };
    auto pool = td::testing::open_store_pool(db_, settings);
    auto handle = pool.pool;
    state::AppStateInputs inputs{std::move(pool), {}, "test-replica", false, "", nullptr, nullptr};
    auto built = state::build_app_state(std::move(inputs));
    if (!built) throw std::runtime_error(built.error().message);
    *closer = handle;
    return *built;
  }

  store::AgentInstance runner_row(const Uuid& id) {
    auto row = ok(
        in_tenant([&](store::Tx& tx) { return store::find_agent_instance_by_id(tx, tenant_, id); }));
    if (!row) throw std::runtime_error("no runner");
    return *row;
  }
};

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

}  // namespace
}  // namespace td::api::agent::taldrin_agent
