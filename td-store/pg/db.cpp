#include "td-store/pg/db.hpp"

#include "td-store/pg/tx_batch.hpp"

namespace td::store {

// --- Tx -------------------------------------------------------------------------

Tx::Tx(Tx&& other) noexcept
    : conn_(std::move(other.conn_)), pool_(other.pool_), opening_(std::move(other.opening_)),
      at_commit_(std::move(other.at_commit_)), open_(std::exchange(other.open_, false)),
      relaxed_commit_(other.relaxed_commit_) {}

Tx::~Tx() { rollback(); }

void Tx::abandon() {
  open_ = false;
  opening_.reset();
  at_commit_.clear();
  conn_ = {};
}

void Tx::run_at_commit(std::string sql, std::vector<Param> params) {
  at_commit_.push_back({std::move(sql), std::move(params)});
}

Tx::SessionFate Tx::replace_broken_session() {
  if (!conn_.connection().broken()) return SessionFate::usable;
  const bool retry = conn_.reused();
  conn_.discard();
  if (retry)
    if (auto next = pool_.acquire_unchecked()) {
      conn_ = std::move(*next);
      return SessionFate::replaced;
    }
  return SessionFate::lost;
}

Tx::SessionFate Tx::lose_broken_session() {
  if (!conn_.connection().broken()) return SessionFate::usable;
  conn_.discard();
  return SessionFate::lost;
}

// Ends a transaction whose opening the server refused: roll back what
// BEGIN opened.
void Tx::give_up(SessionFate fate) {
  if (fate == SessionFate::usable && !conn_.connection().run_script("ROLLBACK")) conn_.discard();
  abandon();
}

StoreResult<void> Tx::begin_now() {
  for (;;) {
    const Connection::Statement opening{opening_->sql, opening_->params};
    auto failed = Connection::BatchFailure::none;
    auto r = conn_.connection().run_batch(&opening, {}, failed);
    if (r) {
      opening_.reset();
      return {};
    }
    const auto fate = replace_broken_session();
    if (fate == SessionFate::replaced) continue;
    give_up(fate);
    return store_fail(std::move(r.error()));
  }
}

StoreResult<std::vector<Rows>> Tx::run_batch(std::span<const Connection::Statement> statements) {
  if (!open_) return store_fail(StoreError::database("the transaction is already finished"));
  for (;;) {
    const Connection::Statement opening{opening_ ? std::string_view(opening_->sql) : "",
                                        opening_ ? std::span<const Param>(opening_->params)
                                                 : std::span<const Param>()};
    auto failed = Connection::BatchFailure::none;
    auto rows = conn_.connection().run_batch(opening_ ? &opening : nullptr, statements, failed);
    switch (failed) {
      case Connection::BatchFailure::none:
      case Connection::BatchFailure::statement:  // the transaction stays, aborted
        opening_.reset();
        return rows;
      case Connection::BatchFailure::unprepared: {
        // Inside the transaction the statement fails as any other would.
        if (opening_)
          if (auto begun = begin_now(); !begun) return store_fail(std::move(begun.error()));
        for (const auto& statement : statements)
          if (auto r = conn_.connection().run(statement.sql, statement.params); !r)
            return store_fail(std::move(r.error()));
        return rows;
      }
      case Connection::BatchFailure::unsent: {
        if (!opening_) return rows;  // the session broke inside the transaction
        const auto fate = replace_broken_session();
        if (fate == SessionFate::replaced) continue;
        give_up(fate);
        return rows;
      }
      case Connection::BatchFailure::session:
        // The server may have run the statements, and a COMMIT among them:
        // sent again they could run twice. The caller hears of the lost
        // session instead.
        if (opening_) give_up(lose_broken_session());
        return rows;
    }
  }
}

Connection& Tx::connection() {
  // A failure leaves the transaction finished; the session's next statement
  // reports it.
  if (open_ && opening_) (void)begin_now();
  return conn_.connection();
}

StoreResult<Rows> Tx::run(std::string_view sql, std::span<const Param> params) {
  if (!open_) return store_fail(StoreError::database("the transaction is already finished"));
  if (!opening_) return conn_.connection().run(sql, params);
  const Connection::Statement first[] = {{sql, params}};
  auto rows = run_batch(first);
  if (!rows) return store_fail(std::move(rows.error()));
  return std::move(rows->front());
}

StoreResult<void> Tx::commit() {
  if (!open_) return store_fail(StoreError::database("the transaction is already finished"));
  if (opening_ && at_commit_.empty()) {  // nothing ran: nothing to commit
    abandon();
    return {};
  }
  if (relaxed_commit_ || !at_commit_.empty()) return commit_batch();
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

StoreResult<void> Tx::commit_batch() {
  std::vector<Connection::Statement> statements;
  statements.reserve(at_commit_.size() + 2);
  for (const auto& d : at_commit_) statements.push_back({d.sql, d.params});
  if (relaxed_commit_) statements.push_back({"SET LOCAL synchronous_commit = off", {}});
  statements.push_back({"COMMIT", {}});
  auto done = run_batch(statements);
  at_commit_.clear();
  if (!done) {
    // A failed statement skipped the COMMIT: the transaction is still open,
    // aborted.
    rollback();
    return store_fail(std::move(done.error()));
  }
  open_ = false;
  conn_ = {};
  return {};
}

void Tx::rollback() {
  if (!open_) return;
  if (opening_) {  // nothing was sent
    abandon();
    return;
  }
  open_ = false;
  at_commit_.clear();
  if (!conn_.connection().run_script("ROLLBACK")) conn_.discard();
  conn_ = {};
}

// The openers, and the end of a transaction that sends its last statements
// with COMMIT (run_batch_and_commit).
struct TxAccess {
  static StoreResult<std::vector<Rows>> batch_and_commit(
      Tx& tx, std::span<const Connection::Statement> statements) {
    if (!tx.open_) return store_fail(StoreError::database("the transaction is already finished"));
    std::vector<Connection::Statement> all(statements.begin(), statements.end());
    all.reserve(statements.size() + tx.at_commit_.size() + 2);
    for (const auto& d : tx.at_commit_) all.push_back({d.sql, d.params});
    if (tx.relaxed_commit_) all.push_back({"SET LOCAL synchronous_commit = off", {}});
    all.push_back({"COMMIT", {}});
    auto rows = tx.run_batch(all);
    tx.at_commit_.clear();
    if (!rows) {
      // A failed statement skipped the COMMIT: the transaction is still
      // open, aborted (or the session is gone).
      tx.rollback();
      return rows;
    }
    tx.open_ = false;
    tx.conn_ = {};
    rows->resize(statements.size());
    return rows;
  }

  // A transaction whose BEGIN and opening statement go with its first one.
  static StoreResult<Tx> open(const Pool& pool, std::string_view sql, std::vector<Param> params) {
    auto conn = pool.acquire_unchecked();
    if (!conn) return store_fail(std::move(conn.error()));
    return Tx(std::move(*conn), pool, Tx::Opening{std::string(sql), std::move(params)});
  }
};

namespace {

constexpr auto begin_with = TxAccess::open;

}  // namespace

StoreResult<std::vector<Rows>> run_batch_and_commit(
    Tx& tx, std::span<const Connection::Statement> statements) {
  return TxAccess::batch_and_commit(tx, statements);
}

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
  return begin_with(pool.pool, "SELECT set_config('taldrin.tenant', $1, true)",
                    {Param(tenant_id.to_string())});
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
