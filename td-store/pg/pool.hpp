#pragma once
// A bounded pool of database sessions shared by the threads of a process.
//
// Waiters are served in turn by whose work waits (the thread's current work
// flow, td-core/work_flow.hpp; the server's own without one): a returned
// session goes to a waiter of the tenant lent one longest ago, within it of
// the caller lent one longest ago, and among those to the longest waiter;
// never to a caller that arrived later while others wait. So one tenant's
// many waiters keep another tenant's waiting for one loan at most. A
// session is
// checked with a round trip before it is handed out; sessions idle for too
// long or older than the lifetime limit are closed instead of reused.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_conn.hpp"

namespace td::store {

struct PoolSettings {
  std::uint32_t max_size = 10;
  std::chrono::milliseconds acquire_timeout{10'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  bool check_before_acquire = true;
  // A loan that took at least slow_acquire_threshold (waiting, opening and
  // checking) is reported to on_slow_acquire, when set, with the time taken.
  std::chrono::milliseconds slow_acquire_threshold{2'000};
  std::function<void(std::chrono::milliseconds)> on_slow_acquire;
  // Time source of the idle and lifetime limits and of slow-loan reports;
  // steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

namespace detail {
struct PoolState;
struct PoolEntry;
struct PoolOwner;
}  // namespace detail

// A session on loan from the pool; returned when dropped. A session that
// is broken or still inside a transaction block is closed instead.
class PooledConnection : public Queries<PooledConnection> {
 public:
  PooledConnection();  // holds nothing
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  Connection& connection();
  StoreResult<Rows> run(std::string_view sql, std::span<const Param> params) {
    return connection().run(sql, params);
  }
  // Close the session instead of returning it.
  void discard();
  // The session was idle in the pool before (not opened for this loan).
  bool reused() const { return reused_; }

 private:
  friend struct detail::PoolState;
  PooledConnection(std::shared_ptr<detail::PoolState> pool,
                   std::unique_ptr<detail::PoolEntry> entry, bool reused);
  void give_back();

  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<detail::PoolEntry> entry_;
  bool reused_ = false;
};

// Copies share one pool. Sessions are opened on demand, up to max_size.
class Pool {
 public:
  // Opens no session yet; fails only for settings it cannot use.
  static StoreResult<Pool> open(ConnectOptions options, PoolSettings settings);

  // A session, waiting up to acquire_timeout for one to be free; fails
  // with the time-out error, or with the error of opening a new session.
  StoreResult<PooledConnection> acquire() const;

  // The same without the check round trip, for callers whose first
  // statement checks the session anyway and that retry on a broken one
  // (PooledConnection::reused tells whether a retry may help).
  StoreResult<PooledConnection> acquire_unchecked() const;

  struct Stats {
    std::uint32_t size;     // open sessions, lent or idle (and ones being opened)
    std::uint32_t idle;     // sessions waiting in the pool
    std::uint32_t waiting;  // callers waiting for a session
  };
  Stats stats() const;

  // Closes idle sessions past their idle or lifetime limit; runs in the
  // background too.
  void close_expired() const;

  // Closes idle sessions and refuses further loans; waiters fail.
  void close() const;

  const PoolSettings& settings() const;
  const ConnectOptions& options() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::PoolOwner> owner_;
};

// Message of the acquire time-out.
inline constexpr std::string_view pool_timeout_message =
    "timed out waiting for a free database connection";
inline constexpr std::string_view pool_closed_message = "the database pool is closed";

}  // namespace td::store
