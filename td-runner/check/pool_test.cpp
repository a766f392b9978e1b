// The script check pool with real workers (this test binary is its own
// worker program, see worker_test.cpp): the turns of tenants and callers,
// the bounds of their queues, the deadline of the wait and the worker that
// a check over its limit ended.

#include "td-runner/check/pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace td::runner {
namespace {

using std::chrono::milliseconds;

const ScriptCheckWorkerProgram kSelf{"/proc/self/exe", {std::string(SCRIPT_CHECK_WORKER_ARGUMENT)}};
const ScriptCheckContext kContext{{"user"}, {"logo.png"}};

ScriptCheckRequest request_of(std::string script) {
  return {std::move(script), kContext, ScriptTarget::Browser};
}

// A pool of one worker whose first check waits, once it is under way,
// until release() is called: what is submitted meanwhile is queued.
class HeldPool {
 public:
  explicit HeldPool(std::size_t per_caller = 16, std::size_t per_tenant = 64,
                    ScriptCheckLimits limits = {.workers = 1})
      : pool_(ScriptCheckPoolSettings{kSelf, limits, per_caller, per_tenant}) {
    auto running = started_.get_future();
    pool_.submit(
        {"held", "held"}, far(), request_of("let a = 1;"),
        [this](ScriptCheckPool::Answer answer) { record("held", std::move(answer)); },
        [this](const std::function<void()>& check) {
          started_.set_value();
          released_.wait();
          check();
        });
    running.wait();
  }
  ~HeldPool() { release(); }

  void release() {
    std::call_once(released_once_, [&] { release_.set_value(); });
  }

  static ScriptCheckPool::Clock::time_point far() {
    return ScriptCheckPool::Clock::now() + std::chrono::minutes(5);
  }

  void submit(const std::string& tenant, const std::string& caller, const std::string& name,
              std::string script = "app.clik();",
              ScriptCheckPool::Clock::time_point deadline = far()) {
    pool_.submit({tenant, caller}, deadline, request_of(std::move(script)),
                 [this, name](ScriptCheckPool::Answer answer) { record(name, std::move(answer)); });
  }

  // The names in the order their checks ended, and each answer.
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  ScriptCheckPool::Answer answer(const std::string& name) {
    std::lock_guard lock(mutex_);
    return answers_.at(name);
  }
  // Waits until `count` checks ended or were refused.
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return order_.size() >= count; });
  }
  ScriptCheckPool& pool() { return pool_; }

 private:
  void record(const std::string& name, ScriptCheckPool::Answer answer) {
    std::lock_guard lock(mutex_);
    order_.push_back(name);
    answers_.insert_or_assign(name, std::move(answer));
    changed_.notify_all();
  }

  std::promise<void> started_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag released_once_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
  std::map<std::string, ScriptCheckPool::Answer> answers_;
  // Last: its threads stop before what they record into goes.
  ScriptCheckPool pool_;
};

const std::vector<ScriptFinding> kClikFinding = {
    {"line 1: app.clik is not part of the test API", "test.script"}};

// Tenants take the free worker in turn, and so do the callers within a
// tenant: one caller's queue never keeps another's checks behind all of
// it. Every check is answered by a worker.
TEST(ScriptCheckPool, TenantsAndTheirCallersTakeTheWorkersInTurn) {
  HeldPool held;
  for (const char* name : {"a-x-1", "a-x-2", "a-x-3"}) held.submit("a", "x", name);
  held.submit("b", "z", "b-z-1");
  held.submit("a", "y", "a-y-1");
  held.submit("a", "x", "a-x-4");
  held.release();
  held.wait_for(7);
  EXPECT_EQ(held.order(), (std::vector<std::string>{"held", "a-x-1", "b-z-1", "a-y-1", "a-x-2",
                                                    "a-x-3", "a-x-4"}));
  for (const char* name : {"a-x-1", "a-x-4", "b-z-1", "a-y-1"}) {
    auto answer = held.answer(name);
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(*answer, kClikFinding) << name;
  }
}

