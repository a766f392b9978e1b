/*
 * Exercises a work pool that shares its threads among tenants and their callers, checking serving
 * order, queue bounds, deadlines, stopping, running bounds and threads kept for returning tenants.
 * Most tests first occupy threads with work that blocks on a shared future, submit more while
 * nothing can finish, look at what was queued, refused or started, and only then set the promise.
 * Waits are on promises and condition variables rather than sleeps, so a broken expectation can
 * show as a hang instead of a failed check. Work captures locals by reference, so each pool has to
 * be stopped while those locals still live.
 */
#include "td-core/fair_work_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace td::core {
namespace {

using Clock = FairWorkPool::Clock;

Clock::time_point far() { return Clock::now() + std::chrono::hours(1); }

// Holds the pool's one thread until opened.
struct Gate {
  // work() sets this when it starts, so a gate serves for one submit only: a second run would
  // throw from set_value.
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened{open.get_future().share()};

  FairWorkPool::Work work() {
    return [this](std::size_t) {
      entered.set_value();
      opened.wait();
    };
  }
};

FairWorkPool::Refused never() {
  return [](WorkRefusal r) { ADD_FAILURE() << "refused: " << work_refusal_text(r); };
}

TEST(FairWorkPool, ServesTenantsAndTheirCallersInTurn) {
  FairWorkPool pool({.name = "test", .threads = 1, .queue_per_caller = 8, .queue_per_tenant = 16});
  Gate gate;
  pool.submit({"", "server"}, far(), gate.work(), never());
  // Waiting here makes sure the only thread is taken before anything else is queued. Without it
  // the first job could start at once, and the outcome would depend on timing.
  gate.entered.get_future().wait();

  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> done;
  // Four jobs of a1, one of a2 and two of b1. The job that brings order to this size sets done, so
  // the number has to follow the submits below: too high and the test hangs, too low and the check
  // runs early.
  constexpr std::size_t kJobs = 7;
  const auto job = [&](std::string name) {
    return [&, name](std::size_t) {
      std::lock_guard lock(mutex);
      order.push_back(name);
      if (order.size() == kJobs) done.set_value();
    };
  };
  // One caller of tenant a asks first and most.
  for (int i = 1; i <= 4; ++i) pool.submit({"a", "a1"}, far(), job("a1." + std::to_string(i)), never());
  pool.submit({"b", "b1"}, far(), job("b1.1"), never());
  pool.submit({"a", "a2"}, far(), job("a2.1"), never());
  pool.submit({"b", "b1"}, far(), job("b1.2"), never());
  gate.open.set_value();
  // Every job has run before what they use goes.
  done.get_future().wait();
  // Locals are destroyed in reverse order, so mutex, order and done would go before the pool. That
  // is why the pool is stopped here and not left to its destructor.
  pool.stop();

  // Turns go a, b, a, b between tenants, and a1, a2 within tenant a, although a1 queued four jobs
  // first. Once a2 and tenant b have nothing waiting, the rest of a1 follows in the order
  // submitted.
  const std::vector<std::string> expected = {"a1.1", "b1.1", "a2.1", "b1.2",
                                             "a1.2", "a1.3", "a1.4"};
  EXPECT_EQ(order, expected);
}

TEST(FairWorkPool, RefusesWorkPastTheCallersOrTheTenantsBoundAtOnce) {
  FairWorkPool pool({.name = "test", .threads = 1, .queue_per_caller = 2, .queue_per_tenant = 3});
  Gate gate;
  pool.submit({"", "server"}, far(), gate.work(), never());
  gate.entered.get_future().wait();

  std::vector<WorkRefusal> refused;
  // Needs no lock: the checks after each submit expect a refusal to be delivered before submit
  // returns.
  const auto note = [&](WorkRefusal r) { refused.push_back(r); };
  const auto nothing = [](std::size_t) {};
  // With the thread held nothing leaves the queue, so the counts add up. a1 fills its own bound
  // with two, and its refused third does not count for the tenant. a2 brings tenant a to three of
  // three, so a3 is refused although it has nothing waiting itself.
  pool.submit({"a", "a1"}, far(), nothing, note);
  pool.submit({"a", "a1"}, far(), nothing, note);
  EXPECT_TRUE(refused.empty());
  pool.submit({"a", "a1"}, far(), nothing, note);  // the caller's third
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused.back(), WorkRefusal::queue_full);
  pool.submit({"a", "a2"}, far(), nothing, note);  // the tenant's third
  EXPECT_EQ(refused.size(), 1u);
  pool.submit({"a", "a3"}, far(), nothing, note);  // the tenant's fourth
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused.back(), WorkRefusal::tenant_queue_full);
  pool.submit({"b", "b1"}, far(), nothing, note);  // another tenant has room
  EXPECT_EQ(refused.size(), 2u);
  gate.open.set_value();
  // Ends the work while what it uses still lives.
  pool.stop();
}

