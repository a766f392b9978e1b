#pragma once
// One controller tick over the shards this replica holds: read their
// tenants, run one group of passes per shard (the groups concurrently),
// the installation jobs on the holder of shard 0 when jobs are due, record
// the completed passes, then serve reconcile requests until the tick timer
// fires.

#include <chrono>
#include <optional>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "td-api/controller_stats.hpp"
#include "td-controllers/context.hpp"
#include "td-store/pg/notify.hpp"

namespace td::controllers {

inline constexpr std::string_view INSTALLATION_JOBS_FAILED_MESSAGE = "installation jobs failed";
inline constexpr std::string_view RECONCILE_FAILED_MESSAGE = "reconcile failed";

// A periodic schedule whose first firing is at `next`. Firings missed
// while work ran are taken one after another at once; the schedule itself
// never shifts.
struct TickTimer {
  std::chrono::steady_clock::time_point next;
  std::chrono::steady_clock::duration period;

  // True, and the schedule moves one period on, when a firing is due.
  bool take_firing(std::chrono::steady_clock::time_point now);
};

// What outlives one tick: it belongs to the controller's connection.
struct TickState {
  store::Subscription subscription;  // td_cache
  TickTimer timer;
  std::set<Uuid> pending_reconciles;
  // When the jobs last ran; none: due at the next tick.
  std::optional<std::chrono::steady_clock::time_point> jobs_at;
};

// Succeeds when the tick timer fires; fails when the tenants of the held
// shards cannot be read.
boost::asio::awaitable<Result<void>> run_controller_tick(ControllerContext& context,
                                                         const api::ShardSet& held,
                                                         TickState& state);

// The next receipt of `sub` before `deadline` (empty at the deadline).
// Unlike a plain wait it gives up at once when its coroutine is cancelled.
// Runs on a strand (or a one-thread executor).
boost::asio::awaitable<store::Received> receive_before(
    store::Subscription& sub, std::chrono::steady_clock::time_point deadline);

}  // namespace td::controllers
