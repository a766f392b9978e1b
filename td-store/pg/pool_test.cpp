/*
 * Exercises the pool against a real PostgreSQL database: limits, hand-over order, time-outs,
 * replacement of unusable sessions, expiry and closing. The tests share one database, but each
 * opens its own pool, mostly of size 1 so that a single held session blocks everyone else. Tests
 * with threads wait until the pool's waiting count shows that a caller has queued before taking
 * the next step, instead of sleeping. Backend process ids tell whether a session was reused or
 * replaced.
 */
#include "td-store/pg/pool.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "td-core/work_flow.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::store {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand, for the idle and lifetime limits.
struct ManualClock {
  // Shared, so the function copied into the pool's settings sees later advances; atomic, because
  // pool threads read it while the test moves it.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::duration>> offset =
      std::make_shared<std::atomic<std::chrono::steady_clock::duration>>();
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [offset = offset, base = base] { return base + offset->load(); };
  }
  // A separate load and store, so only one thread may advance the clock.
  void advance(std::chrono::steady_clock::duration d) const { *offset = offset->load() + d; }
};

class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new testing::TestDatabase(testing::fresh_database()); }
  static void TearDownTestSuite() { delete db_; }

  // Takes the settings by value and connects with the suite's application conninfo; the options
  // are dereferenced without a check.
  static Pool open(PoolSettings settings) {
    auto options = parse_connect_options(db_->app_conninfo);
    auto pool = Pool::open(*options, std::move(settings));
    EXPECT_TRUE(pool);
    return std::move(*pool);
  }

  // Spins with no limit of its own until n callers are queued at the same moment.
  static void wait_for_waiters(const Pool& pool, std::uint32_t n) {
    while (pool.stats().waiting < n) std::this_thread::yield();
  }

  static testing::TestDatabase* db_;
};
testing::TestDatabase* PoolTest::db_ = nullptr;

TEST_F(PoolTest, OpensOnDemandUpToTheLimitAndReusesSessions) {
  PoolSettings s;
  s.max_size = 2;
  auto pool = open(s);
  EXPECT_EQ(pool.stats().size, 0u);
  int pid;
  {
    auto a = pool.acquire();
    ASSERT_TRUE(a) << a.error().message;
    pid = a->connection().backend_pid();
    auto b = pool.acquire();
    ASSERT_TRUE(b);
    // Both loans are held at once, so they have to be two different backends.
    EXPECT_NE(b->connection().backend_pid(), pid);
    EXPECT_EQ(pool.stats().size, 2u);
    EXPECT_EQ(pool.stats().idle, 0u);
  }
  EXPECT_EQ(pool.stats().idle, 2u);
  auto c = pool.acquire();
  ASSERT_TRUE(c);
  // Still 2, so the third loan reused an idle session rather than opening one.
  EXPECT_EQ(pool.stats().size, 2u);
  EXPECT_EQ(*c->query_value<std::int32_t>("SELECT 41 + 1"), 42);
}

TEST_F(PoolTest, AWaiterGetsTheReturnedSession) {
  PoolSettings s;
  s.max_size = 1;
  auto pool = open(s);
  auto held = pool.acquire();
  ASSERT_TRUE(held);
  int pid = held->connection().backend_pid();
  auto waiter = std::async(std::launch::async, [&] {
    auto c = pool.acquire();
    return c ? c->connection().backend_pid() : -1;
  });
  wait_for_waiters(pool, 1);
  // The assignment releases the session straight into the waiter, hence the same backend id below.
  held = PooledConnection();  // give it back
  EXPECT_EQ(waiter.get(), pid);
}