TEST(FairWorkPool, RefusesWorkThatNoThreadTookByItsDeadlineWhileTheThreadsStayBusy) {
  FairWorkPool pool({.name = "test", .threads = 1});
  Gate gate;
  pool.submit({"", "server"}, far(), gate.work(), never());
  gate.entered.get_future().wait();

  std::promise<WorkRefusal> refused;
  bool ran = false;
  pool.submit({"a", "a1"}, Clock::now() + std::chrono::milliseconds(20),
              [&](std::size_t) { ran = true; }, [&](WorkRefusal r) { refused.set_value(r); });
  // The refusal comes although the one thread is still held.
  EXPECT_EQ(refused.get_future().get(), WorkRefusal::timed_out);
  gate.open.set_value();
  pool.stop();
  // Read after the gate has opened and the pool has stopped, so that a refused job which still ran
  // later would be noticed.
  EXPECT_FALSE(ran);
}

TEST(FairWorkPool, StoppingRefusesTheWaitingWorkAndWhatComesAfter) {
  FairWorkPool pool({.name = "test", .threads = 1});
  Gate gate;
  pool.submit({"", "server"}, far(), gate.work(), never());
  gate.entered.get_future().wait();

  std::vector<WorkRefusal> refused;
  std::mutex mutex;
  const auto note = [&](WorkRefusal r) {
    std::lock_guard lock(mutex);
    refused.push_back(r);
  };
  pool.submit({"a", "a1"}, far(), [](std::size_t) {}, note);
  // stop gets its own thread because it may block until the gate's job returns, and this thread
  // opens the gate only once it has seen the refusal.
  std::thread stopper([&] { pool.stop(); });
  // The waiting work is refused before the running work ends.
  for (;;) {
    // The lock is released at the end of each pass, which lets note take it and record the
    // refusal.
    std::lock_guard lock(mutex);
    if (!refused.empty()) break;
  }
  gate.open.set_value();
  stopper.join();
  pool.submit({"a", "a1"}, far(), [](std::size_t) {}, note);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0], WorkRefusal::stopped);
  EXPECT_EQ(refused[1], WorkRefusal::stopped);
}

TEST(FairWorkPool, RunsOnEveryThreadWithItsIndexAndOutlivesWorkThatThrows) {
  constexpr std::size_t kThreads = 3;
  FairWorkPool pool({.name = "test", .threads = kThreads, .queue_per_caller = 8});
  std::mutex mutex;
  std::set<std::size_t> seen;
  // One promise for each job, since a promise can be set only once.
  std::vector<std::promise<void>> entered(kThreads);
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // Goes first, so a thread has met the exception before or while the others start. Throwing is
  // not a refusal, so never() must stay silent.
  pool.submit({"a", "x"}, far(), [](std::size_t) { throw std::runtime_error("boom"); }, never());
  for (std::size_t i = 0; i < kThreads; ++i) {
    pool.submit({"a", "a" + std::to_string(i)}, far(),
                [&, i](std::size_t thread) {
                  {
                    std::lock_guard lock(mutex);
                    seen.insert(thread);
                  }
                  entered[i].set_value();
                  opened.wait();
                },
                never());
  }
  // All three run at once, so each on its own thread.
  for (auto& e : entered) e.get_future().wait();
  // Reached only when three jobs are inside their work together. Had the throwing job cost the
  // pool a thread, at most two could enter and the wait above would not end.
  open.set_value();
  pool.stop();
  EXPECT_EQ(seen, (std::set<std::size_t>{0, 1, 2}));
  EXPECT_EQ(pool.load().running, 0u);
}

TEST(FairWorkPool, LeavesThreadsToOtherTenantsAndCallersPastTheirRunningBound) {
  // Four threads; a tenant may hold two of them, a caller one.
  FairWorkPool pool({.name = "test",
                     .threads = 4,
                     .queue_per_caller = 8,
                     .queue_per_tenant = 16,
                     .running_per_tenant = 2,
                     .running_per_caller = 1});
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::mutex mutex;
  std::vector<std::string> started;
  std::condition_variable changed;
  const auto held = [&](std::string name) {
    return [&, name](std::size_t) {
      {
        // The inner scope gives up the lock before the job blocks. Holding it during opened.wait()
        // would stop the other jobs from recording their start and wait_for from reading the list.
        std::lock_guard lock(mutex);
        started.push_back(name);
      }
      changed.notify_all();
      opened.wait();
    };
  };
  const auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    // Returns at once when enough jobs have already started, so a notification sent before the
    // wait is not lost. It proves a minimum only; that no more started needs a separate check.
    changed.wait(lock, [&] { return started.size() >= count; });
  };
  // Tenant a's caller a1 asks for everything first, then a2 and a3.
  for (int i = 1; i <= 3; ++i) pool.submit({"a", "a1"}, far(), held("a1"), never());
  pool.submit({"a", "a2"}, far(), held("a2"), never());
  pool.submit({"a", "a3"}, far(), held("a3"), never());
  wait_for(2);
  // Tenant a holds two threads, one per caller; the other two stay free.
  pool.submit({"b", "b1"}, far(), held("b1"), never());
  wait_for(3);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(started.size(), 3u);
    EXPECT_EQ(std::count(started.begin(), started.end(), "a1"), 1);
    EXPECT_EQ(started.back(), "b1");
  }
  EXPECT_EQ(pool.load().running, 3u);
  // Six were submitted and three run: one of a1, one of a2 or a3, and b1. Waiting are two of a1
  // and the other one of a2 and a3, although the fourth thread is idle.
  EXPECT_EQ(pool.load().waiting, 3u);
  open.set_value();
  // The shared future is now ready, so the remaining jobs pass straight through, and a1's three
  // pieces run one after another.
  wait_for(6);
  pool.stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(started.begin(), started.end(), "a1"), 3);
}

