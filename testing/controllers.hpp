#pragma once
// Running controller code in tests: a store fixture with a multi-threaded
// runtime and a blocking pool, controller contexts on the test database,
// and steps that record what ran.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "td-controllers/context.hpp"
#include "testing/store_fixture.hpp"

namespace td::testing {

class ControllerTest : public StoreTest {
 protected:
  void SetUp() override {
    open_store(16);
    blocking_ = std::make_shared<td::api::state::BlockingPool>(12);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_->stop();
  }

  // A context on the test database with short periods.
  std::shared_ptr<td::controllers::ControllerContext> make_context(std::string replica,
                                                                   std::int32_t shards = 1) {
    auto context = std::make_shared<td::controllers::ControllerContext>(*pool_, blocking_);
    context->replica_id = std::move(replica);
    context->shard_count = shards;
    context->timing.tick = std::chrono::milliseconds(40);
    context->timing.liveness_check = std::chrono::milliseconds(20);
    context->timing.reconnect_pause = std::chrono::hours(1);
    context->timing.reconcile_gather = std::chrono::milliseconds(20);
    context->worker_timing.idle_wait = std::chrono::milliseconds(50);
    context->worker_timing.claim_failure_pause = std::chrono::milliseconds(50);
    return context;
  }

  // Runs a coroutine on the runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
  }

  // Waits (polling every few milliseconds) until `done` holds; fails the
  // test after a minute, which only a broken build reaches.
  static bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "condition not reached";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<td::api::state::BlockingPool> blocking_;
};

// Records the steps that ran, as "label tenant" texts, and the passes of
// each tenant running at once.
struct StepLog {
  std::mutex mutex;
  std::vector<std::string> ran;
  std::map<std::string, int> running;  // tenant -> passes in a step now
  int most_at_once = 0;

  void add(std::string entry) {
    std::lock_guard lock(mutex);
    ran.push_back(std::move(entry));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return ran;
  }
  void enter(const std::string& tenant) {
    std::lock_guard lock(mutex);
    most_at_once = std::max(most_at_once, ++running[tenant]);
  }
  void leave(const std::string& tenant) {
    std::lock_guard lock(mutex);
    --running[tenant];
  }
};

}  // namespace td::testing