TEST_F(PoolTest, WaitingEndsWithTheTimeOutError) {
  PoolSettings s;
  s.max_size = 1;
  s.acquire_timeout = 200ms;
  auto pool = open(s);
  auto held = pool.acquire();
  ASSERT_TRUE(held);
  // Asked for by the same thread that holds the only session, so nothing but the deadline can end
  // this wait.
  auto late = pool.acquire();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "timed out waiting for a free database connection");
  EXPECT_EQ(late.error().kind, StoreError::Kind::Database);
  EXPECT_EQ(pool.stats().waiting, 0u);
  // The abandoned wait does not swallow the next return.
  held = PooledConnection();
  auto next = pool.acquire();
  ASSERT_TRUE(next);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  PoolSettings s;
  s.max_size = 1;
  auto pool = open(s);
  auto held = pool.acquire();
  ASSERT_TRUE(held);
  constexpr int n = 6;
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      auto c = pool.acquire();
      ASSERT_TRUE(c);
      // The session is still held while the index is recorded, because c is destroyed after the
      // lock. With one session, the recorded order is therefore the order of loans.
      std::lock_guard lk(m);
      order.push_back(i);
    });
    // Starting the next thread only after this one has queued fixes the arrival order. None of
    // them sets a work flow, so their turn keys tie and arrival decides.
    wait_for_waiters(pool, static_cast<std::uint32_t>(i + 1));
  }
  held = PooledConnection();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(PoolTest, AnotherTenantsWaiterIsServedBeforeATenantsFurtherWaiters) {
  PoolSettings s;
  s.max_size = 1;
  auto pool = open(s);
  auto held = pool.acquire();
  ASSERT_TRUE(held);
  std::mutex m;
  std::vector<std::string> order;
  std::vector<std::thread> threads;
  const auto wait_as = [&](core::WorkFlow flow, std::string name) {
    threads.emplace_back([&, flow, name] {
      // Has to be set before acquire(), which reads the calling thread's current flow.
      const core::CurrentWorkFlow current(&flow);
      auto c = pool.acquire();
      ASSERT_TRUE(c);
      std::lock_guard lk(m);
      order.push_back(name);
    });
    // Nobody is served while the session is held, so the waiting count equals the number of
    // threads started.
    wait_for_waiters(pool, static_cast<std::uint32_t>(threads.size()));
  };
  // Neither tenant has been lent a session yet. Serving a1 raises tenant a's mark, so b1, though
  // last to arrive, precedes a2; a2 and a3 then tie on never-lent callers and go by arrival.
  for (int i = 1; i <= 3; ++i) wait_as({"a", "a" + std::to_string(i)}, "a" + std::to_string(i));
  wait_as({"b", "b1"}, "b1");
  held = PooledConnection();
  for (auto& t : threads) t.join();
  // The first waiter has it, then the other tenant's, then the rest.
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
}