// Three threads, the last free one kept for a tenant that comes back.
struct ReserveCase : ::testing::Test {
  // The fixture's members outlive a pool that is local to a test body, so held() can reach them
  // through `this`.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::mutex mutex;
  std::vector<std::string> started;
  std::condition_variable changed;

  FairWorkPool::Work held(std::string name) {
    return [this, name](std::size_t) {
      {
        std::lock_guard lock(mutex);
        started.push_back(name);
      }
      changed.notify_all();
      opened.wait();
    };
  }
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started.size() >= count; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return started;
  }
  // One piece of `tenant`'s work, run and ended.
  static void ran_once(FairWorkPool& pool, const std::string& tenant) {
    std::promise<void> done;
    pool.submit({tenant, "c"}, far(), [&](std::size_t) { done.set_value(); }, never());
    done.get_future().wait();
  }
};

FairWorkPoolSettings reserving(std::chrono::milliseconds window) {
  return {.name = "test",
          .threads = 3,
          .queue_per_caller = 8,
          .queue_per_tenant = 16,
          .reserved_threads = 1,
          .reserve_window = window};
}

TEST_F(ReserveCase, TheLastFreeThreadWaitsForATenantThatCameRecently) {
  FairWorkPool pool(reserving(std::chrono::hours(1)));
  // Makes b a tenant that came recently. This run is not recorded in started, so the counts below
  // begin with tenant a.
  ran_once(pool, "b");
  for (int i = 0; i < 3; ++i) pool.submit({"a", "a1"}, far(), held("a"), never());
  wait_for(2);
  // Tenant b comes back: the thread tenant a's third piece did not take is
  // free for it.
  pool.submit({"b", "b1"}, far(), held("b"), never());
  wait_for(3);
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "a", "b"}));
  // With one of three threads reserved, a gets two and its third piece still waits after b has
  // taken the last one.
  EXPECT_EQ(pool.load().waiting, 1u);
  open.set_value();
  wait_for(4);
  pool.stop();
}

TEST_F(ReserveCase, NoThreadIsKeptForNobody) {
  FairWorkPool pool(reserving(std::chrono::hours(1)));
  // Alone, tenant a takes every thread.
  for (int i = 0; i < 2; ++i) pool.submit({"a", "a1"}, far(), held("a"), never());
  wait_for(2);
  // Tenant b, which came, still has work running: nothing is kept for it.
  pool.submit({"b", "b1"}, far(), held("b"), never());
  wait_for(3);
  open.set_value();
  pool.stop();
  FairWorkPool next(reserving(std::chrono::hours(1)));
  std::promise<void> reopen;
  // Jobs read opened when they run, so those of the second pool block on the new promise. The
  // first pool has to be stopped before this assignment, as its jobs read the same member.
  opened = reopen.get_future().share();
  {
    std::lock_guard lock(mutex);
    started.clear();
  }
  // This pool has seen no tenant but a, so the reserve holds nothing back and all three pieces run
  // together.
  for (int i = 0; i < 3; ++i) next.submit({"a", "a1"}, far(), held("a"), never());
  wait_for(3);
  EXPECT_EQ(next.load().running, 3u);
  reopen.set_value();
  next.stop();
}

TEST_F(ReserveCase, TheKeptThreadGoesToTheWaitingWorkOnceTheOtherTenantsTimeIsOver) {
  FairWorkPool pool(reserving(std::chrono::milliseconds(50)));
  ran_once(pool, "b");
  for (int i = 0; i < 3; ++i) pool.submit({"a", "a1"}, far(), held("a"), never());
  // Nothing is submitted and no job ends while this waits. If the third piece was held back, only
  // the end of the 50 ms window can start it.
  wait_for(3);
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "a", "a"}));
  open.set_value();
  pool.stop();
}

}  // namespace
}  // namespace td::core
