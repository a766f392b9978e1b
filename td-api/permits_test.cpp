#include "td-api/permits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::api {
namespace {

// Takes `n` permits for the flow, each of which must be free; they stay
// held with the vector.
std::vector<Permits::Permit> take(Permits& permits, const WorkFlow& flow, std::size_t n) {
  std::vector<Permits::Permit> held;
  for (std::size_t i = 0; i < n; ++i) {
    auto permit = permits.try_acquire(flow);
    EXPECT_TRUE(permit) << i;
    if (permit) held.push_back(std::move(*permit));
  }
  return held;
}

TEST(Permits, OneTenantAloneTakesEveryPermit) {
  for (std::size_t total : {1, 2, 8, 64}) {
    SCOPED_TRACE(total);
    Permits permits(total);
    auto first = take(permits, {"a", "a1"}, total - 1);
    // Its other callers too take what nobody waits for.
    auto last = permits.try_acquire({"a", "a2"});
    EXPECT_TRUE(last);
    EXPECT_EQ(permits.held_by("a"), total);
    EXPECT_FALSE(permits.try_acquire({"a", "a3"}));
  }
}

TEST(Permits, ARefusedTryKeepsNothingForItsCaller) {
  for (std::size_t total : {1, 2, 8}) {
    SCOPED_TRACE(total);
    Permits permits(total);
    auto greedy = take(permits, {"a", "a1"}, total);
    EXPECT_FALSE(permits.try_acquire({"b", "b1"}));
    EXPECT_EQ(permits.waiting(), 0u);
    greedy.pop_back();
    // Nobody waits for the permit given back: whoever asks next has it,
    // of any tenant.
    EXPECT_EQ(permits.available(), 1u);
    auto again = permits.try_acquire({"a", "a2"});
    EXPECT_TRUE(again);
    again.reset();
    EXPECT_TRUE(permits.try_acquire({"c", "c1"}));
  }
}

TEST(Permits, AnotherTenantThatWaitsGetsTheNextPermitFreed) {
  for (std::size_t total : {1, 2, 8}) {
    SCOPED_TRACE(total);
    Permits permits(total);
    auto greedy = take(permits, {"a", "a1"}, total);
    // The second tenant finds none free and waits for the next one.
    auto waiter = permits.wait({"b", "b1"});
    EXPECT_FALSE(waiter.try_take());
    EXPECT_EQ(permits.waiting(), 1u);
    greedy.pop_back();
    // That one is kept for it: the first tenant's further requests, of
    // any of its callers, are refused.
    EXPECT_FALSE(permits.try_acquire({"a", "a1"}));
    EXPECT_FALSE(permits.try_acquire({"a", "a2"}));
    auto second = waiter.try_take();
    ASSERT_TRUE(second);
    EXPECT_EQ(permits.held_by("b"), 1u);
    EXPECT_EQ(permits.waiting(), 0u);
    // Once the second tenant has what it waited for, what comes back goes
    // to the first tenant's waiting callers again: the one holding fewest,
    // or of those alike the one that waited longest.
    if (greedy.empty()) continue;
    auto a1 = permits.wait({"a", "a1"});
    auto a2 = permits.wait({"a", "a2"});
    greedy.pop_back();
    if (greedy.empty()) {
      EXPECT_FALSE(a2.try_take());
      EXPECT_TRUE(a1.try_take());
    } else {
      EXPECT_FALSE(a1.try_take());
      EXPECT_TRUE(a2.try_take());
    }
  }
}

TEST(Permits, WaitingCallersAreServedTenantWithFewestFirstThenLongestWaiting) {
  Permits permits(4);
  auto a = take(permits, {"a", "a1"}, 4);
  // c waits first, then b; b's second caller too.
  std::optional<Permits::Waiter> c1;
  c1.emplace(permits.wait({"c", "c1"}));
  auto b1 = permits.wait({"b", "b1"});
  auto b2 = permits.wait({"b", "b2"});
  a.pop_back();  // to c, the longest waiting of the tenants holding none
  EXPECT_FALSE(b1.try_take());
  auto c = c1->try_take();
  ASSERT_TRUE(c);
  c1.emplace(permits.wait({"c", "c1"}));  // c waits again
  a.pop_back();  // to b1: b holds none, c one
  EXPECT_FALSE(c1->try_take());
  EXPECT_FALSE(b2.try_take());
  auto b = b1.try_take();
  ASSERT_TRUE(b);
  a.pop_back();  // b and c hold one each: to c, which took its one before b
  EXPECT_FALSE(b2.try_take());
  EXPECT_TRUE(c1->try_take());
}

TEST(Permits, APermitIsKeptOnlyWhileItsCallerWaits) {
  Permits permits(2);
  auto a = take(permits, {"a", "a1"}, 2);
  {
    auto b = permits.wait({"b", "b1"});
    a.pop_back();
    EXPECT_FALSE(permits.try_acquire({"a", "a1"}));
  }
  // b stopped waiting: its permit is free for whoever asks.
  EXPECT_EQ(permits.available(), 1u);
  auto again = permits.try_acquire({"a", "a1"});
  ASSERT_TRUE(again);

  // One that stops waiting passes its kept permit to the next one waiting.
  std::optional<Permits::Waiter> b;
  b.emplace(permits.wait({"b", "b1"}));
  auto c = permits.wait({"c", "c1"});
  a.pop_back();
  EXPECT_FALSE(c.try_take());
  b.reset();
  EXPECT_FALSE(permits.try_acquire({"a", "a1"}));
  EXPECT_TRUE(c.try_take());
}

TEST(Permits, AreTriedNeverAwaitedAndComeBackWhenDropped) {
  Permits permits(2);
  auto a = permits.try_acquire({"a", "x"});
  auto b = permits.try_acquire({"a", "x"});
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(permits.try_acquire({"a", "x"}));
  a.reset();
  EXPECT_EQ(permits.available(), 1u);
  auto c = permits.try_acquire({"a", "x"});
  EXPECT_TRUE(c);
  Permits::Permit moved = std::move(*c);
  c.reset();  // the moved-from permit gives nothing back
  EXPECT_EQ(permits.available(), 0u);
  b.reset();
  { Permits::Permit gone = std::move(moved); }
  EXPECT_EQ(permits.available(), 2u);
  EXPECT_EQ(permits.held_by("a"), 0u);
}

// A thread that waits blocks until the permit kept for it comes, or its
// time is over; its wait kept nothing then.
TEST(Permits, AThreadThatWaitsWakesWithThePermitKeptForIt) {
  Permits permits(1);
  auto held = permits.try_acquire({"a", "a1"});
  ASSERT_TRUE(held);
  {
    auto late = permits.wait({"b", "b1"});
    EXPECT_FALSE(late.take_within(std::chrono::steady_clock::now()));
  }
  EXPECT_EQ(permits.waiting(), 0u);
  std::optional<Permits::Permit> got;
  std::atomic<bool> ended{false};
  std::thread waiting([&] {
    auto waiter = permits.wait({"b", "b1"});
    got = waiter.take_within(std::chrono::steady_clock::time_point::max());
    ended = true;
  });
  while (permits.waiting() < 1 && !ended) std::this_thread::yield();
  // The flooding tenant's try finds the permit given back kept.
  held.reset();
  EXPECT_FALSE(permits.try_acquire({"a", "a2"}));
  waiting.join();
  ASSERT_TRUE(got && got->holds());
  EXPECT_EQ(permits.held_by("b"), 1u);
}

// A coroutine's wait holds no thread: two waits on one thread, the one
// whose time runs out refused, the other served once a permit comes back.
TEST(Permits, ACoroutineWaitsInTurnAndIsRefusedWhenItsTimeIsOver) {
  namespace asio = boost::asio;
  Permits permits(1);
  auto held = permits.try_acquire({"a", "a1"});
  ASSERT_TRUE(held);
  asio::io_context io;
  std::vector<std::string> order;
  const auto ask = [&](WorkFlow flow,
                       std::chrono::steady_clock::duration wait) -> asio::awaitable<void> {
    auto permit = co_await acquire_permit(permits, flow, wait);
    order.push_back(flow.tenant + (permit ? " got" : " refused"));
  };
  // Gives the permit back once the short wait was refused.
  const auto give_back = [&]() -> asio::awaitable<void> {
    while (order.empty()) {
      asio::steady_timer tick(io, std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    held.reset();
  };
  asio::co_spawn(io, ask({"b", "b1"}, std::chrono::hours(1)), asio::detached);
  asio::co_spawn(io, ask({"c", "c1"}, std::chrono::milliseconds(50)), asio::detached);
  asio::co_spawn(io, give_back(), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"c refused", "b got"}));
  EXPECT_EQ(permits.available(), 1u);
  EXPECT_EQ(permits.waiting(), 0u);
}

}  // namespace
}  // namespace td::api
