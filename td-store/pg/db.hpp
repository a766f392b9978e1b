#pragma once
// The store's access to the database: the process-wide StorePool and the
// transactions every store function runs in, each scoped for row-level
// security to one tenant or to the platform.
//
//   auto tx = begin_tenant_tx(pool, tenant_id);
//   if (!tx) return store_fail(tx.error());
//   auto n = tx->query_value<std::int64_t>("SELECT count(*) FROM host");
//   ...
//   return tx->commit();           // dropping tx without commit rolls back
//
// or, with the commit done for you when the body succeeds:
//
//   transact(pool, TxScope::tenant(id), [&](Tx& tx) -> StoreResult<Foo> {...});

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_codec.hpp"
#include "td-store/pg/pg_conn.hpp"
#include "td-store/pg/pool.hpp"

namespace td::store {

// An open transaction on a pooled session. Rolled back when dropped
// without commit(); the session then returns to the pool.
//
// BEGIN and the statement that scopes the transaction are sent together
// with its first statement, in one round trip; a transaction that runs no
// statement costs none.
//
// A pooled session that the server closed while it was idle is replaced
// before that first round trip. Once statements have been sent, a lost
// session fails the transaction with the connection's error and nothing is
// sent again: the server may have run them, COMMIT included. Only BEGIN
// and the opening statement on their own are sent again on another
// session.
class Tx : public Queries<Tx> {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  StoreResult<Rows> run(std::string_view sql, std::span<const Param> params);
  // Several statements in one round trip (the rows of each); those after a
  // failing one are skipped, and the transaction is then aborted.
  StoreResult<std::vector<Rows>> run_batch(std::span<const Connection::Statement> statements);
  // Fails (and rolls back) when a statement of the transaction failed, even
  // if the caller went on: the server would only roll back.
  StoreResult<void> commit();
  // Rolls back now (what dropping does).
  void rollback();
  // The commit does not wait for the write-ahead log flush: a crash may
  // lose the last few milliseconds of such commits, never a part of one.
  // Only for rows their writer sends again anyway (agent status reports),
  // never for anything a user wrote, credentials or enrollment. The
  // setting travels with COMMIT.
  void relax_commit() { relaxed_commit_ = true; }
  // A statement sent with COMMIT, in its round trip, for a write whose
  // outcome the caller does not read; its failure fails the commit (and
  // rolls the transaction back).
  void run_at_commit(std::string sql, std::vector<Param> params);

  // The session, with the transaction begun on it.
  Connection& connection();

 private:
  friend struct TxAccess;  // the openers
  struct Opening {
    std::string sql;
    std::vector<Param> params;
  };
  using Deferred = Opening;
  Tx(PooledConnection conn, Pool pool, Opening opening)
      : conn_(std::move(conn)), pool_(std::move(pool)), opening_(std::move(opening)),
        open_(true) {}
  // Sends BEGIN and the opening statement on their own.
  StoreResult<void> begin_now();
  // COMMIT with what goes with it, in one round trip.
  StoreResult<void> commit_batch();
  // A session that failed before anything of the transaction ran is
  // replaced by another when a retry may help.
  enum class SessionFate { usable, replaced, lost };
  SessionFate replace_broken_session();
  // A broken session is closed, without a replacement.
  SessionFate lose_broken_session();
  void give_up(SessionFate fate);
  void abandon();

  PooledConnection conn_;
  Pool pool_;
  std::optional<Opening> opening_;  // not sent yet
  std::vector<Deferred> at_commit_;
  bool open_ = false;
  bool relaxed_commit_ = false;
};

struct StorePool {
  // Settings of dedicated sessions opened outside the pool (notification
  // listener, controllers, migrations).
  ConnectOptions direct_options;
  Pool pool;
};

// Connection settings of a database URL: search_path set to the schema
// "taldrin" (added to any options the URL gives) and application name
// "taldrin".
StoreResult<ConnectOptions> store_connect_options(std::string_view url);

inline constexpr std::uint32_t default_pool_size = 10;

// Builds both settings, opens the pool and takes one session from it at
// once, so that an unreachable database fails here.
StoreResult<StorePool> connect_pool(std::string_view url,
                                    std::optional<std::string_view> direct_url,
                                    std::uint32_t pool_size);
// The same with explicit pool settings (max_size is taken from them).
StoreResult<StorePool> connect_pool(std::string_view url,
                                    std::optional<std::string_view> direct_url,
                                    PoolSettings settings);

// A transaction whose `taldrin.tenant` is the tenant's id.
StoreResult<Tx> begin_tenant_tx(const StorePool& pool, const Uuid& tenant_id);
// A transaction with `taldrin.scope` "platform": all tenants' rows.
StoreResult<Tx> begin_platform_tx(const StorePool& pool);
// Narrows a platform transaction to one tenant, leaving platform scope.
StoreResult<void> scope_tx_to_tenant(Tx& tx, const Uuid& tenant_id);

// Which opener a transaction starts with.
struct TxScope {
  std::optional<Uuid> tenant_id;  // none: platform scope

  static TxScope tenant(const Uuid& id) { return {id}; }
  static TxScope platform() { return {}; }
};

StoreResult<Tx> begin_scoped_tx(const StorePool& pool, const TxScope& scope);

// Runs body in a transaction of that scope and commits when body succeeds;
// body returns a StoreResult, whose error rolls back and is returned.
template <class F>
requires std::is_invocable_v<F&, Tx&> std::invoke_result_t<F&, Tx&> transact(const StorePool& pool,
                                                                             const TxScope& scope,
                                                                             F&& body) {
  auto tx = begin_scoped_tx(pool, scope);
  if (!tx) return store_fail(std::move(tx.error()));
  auto result = body(*tx);
  if (!result) return result;
  if (auto done = tx->commit(); !done) return store_fail(std::move(done.error()));
  return result;
}

// "SELECT 1" on a pooled session (or the given one).
StoreResult<void> ping_database(const StorePool& pool);
StoreResult<void> ping_database(Connection& conn);

template <class Executor>
StoreResult<std::string> database_server_version(Executor& executor) {
  return executor.template query_value<std::string>("SHOW server_version");
}

// Transaction-level advisory lock on a text key; waits for it. Released at
// commit or rollback.
StoreResult<void> lock_tx_key(Tx& tx, std::string_view key);

}  // namespace td::store