// No tenant takes every worker: while one holds all but one, its next
// check waits and another tenant's check takes the worker left.
TEST(ScriptCheckPool, ATenantLeavesAWorkerToTheOthers) {
  HeldPool held(16, 64, {.workers = 2});
  held.submit("held", "held", "held-2");
  held.submit("b", "z", "b-z-1");
  held.wait_for(1);
  EXPECT_EQ(held.order(), std::vector<std::string>{"b-z-1"});
  held.release();
  held.wait_for(3);
  EXPECT_EQ(held.order(), (std::vector<std::string>{"b-z-1", "held", "held-2"}));
}

// Past its caller's or its tenant's bound a check is refused at once;
// another tenant's is queued all the same.
TEST(ScriptCheckPool, ChecksPastTheirCallersOrTenantsBoundAreRefusedAtOnce) {
  HeldPool held(/*per_caller=*/2, /*per_tenant=*/3);
  held.submit("a", "x", "x1");
  held.submit("a", "x", "x2");
  held.submit("a", "x", "x3");  // the caller's bound
  held.submit("a", "y", "y1");
  held.submit("a", "y", "y2");  // the tenant's bound
  held.submit("b", "z", "z1");
  EXPECT_EQ(held.order(), (std::vector<std::string>{"x3", "y2"}));
  EXPECT_EQ(held.answer("x3"), std::unexpected(core::WorkRefusal::queue_full));
  EXPECT_EQ(held.answer("y2"), std::unexpected(core::WorkRefusal::tenant_queue_full));
  EXPECT_EQ(held.pool().load().waiting, 4u);
  held.release();
  held.wait_for(7);
  for (const char* name : {"x1", "x2", "y1", "z1"}) EXPECT_TRUE(held.answer(name)) << name;
}

// A check no worker took by its deadline is refused then, while the worker
// is still busy; at stop the checks still waiting are refused and the one
// under way is answered.
TEST(ScriptCheckPool, TheWaitHasADeadlineAndStopRefusesWhatWaits) {
  HeldPool held;
  held.submit("a", "x", "late", "app.clik();", ScriptCheckPool::Clock::now() + milliseconds(50));
  held.wait_for(1);
  EXPECT_EQ(held.order(), std::vector<std::string>{"late"});
  EXPECT_EQ(held.answer("late"), std::unexpected(core::WorkRefusal::timed_out));

  held.submit("a", "x", "waiting");
  auto stopped = std::async(std::launch::async, [&] { held.pool().stop(); });
  held.wait_for(2);
  EXPECT_EQ(held.answer("waiting"), std::unexpected(core::WorkRefusal::stopped));
  held.release();
  stopped.get();
  EXPECT_TRUE(held.answer("held"));
  held.submit("a", "x", "after");
  EXPECT_EQ(held.answer("after"), std::unexpected(core::WorkRefusal::stopped));
}

// A check over its limit is the limit's finding; its worker is ended and
// the thread's next check gets a new one.
TEST(ScriptCheckPool, AWorkerEndedAtTheLimitIsReplaced) {
  const ScriptCheckLimits limits{.cpu = std::chrono::seconds(1), .workers = 1};
  HeldPool held(16, 64, limits);
  held.release();
  held.wait_for(1);
  const auto first = held.pool().workers().worker_process(0);
  ASSERT_TRUE(first);
  held.submit("a", "x", "long", "x = " + std::string(250'000, '7') + "n;");
  held.submit("a", "x", "next");
  held.wait_for(3);
  EXPECT_EQ(held.order(), (std::vector<std::string>{"held", "long", "next"}));
  EXPECT_EQ(held.answer("long"),
            (std::vector<ScriptFinding>{{script_check_limit_text(limits), "test.script"}}));
  EXPECT_EQ(held.answer("next"), kClikFinding);
  const auto second = held.pool().workers().worker_process(0);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

}  // namespace
}  // namespace td::runner
