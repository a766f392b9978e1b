/*
 * Keeps the shard count, the backup claim and the state of controller shards in PostgreSQL, and
 * leaves races between replicas to the database. Times are compared with the database's now(), so
 * the replicas' own clocks play no part. For a shard the order is lock, record, then touch:
 * touching only updates a row that recording has created. The resumed time that recording keeps is
 * what a tenant's lookup reads.
 */
#include "td-store/installation.hpp"

#include "td-store/pg/pool.hpp"

namespace td::store {

std::int32_t clamp_shard_count(std::int32_t requested) {
  if (requested < MIN_SHARD_COUNT) return MIN_SHARD_COUNT;
  if (requested > MAX_SHARD_COUNT) return MAX_SHARD_COUNT;
  return requested;
}

// The base has its low 32 bits clear, so each shard from 0 up gets a key of its own: shard 3 gives
// 0x544400000003.
std::int64_t controller_shard_lock_key(std::int32_t shard) {
  return CONTROLLER_SHARD_LOCK_BASE + shard;
}

template <class Executor>
StoreResult<std::int32_t> ensure_installation(Executor& executor, std::int32_t requested_shards) {
  // An existing row wins over the request: with 8 stored, asking for 16 returns 8. An insert
  // racing with another waits for it to finish, and the separate SELECT then reads the stored
  // count.
  auto inserted =
      executor.execute("INSERT INTO installation (shards) VALUES ($1) ON CONFLICT (id) DO NOTHING",
                       clamp_shard_count(requested_shards));
  if (!inserted) return store_fail(std::move(inserted.error()));
  return executor.template query_value<std::int32_t>("SELECT shards FROM installation");
}

StoreResult<bool> claim_backup(const StorePool& pool, double interval_seconds) {
  auto tx = begin_platform_tx(pool);
  if (!tx) return store_fail(std::move(tx.error()));
  // Test and update are one statement. A concurrent claimer waits for the row, then finds the
  // fresh `backup_at` and changes 0 rows. Without an installation row nobody can claim.
  auto changed = tx->execute(
      "UPDATE installation SET backup_at = now() "
      "WHERE backup_at IS NULL OR backup_at <= now() - make_interval(secs => $1)",
      interval_seconds);
  if (!changed) return store_fail(std::move(changed.error()));
  if (auto done = tx->commit(); !done) return store_fail(std::move(done.error()));
  return *changed == 1;
}

// PostgreSQL grants a session a lock it already holds once more, and each grant needs its own
// unlock.
StoreResult<bool> try_lock_controller_shard(Connection& conn, std::int32_t shard) {
  return conn.query_value<bool>("SELECT pg_try_advisory_lock($1)",
                                controller_shard_lock_key(shard));
}

StoreResult<void> unlock_controller_shard(Connection& conn, std::int32_t shard) {
  // The returned flag is not read, so releasing a shard this session doesn't hold succeeds too.
  auto r = conn.query("SELECT pg_advisory_unlock($1)", controller_shard_lock_key(shard));
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

// Limited to this database: other installations may share the server, and
// their controllers are no replicas of this one.
StoreResult<std::int64_t> count_controller_replicas(Connection& conn) {
  // The pattern repeats CONTROLLER_APPLICATION_PREFIX as text; change both together.
  return conn.query_value<std::int64_t>(
      "SELECT count(DISTINCT application_name) FROM pg_stat_activity "
      "WHERE application_name LIKE 'taldrin-controller:%' AND datname = current_database()");
}

StoreResult<void> record_controller_shard(Connection& conn, std::int32_t shard) {
  // In the update, `s.alive_at` is still the old value although the same statement sets it. Last
  // alive 11 minutes ago means resumed now; 9 minutes ago keeps the old time.
  auto r = conn.execute(
      "INSERT INTO controller_shard AS s (shard, alive_at, resumed_at) VALUES ($1, now(), now()) "
      "ON CONFLICT (shard) DO UPDATE SET alive_at = now(), "
      "resumed_at = CASE WHEN s.alive_at < now() - interval '10 minutes' THEN now() "
      "ELSE s.resumed_at END",
      shard);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

template <class Executor>
StoreResult<void> touch_controller_shards(Executor& executor,
                                          const std::vector<std::int32_t>& shards) {
  // A shard without a row is skipped silently, and an empty list updates nothing; both succeed.
  auto r = executor.execute("UPDATE controller_shard SET alive_at = now() WHERE shard = ANY($1)",
                            shards);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

template <class Executor>
StoreResult<std::optional<Timestamp>> shard_resumed_at(Executor& executor, const Uuid& tenant_id) {
  auto row = executor.query_opt(
      "SELECT s.resumed_at FROM tenant t JOIN controller_shard s ON s.shard = t.shard "
      "WHERE t.id = $1",
      tenant_id);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<Timestamp>();
  auto at = (*row)->template get<Timestamp>("resumed_at");
  if (!at) return store_fail(std::move(at.error()));
  return std::optional<Timestamp>(*at);
}

// The template bodies live in this source file, so every executor type used elsewhere must be
// instantiated here or linking fails.
#define TD_INSTALLATION_EXECUTOR(E)                                                            \
  template StoreResult<std::int32_t> ensure_installation<E>(E&, std::int32_t);                 \
  template StoreResult<void> touch_controller_shards<E>(E&, const std::vector<std::int32_t>&); \
  template StoreResult<std::optional<Timestamp>> shard_resumed_at<E>(E&, const Uuid&);
TD_INSTALLATION_EXECUTOR(Tx)
TD_INSTALLATION_EXECUTOR(Connection)
TD_INSTALLATION_EXECUTOR(PooledConnection)
#undef TD_INSTALLATION_EXECUTOR

}  // namespace td::store
