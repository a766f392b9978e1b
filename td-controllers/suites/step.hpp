#pragma once
// The controller step `suite_runs`: moves the tenant's open suite runs on
// (queued cases handed to runners, stalled cases ended, runs settled),
// announces each changed run once after the commit, runs the suite
// scheduler at most once every 30 seconds per tenant and process, and
// hands up to 50 finished runs to their completion notifications.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "td-controllers/context.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::controllers::suites {

inline constexpr std::int64_t SCHEDULER_INTERVAL_SECONDS = 30;
inline constexpr std::int64_t NOTIFICATION_BATCH = 50;
inline constexpr std::uint32_t SERVER_TEST_API_VERSION = 1;

// What the step keeps for the life of the process.
struct SuiteStepState {
  using Clock = std::chrono::steady_clock;
  render::SpecTreeCache* trees = nullptr;
  // When the process began scheduling: the lower bound of a Suite's first
  // search.
  core::Timestamp schedule_baseline = core::now();
  // Per tenant, the start of its last scheduler pass in this process.
  std::mutex gate_mutex;
  std::map<core::Uuid, Clock::time_point> schedule_gate;
  // Tests move the clocks.
  std::function<Clock::time_point()> monotonic = [] { return Clock::now(); };
  std::function<core::Timestamp()> wall = [] { return core::now(); };
  std::chrono::milliseconds notification_timeout{15000};

  // True, and the tenant's instant set, when its scheduler is due.
  bool take_schedule_turn(const core::Uuid& tenant);
};

Result<void> run_suite_runs_step(ControllerContext& context, SuiteStepState& state,
                                 const core::Uuid& tenant);

boost::asio::awaitable<Result<void>> run_suite_runs_step_async(ControllerContext& context,
                                                               SuiteStepState& state,
                                                               core::Uuid tenant);

TenantStep make_suite_runs_step(std::shared_ptr<SuiteStepState> state);

}  // namespace td::controllers::suites