TEST_F(PoolTest, ANewCallerDoesNotOvertakeWaiters) {
  PoolSettings s;
  s.max_size = 1;
  auto pool = open(s);
  auto held = pool.acquire();
  std::promise<void> first_has_it;
  std::promise<void> release_first;
  auto first = std::async(std::launch::async, [&] {
    auto c = pool.acquire();
    first_has_it.set_value();
    // Keeps the only session on loan until the second caller has queued.
    release_first.get_future().wait();
    return c.has_value();
  });
  wait_for_waiters(pool, 1);
  held = PooledConnection();
  first_has_it.get_future().wait();
  // The session is lent to the first waiter; a newcomer must wait for it.
  auto second = std::async(std::launch::async, [&] { return pool.acquire().has_value(); });
  // The first waiter left the queue at the hand-over, so a count of 1 here can only be the
  // newcomer.
  wait_for_waiters(pool, 1);
  release_first.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

TEST_F(PoolTest, ADeadSessionIsReplacedBeforeHandOut) {
  PoolSettings s;
  s.max_size = 1;
  auto pool = open(s);
  int pid;
  {
    auto c = pool.acquire();
    pid = c->connection().backend_pid();
  }
  // The second argument makes the server wait up to 10 seconds for the backend to exit, so the
  // session is dead before the next acquire checks it.
  testing::admin_exec(db_->name, "SELECT pg_terminate_backend(" + std::to_string(pid) + ", 10000)");
  auto c = pool.acquire();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_NE(c->connection().backend_pid(), pid);
  EXPECT_TRUE(c->query("SELECT 1"));
  // The replacement took over the dead session's slot, so the count did not grow.
  EXPECT_EQ(pool.stats().size, 1u);
}

TEST_F(PoolTest, BrokenOrUnfinishedSessionsAreNotReused) {
  PoolSettings s;
  s.max_size = 1;
  auto pool = open(s);
  int pid;
  {
    auto c = pool.acquire();
    pid = c->connection().backend_pid();
    // The open transaction makes idle() false, so give_back() has the session closed and size
    // falls to 0.
    ASSERT_TRUE(c->connection().run_script("BEGIN"));  // left open
  }
  EXPECT_EQ(pool.stats().size, 0u);
  auto c = pool.acquire();
  ASSERT_TRUE(c);
  EXPECT_NE(c->connection().backend_pid(), pid);
  EXPECT_TRUE(c->connection().idle());
}

// Follows sessions on a hand-moved clock through the idle limit, the lifetime limit and an
// explicit sweep.
TEST_F(PoolTest, IdleAndOldSessionsAreClosed) {
  ManualClock clock;
  PoolSettings s;
  s.max_size = 2;
  s.idle_timeout = 600s;
  s.max_lifetime = 1800s;
  s.clock = clock.fn();
  auto pool = open(s);
  auto pid_of = [&] {
    auto c = pool.acquire();
    return c->connection().backend_pid();
  };
  int first = pid_of();
  clock.advance(599s);
  EXPECT_EQ(pid_of(), first);  // idle just under the limit
  // The last return was at 599 s, so by 1199 s the session has been idle for exactly 600 s, which
  // counts as expired.
  clock.advance(600s);
  int second = pid_of();  // idle too long: replaced
  EXPECT_NE(second, first);
  EXPECT_EQ(pool.stats().size, 1u);

  // Used often, but past its lifetime when it comes back: closed then.
  for (int i = 0; i < 4; ++i) {
    // Each gap of 400 s stays under the idle limit, and four of them bring the age to 1600 s,
    // below the lifetime of 1800 s.
    clock.advance(400s);
    EXPECT_EQ(pid_of(), second);
  }
  {
    auto c = pool.acquire();
    EXPECT_EQ(c->connection().backend_pid(), second);
    // The age is now 1900 s while the session is on loan, so it is the return that closes it.
    clock.advance(300s);
  }
  EXPECT_EQ(pool.stats().size, 0u);
  EXPECT_NE(pid_of(), second);

  // The background sweep closes idle sessions without a caller.
  clock.advance(601s);
  pool.close_expired();
  EXPECT_EQ(pool.stats().size, 0u);
  EXPECT_EQ(pool.stats().idle, 0u);
}

TEST_F(PoolTest, SlowLoansAreReportedWithTheTimeTaken) {
  ManualClock clock;
  // The callback runs on the thread that borrowed, so the list needs a lock.
  std::mutex m;
  std::vector<std::chrono::milliseconds> reports;
  PoolSettings s;
  s.max_size = 1;
  s.slow_acquire_threshold = 2s;
  s.clock = clock.fn();
  s.on_slow_acquire = [&](std::chrono::milliseconds took) {
    std::lock_guard lk(m);
    reports.push_back(took);
  };
  auto pool = open(s);
  auto held = pool.acquire();
  ASSERT_TRUE(held);

  // Two seconds of waiting for the held session: reported.
  auto waiter = std::async(std::launch::async, [&] { return bool(pool.acquire()); });
  wait_for_waiters(pool, 1);
  // The waiter read its start time before it queued, so this whole step counts as waiting: exactly
  // 2000 ms, which meets the threshold.
  clock.advance(2s);
  held = PooledConnection();
  EXPECT_TRUE(waiter.get());

  // Just under the threshold: not.
  held = *pool.acquire();
  waiter = std::async(std::launch::async, [&] { return bool(pool.acquire()); });
  wait_for_waiters(pool, 1);
  clock.advance(1999ms);
  held = PooledConnection();
  EXPECT_TRUE(waiter.get());

  std::lock_guard lk(m);
  // One entry also shows that the uncontended loans, which take no time on this clock, went
  // unreported.
  EXPECT_EQ(reports, std::vector<std::chrono::milliseconds>{2s});
}

TEST_F(PoolTest, ClosingFailsWaitersAndLaterCallers) {
  PoolSettings s;
  s.max_size = 1;
  auto pool = open(s);
  auto held = pool.acquire();
  auto waiter = std::async(std::launch::async, [&] { return pool.acquire(); });
  wait_for_waiters(pool, 1);
  pool.close();
  auto w = waiter.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "the database pool is closed");
  EXPECT_FALSE(pool.acquire());
  // Returned after the close, so it is closed instead of kept, and the last slot is freed.
  held = PooledConnection();
  EXPECT_EQ(pool.stats().size, 0u);
}

TEST_F(PoolTest, AFailedOpenFreesItsSlot) {
  PoolSettings s;
  s.max_size = 1;
  // Parsing succeeds and Pool::open connects to nothing, so the bad socket directory shows up only
  // in acquire().
  auto options = parse_connect_options("host=/nonexistent-socket-dir dbname=x user=td_app");
  auto pool = Pool::open(*options, s);
  ASSERT_TRUE(pool);
  EXPECT_FALSE(pool->acquire());
  EXPECT_FALSE(pool->acquire());  // not a time-out: the slot was given back
  EXPECT_EQ(pool->stats().size, 0u);
}

}  // namespace
}  // namespace td::store
