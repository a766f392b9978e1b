#pragma once
// The installation's single row (shard count fixed at the first start, the
// claim of the next scheduled backup) and the database side of controller
// shards: session advisory locks by which a replica holds a shard, the
// count of live controller replicas and the shards' liveness rows.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_conn.hpp"

namespace td::store {

inline constexpr std::int32_t MIN_SHARD_COUNT = 1;
inline constexpr std::int32_t MAX_SHARD_COUNT = 1024;

// The ASCII letters "TD" in bits 32 to 47; the shard number in the low bits.
inline constexpr std::int64_t CONTROLLER_SHARD_LOCK_BASE = 0x544400000000;

// Application names of the replicas' controller sessions begin with this,
// followed by the replica's own identifier.
inline constexpr std::string_view CONTROLLER_APPLICATION_PREFIX = "taldrin-controller:";

// A requested shard count brought into 1..1024.
std::int32_t clamp_shard_count(std::int32_t requested);

std::int64_t controller_shard_lock_key(std::int32_t shard);

// Inserts the installation row with the clamped count unless it exists, and
// returns the stored count: the first start fixes it for good.
// Executor: a Tx, a Connection or a PooledConnection.
template <class Executor>
StoreResult<std::int32_t> ensure_installation(Executor& executor, std::int32_t requested_shards);

// Claims the next scheduled backup in a platform transaction of its own:
// true when `backup_at` was absent or at least `interval_seconds` old and
// this call moved it to now. Of concurrent claimers exactly one wins.
StoreResult<bool> claim_backup(const StorePool& pool, double interval_seconds);

// Controller shards. The locks belong to the session, so these run on the
// replica's dedicated controller connection, never on a pooled one.

// pg_try_advisory_lock on the shard's key: true when this session now holds
// it. Never waits.
StoreResult<bool> try_lock_controller_shard(Connection& conn, std::int32_t shard);
StoreResult<void> unlock_controller_shard(Connection& conn, std::int32_t shard);

// Distinct application names of this database's sessions that begin with
// CONTROLLER_APPLICATION_PREFIX, the caller's own connection included.
StoreResult<std::int64_t> count_controller_replicas(Connection& conn);

// Upserts the shard's liveness row right after its lock was won: alive now,
// and resumed now when the row is new or was last alive more than ten
// minutes ago.
StoreResult<void> record_controller_shard(Connection& conn, std::int32_t shard);

// Moves `alive_at` of the given shards to now.
template <class Executor>
StoreResult<void> touch_controller_shards(Executor& executor,
                                          const std::vector<std::int32_t>& shards);

// `resumed_at` of the tenant's shard; absent when the tenant or its shard
// row does not exist.
template <class Executor>
StoreResult<std::optional<Timestamp>> shard_resumed_at(Executor& executor, const Uuid& tenant_id);

}  // namespace td::store
