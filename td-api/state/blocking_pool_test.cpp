#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "td-api/server/request_task.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::state {
namespace {

namespace asio = boost::asio;

// Holds one of the pool's threads until opened.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened{open.get_future().share()};
  std::function<void()> work() {
    return [this] {
      entered.set_value();
      opened.wait();
    };
  }
};

struct Order {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::string> flows;
  std::size_t expected = 0;
  std::promise<void> all;

  std::function<void()> note(std::string name) {
    return [this, name] {
      const core::WorkFlow* flow = core::current_work_flow();
      std::lock_guard lock(mutex);
      names.push_back(name);
      flows.push_back(flow ? flow->tenant + "/" + flow->caller : "none");
      if (names.size() == expected) all.set_value();
    };
  }
};

TEST(BlockingPool, AnotherTenantsWorkWaitsForOnePiecePerThreadNotForTheQueue) {
  BlockingPool pool(2);
  asio::io_context io;
  Gate first;
  Gate second;
  const core::WorkFlow heavy{"a", "a1"};
  // Tenant a holds both threads and has ten more pieces waiting, of ten
  // callers.
  for (Gate* gate : {&first, &second}) {
    asio::co_spawn(io, pool.run_as(heavy, gate->work()), asio::detached);
    io.poll();
    gate->entered.get_future().wait();
  }
  Order order;
  order.expected = 11;
  for (int i = 0; i < 10; ++i)
    asio::co_spawn(io, pool.run_as({"a", "a" + std::to_string(i)}, order.note("a")),
                   asio::detached);
  io.poll();
  // Tenant b's one piece is asked from a request whose flow is b's: the
  // pool learns it from the request's task.
  auto slot = std::make_shared<server::RequestSlot>();
  asio::co_spawn(
      server::request_task_executor(io.get_executor(), slot),
      [&]() -> asio::awaitable<void> {
        const server::RequestFlowScope flow(core::WorkFlow{"b", "b1"});
        co_await pool.run(order.note("b"));
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(pool.load().waiting, 11u);

  // One piece of a ends: its thread takes b's piece before any of a's.
  first.open.set_value();
  second.open.set_value();
  order.all.get_future().wait();
  io.run();
  ASSERT_EQ(order.names.size(), 11u);
  const auto b_at = std::find(order.names.begin(), order.names.end(), "b") - order.names.begin();
  EXPECT_LE(b_at, 1) << "b ran after " << b_at << " of a's waiting pieces";
  EXPECT_EQ(order.flows[b_at], "b/b1");
  // Between requests the slot has no flow: work is the server's own.
  EXPECT_FALSE(slot->flow());
}

TEST(BlockingPool, WorkOutsideRequestsHasTheServersFlowAndNothingIsRefused) {
  BlockingPool pool(1);
  asio::io_context io;
  Order order;
  order.expected = 200;
  // Far more than any fair pool's default queue bound, from one caller.
  for (int i = 0; i < 200; ++i) asio::co_spawn(io, pool.run(order.note("w")), asio::detached);
  io.poll();
  order.all.get_future().wait();
  io.run();
  ASSERT_EQ(order.flows.size(), 200u);
  EXPECT_EQ(order.flows.front(), "/server");

  // After the pool stopped, work runs where it is handed over.
  pool.stop();
  bool ran = false;
  io.restart();
  asio::co_spawn(io, pool.run([&] { ran = true; }), asio::detached);
  io.run();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace td::api::state
