/*
 * Drives the coroutine waits on real io_contexts: a coroutine suspends in async_receive_for until
 * a dispatch into the hub or the deadline resumes it. Each test has its own hub and lets the
 * io_context run out of work before it compares results, so the coroutines have finished writing
 * by then. They capture locals of the test by reference, which holds because those locals outlive
 * the run.
 */
#include "td-store/pg/notify_asio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace td::store {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `io` on four threads until it runs out of work.
void run_on_threads(asio::io_context& io) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
}

TEST(NotifyAsio, WaitingCoroutinesWakeWhenAPayloadArrives) {
  auto hub = new_notification_hub();
  asio::io_context io;
  constexpr int waiters = 50;
  std::vector<Subscription> subs;
  for (int i = 0; i < waiters; ++i) subs.push_back(subscribe_notifications(hub, "agent_actions"));
  std::vector<Received> got(waiters);
  std::latch started(waiters);
  for (int i = 0; i < waiters; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // Counted down before the wait begins, so a dispatch can land before, during or after
          // arming the waker; each of these orders has to deliver the payload.
          started.count_down();
          // Each coroutine writes only its own slot, so the four threads need no lock.
          got[i] = co_await async_receive_for(subs[i], 60s);
          // A second wait finds what was sent meanwhile.
          auto second = co_await async_receive_for(subs[i], 60s);
          EXPECT_EQ(second.payload, "second");
        },
        asio::detached);
  }
  std::thread sender([&] {
    started.wait();
    dispatch_notification(hub, "agent_actions", "runner-1");
    dispatch_notification(hub, "agent_actions", "second");
  });
  run_on_threads(io);
  sender.join();
  for (const auto& r : got) EXPECT_EQ(r, (Received{RecvStatus::payload, "runner-1", 0}));
}

TEST(NotifyAsio, ComesBackEmptyAtTheDeadline) {
  auto hub = new_notification_hub();
  auto sub = subscribe_notifications(hub, "td_live");
  asio::io_context io;
  Received got{RecvStatus::payload, "untouched", 0};
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await async_receive_for(sub, 20ms); },
      asio::detached);
  io.run();
  EXPECT_EQ(got, Received{});

  // A payload sent after the time-out is still there for the next wait.
  dispatch_notification(hub, "td_live", "view-1");
  // The first run() left the context stopped when its work ran out; without a restart the next one
  // would return at once.
  io.restart();
  // A zero timeout still finds a queued payload, since async_receive_until tries to receive before
  // it looks at the deadline.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await async_receive_for(sub, 0ms); },
      asio::detached);
  io.run();
  EXPECT_EQ(got, (Received{RecvStatus::payload, "view-1", 0}));
}

TEST(NotifyAsio, ReportsALagAtOnce) {
  auto hub = new_notification_hub();
  auto sub = subscribe_notifications(hub, "td_events");
  // The channel keeps 4096 payloads, so of 4098 the first two, "0" and "1", are lost and "2" is
  // the oldest left.
  for (int i = 0; i < 4098; ++i) dispatch_notification(hub, "td_events", std::to_string(i));
  asio::io_context io;
  std::vector<Received> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got.push_back(co_await async_receive_for(sub, 60s));
        got.push_back(co_await async_receive_for(sub, 60s));
      },
      asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Received{RecvStatus::lagged, {}, 2}));
  EXPECT_EQ(got[1], (Received{RecvStatus::payload, "2", 0}));
}

}  // namespace
}  // namespace td::store
