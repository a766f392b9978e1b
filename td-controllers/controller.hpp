#pragma once
// The controller of one replica. The replicas sharing a database divide its
// shards through session advisory locks held on each controller's own
// connection (application name "taldrin-controller:" and the replica id,
// so that they can count each other). Every tick begins with a rebalance
// towards an even share (ceil(shards / controllers)): above it, a replica
// gives up its highest shards; below it, it takes free ones from 0
// upwards. While the tick runs, a liveness check pings the connection (and
// about once a minute marks the held shards alive); a failing statement,
// or a tick that cannot read its tenants, loses the connection: the locks
// go with it, the held set is emptied, and the controller reconnects after
// a pause.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td-api/controller_stats.hpp"
#include "td-controllers/context.hpp"
#include "td-store/pg/pg_conn.hpp"

namespace td::controllers {

inline constexpr std::string_view SHARD_CONNECTION_LOST_MESSAGE =
    "controller shard connection lost";

// ceil(shard_count / n), n being the live controllers (at least 1).
std::int64_t shard_target(std::int64_t controllers, std::int32_t shard_count);

// One rebalance on the controller's connection, from the shards held so
// far; the shards held afterwards. Newly taken shards get their liveness
// row.
StoreResult<api::ShardSet> rebalance_shards(store::Connection& conn, api::ShardSet held,
                                            std::int32_t shard_count);

// Called after each rebalance with the shards held for the tick.
using RebalanceObserver = std::function<void(const api::ShardSet&)>;

// The controller task; never returns (it ends when cancelled).
boost::asio::awaitable<void> run_controller(std::shared_ptr<ControllerContext> context,
                                            std::shared_ptr<api::HeldShards> held,
                                            RebalanceObserver observer = {});

}  // namespace td::controllers
