/*
 * Keeps a replica's share of the shards for as long as its database connection lives, and starts
 * over when it is lost. Each round on a connection rebalances the locks, publishes the shards now
 * held, and runs one tick beside a liveness loop. A tick that succeeds leads to the next
 * rebalance; a failure of any of the three ends the connection. The outer loop then empties the
 * published set, pauses and connects again.
 */
#include "td-controllers/controller.hpp"

#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-controllers/pass.hpp"
#include "td-controllers/tick.hpp"
#include "td-store/installation.hpp"
#include "td-store/reconcile.hpp"

namespace td::controllers {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using api::state::run_blocking;

// Adding n - 1 before the whole-number division rounds up: 10 shards over 3 controllers give (10 +
// 2) / 3 = 4. A count below 1 is taken as 1, which also keeps the divisor from being zero.
std::int64_t shard_target(std::int64_t controllers, std::int32_t shard_count) {
  const std::int64_t n = controllers >= 2 ? controllers : 1;
  return (static_cast<std::int64_t>(shard_count) + n - 1) / n;
}

// Works on its own copy of the set. After an error the locks may already differ from what the
// caller has, so the caller must drop the connection rather than carry on with its old set.
StoreResult<api::ShardSet> rebalance_shards(store::Connection& conn, api::ShardSet held,
                                            std::int32_t shard_count) {
  auto controllers = store::count_controller_replicas(conn);
  if (!controllers) return store_fail(std::move(controllers.error()));
  const std::int64_t target = shard_target(*controllers, shard_count);
  // With shards 0 to 9 held and a target of 4, this unlocks 9 down to 4 and keeps 0 to 3. The loop
  // below then has nothing to take.
  while (static_cast<std::int64_t>(held.size()) > target) {
    const std::int32_t highest = *held.rbegin();
    if (auto r = store::unlock_controller_shard(conn, highest); !r) return store_fail(r.error());
    held.erase(highest);
  }
  for (std::int32_t shard = 0;
       shard < shard_count && static_cast<std::int64_t>(held.size()) < target; ++shard) {
    // Session advisory locks stack: locking a held shard again would succeed and then need a
    // second unlock.
    if (held.contains(shard)) continue;
    auto locked = store::try_lock_controller_shard(conn, shard);
    if (!locked) return store_fail(std::move(locked.error()));
    // Another session still holds it. That is no error; the replica may end below its target and
    // tries again at the next rebalance.
    if (!*locked) continue;
    if (auto r = store::record_controller_shard(conn, shard); !r) return store_fail(r.error());
    held.insert(shard);
  }
  return held;
}

namespace {

// Pings the connection on every firing; marks the shards alive instead
// once a heartbeat period has passed. Ends only when a statement fails.
asio::awaitable<Result<void>> keep_shards_alive(ControllerContext& context, store::Connection& conn,
                                                const std::vector<std::int32_t>& shards,
                                                Clock::time_point& heartbeat_at) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first check is due at once. Later times are counted from the planned one, not from the end
  // of the statement, so slow checks do not stretch the period.
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += context.timing.liveness_check;
    StoreResult<void> done;
    // The caller keeps this time across ticks. This loop restarts with each tick, so a time of its
    // own would start over before a longer heartbeat period had passed.
    if (Clock::now() - heartbeat_at >= context.timing.heartbeat) {
      heartbeat_at = Clock::now();
      done = co_await run_blocking(*context.blocking,
                                   [&] { return store::touch_controller_shards(conn, shards); });
    } else {
      done = co_await run_blocking(*context.blocking, [&] { return store::ping_database(conn); });
    }
    if (!done) co_return fail("shard lock connection lost: " + done.error().message);
  }
}

// One controller connection from opening to its loss; the loss's message.
asio::awaitable<std::string> run_connection(ControllerContext& context, api::HeldShards& held,
                                            const RebalanceObserver& observer) {
  store::ConnectOptions options = context.db.direct_options;
  // The other replicas count controllers by this name, so it must be set before the connection
  // opens.
  options.set("application_name",
              std::string(store::CONTROLLER_APPLICATION_PREFIX) + context.replica_id);
  auto opened =
      co_await run_blocking(*context.blocking, [&] { return store::Connection::open(options); });
  if (!opened) co_return opened.error().message;
  store::Connection& conn = *opened;

  // Lives as long as the connection, so what it carries from tick to tick starts afresh after a
  // reconnect.
  TickState state{
      store::subscribe_notifications(context.notifications, store::RECONCILE_CHANNEL),
      TickTimer{Clock::now(), context.timing.tick},
      {},
      std::nullopt,
  };
  Clock::time_point heartbeat_at = Clock::now();

  for (;;) {
    auto rebalanced = co_await run_blocking(*context.blocking, [&] {
      return rebalance_shards(conn, held.copy(), context.shard_count);
    });
    if (!rebalanced) co_return rebalanced.error().message;
    const api::ShardSet shards = std::move(*rebalanced);
    held.replace(shards);
    context.stats->mark_shards_held(shards);
    if (observer) observer(shards);

    const std::vector<std::int32_t> listed(shards.begin(), shards.end());
    using namespace asio::experimental::awaitable_operators;
    // Whichever ends first cancels the other, and both have finished before this resumes, so
    // neither still uses the locals or the connection at the next rebalance.
    auto ended = co_await (run_controller_tick(context, shards, state) ||
                           keep_shards_alive(context, conn, listed, heartbeat_at));
    if (ended.index() == 0) {
      if (auto& tick = std::get<0>(ended); !tick) co_return tick.error().message;
    } else {
      // The liveness loop returns only on failure, so there is an error to read here.
      co_return std::get<1>(ended).error().message;
    }
  }
}

}  // namespace

asio::awaitable<void> run_controller(std::shared_ptr<ControllerContext> context,
                                     std::shared_ptr<api::HeldShards> held,
                                     RebalanceObserver observer) {
  for (;;) {
    // The connection is closed when run_connection returns: the database
    // then releases every shard lock of this replica.
    std::string error = co_await run_connection(*context, *held, observer);
    // Emptied before the pause, so readers do not see shards as held while the replica waits
    // without a connection.
    held->clear();
    controller_log().warn(SHARD_CONNECTION_LOST_MESSAGE, {{"error", error}});
    asio::steady_timer pause(co_await asio::this_coro::executor, context->timing.reconnect_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace td::controllers
