#include "td-store/pg/db.hpp"

namespace td::store {

// --- Tx -------------------------------------------------------------------------

Tx::Tx(Tx&& other) noexcept
    : conn_(std::move(other.conn_)), open_(std::exchange(other.open_, false)) {}

Tx::~Tx() { rollback(); }

StoreResult<Rows> Tx::run(std::string_view sql, std::span<const Param> params) {
  if (!open_) return store_fail(StoreError::database("the transaction is already finished"));
  return conn_.connection().run(sql, params);
}

StoreResult<void> Tx::commit() {
  if (!open_) return store_fail(StoreError::database("the transaction is already finished"));
  // After a failed statement the server answers COMMIT with a rollback and
  // no error: that must not pass for a commit.
  if (conn_.connection().in_failed_transaction()) {
    rollback();
    StoreError e = StoreError::database(
        "current transaction is aborted, commands ignored until end of transaction block");
    e.sqlstate = "25P02";
    return store_fail(std::move(e));
  }
  open_ = false;
  auto done = conn_.connection().run_script("COMMIT");
  // A commit that failed in the server (deferred constraint, serialization)
  // has ended the transaction; one that failed on the wire leaves the session
  // broken, and the pool closes it.
  conn_ = {};
  return done;
}

void Tx::rollback() {
  if (!open_) return;
  open_ = false;
  if (!conn_.connection().run_script("ROLLBACK")) conn_.discard();
  conn_ = {};
}

struct TxAccess {
  // A session already inside BEGIN.
  static Tx adopt(PooledConnection conn) { return Tx(std::move(conn)); }
};

namespace {

// Opens a transaction and runs its first statement in the same round trip.
// That round trip also checks the session: a reused one that turns out to
// be dead is closed and the next one tried, as the pool's own check would.
StoreResult<Tx> begin_with(const Pool& pool, std::string_view sql, std::span<const Param> params) {
  for (;;) {
    auto conn = pool.acquire_unchecked();
    if (!conn) return store_fail(std::move(conn.error()));
    auto r = conn->connection().begin_with(sql, params);
    if (r) return TxAccess::adopt(std::move(*conn));
    if (conn->connection().broken()) {
      conn->discard();
      if (conn->reused()) continue;
      return store_fail(std::move(r.error()));
    }
    // The server refused the statement: roll back what BEGIN opened.
    if (!conn->connection().run_script("ROLLBACK")) conn->discard();
    return store_fail(std::move(r.error()));
  }
}

}  // namespace

StoreResult<Tx> begin_tx(const Pool& pool) { return begin_with(pool, "SELECT 1", {}); }

// --- settings ---------------------------------------------------------------------

StoreResult<ConnectOptions> store_connect_options(std::string_view url) {
  auto options = parse_connect_options(url);
  if (!options) return options;
  std::string opts;
  if (const auto* given = options->get("options"); given && !given->empty()) opts = *given + " ";
  opts += "-c search_path=taldrin";
  options->set("options", std::move(opts));
  options->set("application_name", "taldrin");
  return options;
}

StoreResult<StorePool> connect_pool(std::string_view url,
                                    std::optional<std::string_view> direct_url,
                                    std::uint32_t pool_size) {
  PoolSettings settings;
  settings.max_size = pool_size;
  return connect_pool(url, direct_url, std::move(settings));
}

StoreResult<StorePool> connect_pool(std::string_view url,
                                    std::optional<std::string_view> direct_url,
                                    PoolSettings settings) {
  auto options = store_connect_options(url);
  if (!options) return store_fail(std::move(options.error()));
  ConnectOptions direct = *options;
  if (direct_url) {
    auto d = store_connect_options(*direct_url);
    if (!d) return store_fail(std::move(d.error()));
    direct = std::move(*d);
  }
  auto pool = Pool::open(std::move(*options), std::move(settings));
  if (!pool) return store_fail(std::move(pool.error()));
  {
    auto first = pool->acquire();
    if (!first) return store_fail(std::move(first.error()));
  }
  return StorePool{std::move(direct), std::move(*pool)};
}

// --- scoped transactions --------------------------------------------------------

// A failing setting rolls the transaction back: no half-scoped transaction
// reaches a caller.
StoreResult<Tx> begin_tenant_tx(const StorePool& pool, const Uuid& tenant_id) {
  const Param id[] = {tenant_id.to_string()};
  return begin_with(pool.pool, "SELECT set_config('taldrin.tenant', $1, true)", id);
}

StoreResult<Tx> begin_platform_tx(const StorePool& pool) {
  return begin_with(pool.pool, "SELECT set_config('taldrin.scope', 'platform', true)", {});
}

StoreResult<void> scope_tx_to_tenant(Tx& tx, const Uuid& tenant_id) {
  auto r = tx.query(
      "SELECT set_config('taldrin.scope', '', true), set_config('taldrin.tenant', $1, true)",
      tenant_id.to_string());
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<Tx> begin_scoped_tx(const StorePool& pool, const TxScope& scope) {
  return scope.tenant_id ? begin_tenant_tx(pool, *scope.tenant_id) : begin_platform_tx(pool);
}

// --- single statements ------------------------------------------------------------

StoreResult<void> ping_database(Connection& conn) {
  auto r = conn.query("SELECT 1");
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<void> ping_database(const StorePool& pool) {
  auto conn = pool.pool.acquire();
  if (!conn) return store_fail(std::move(conn.error()));
  return ping_database(conn->connection());
}

StoreResult<void> lock_tx_key(Tx& tx, std::string_view key) {
  auto r = tx.query("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", key);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

}  // namespace td::store
