/*
 * Drives coroutines on an io_context that the test's own thread runs, while a pool thread or a
 * helper thread does the other half, so thread ids and the bound's counts show what happened
 * where. The first test sends work through run_fair_for and run_fair and looks at a result, a
 * refusal and an exception. The second lets hold_in_turn end by a grant, by its time limit and by
 * cancellation on one shared bound, each stage building on the counts the one before left. The
 * last checks the arithmetic of held_session_settings.
 */
#include "td-api/state/fair_work.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace td::api::state {
namespace {

namespace asio = boost::asio;
using Clock = core::FairWorkPool::Clock;

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  // run() leaves the context stopped once it is out of work; without the restart the next run() on
  // the same context would return at once and get() would block. get() also rethrows what the task
  // threw, which the exception checks rely on.
  io.restart();
  return result.get();
}

TEST(FairWork, TheCallerResumesOnItsOwnThreadWithTheResultOrTheRefusal) {
  core::FairWorkPool pool({.name = "test", .threads = 1, .queue_per_caller = 1});
  asio::io_context io;
  const auto io_thread = std::this_thread::get_id();

  // The flow a named value: GCC 12 mishandles a temporary with a
  // destructor inside a co_await expression.
  const core::WorkFlow flow{"t", "c"};
  auto answer = run_on(io, [&]() -> asio::awaitable<std::pair<int, bool>> {
    auto got = co_await run_fair_for(pool, flow, Clock::now() + std::chrono::hours(1),
                                     [&](std::size_t) {
                                       // Three outcomes stay apart: 7 when the work ran off the
                                       // I/O thread, -1 when it ran on it, and 0 from value_or
                                       // when it was refused.
                                       return std::this_thread::get_id() != io_thread ? 7 : -1;
                                     });
    co_return std::pair{got.value_or(0), std::this_thread::get_id() == io_thread};
  }());
  EXPECT_EQ(answer.first, 7);  // ran on the pool's thread
  EXPECT_TRUE(answer.second);  // and the caller resumed on its own

  // A deadline already passed: refused, not run.
  auto late = run_on(io, [&]() -> asio::awaitable<std::optional<core::WorkRefusal>> {
    co_return co_await run_fair(pool, flow, Clock::now() - std::chrono::seconds(1),
                                [](std::size_t) { ADD_FAILURE() << "ran"; });
  }());
  EXPECT_EQ(late, core::WorkRefusal::timed_out);

  // What the work throws reaches the caller.
  EXPECT_THROW(run_on(io, [&]() -> asio::awaitable<std::optional<core::WorkRefusal>> {
                 co_return co_await run_fair(pool, flow, Clock::now() + std::chrono::hours(1),
                                             [](std::size_t) { throw std::runtime_error("x"); });
               }()),
               std::runtime_error);
}

TEST(FairWork, AHoldWaitsForItsTurnWithoutAThreadAndGoesBackWhenDropped) {
  auto bound = std::make_shared<core::FairBound>(core::FairBoundSettings{.total = 1});
  const core::WorkFlow first{"a", "1"}, second{"b", "1"};
  // take() gives a ticket when the flow must wait, so false means the hold was granted at once.
  // That uses up the total of 1, and each later hold_in_turn has to wait.
  ASSERT_FALSE(bound->take(first, nullptr));
  asio::io_context io;
  const auto far = Clock::now() + std::chrono::hours(1);

  // Given back by the first holder on another thread: the waiter resumes
  // on its own with the hold.
  auto waited = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        auto hold = co_await hold_in_turn(bound, second, far);
        co_return hold.has_value() && static_cast<bool>(*hold) && bound->held_by_tenant("b") == 1;
      },
      asio::use_future);
  while (bound->load().waiting == 0) io.poll();
  // The polling above went on until the waiter was counted in the bound, so this give() meets a
  // queued ticket and not an empty queue.
  std::thread([&] { bound->give(first); }).join();
  io.run();
  io.restart();
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(bound->load().held, 0u);  // dropped with its coroutine's frame

  // None came in time: nothing is held or left waiting.
  ASSERT_FALSE(bound->take(first, nullptr));
  const auto soon = Clock::now() + std::chrono::milliseconds(20);
  auto late = run_on(io, [&]() -> asio::awaitable<bool> {
    auto hold = co_await hold_in_turn(bound, second, soon);
    co_return hold.has_value();
  }());
  EXPECT_FALSE(late);
  // The one hold left is that of `first`, which keeps it through the cancellation stage below as
  // well, so that wait cannot end by a grant.
  EXPECT_EQ(bound->load().held, 1u);
  EXPECT_EQ(bound->load().waiting, 0u);

  // The waiting request went away: the same.
  asio::cancellation_signal cancel;
  auto gone = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        auto hold = co_await hold_in_turn(bound, second, far);
        co_return hold.has_value();
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  while (bound->load().waiting == 0) io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  io.restart();
  EXPECT_ANY_THROW(gone.get());
  EXPECT_EQ(bound->load().waiting, 0u);
  bound->give(first);
  EXPECT_EQ(bound->load().held, 0u);
}

TEST(FairWork, HalfOfThePoolMayBeKeptAcrossWaitsAndEachTenantAndCallerAShareOfThat) {
  struct Case {
    std::size_t pool;
    std::size_t total, per_tenant, per_caller;
  };
  // For 20 sessions: total 20 / 2 = 10, per tenant 10 / 2 = 5, per caller (5 + 1) / 2 = 3. For 1
  // session each division gives 0 or rounds down, and the floor of 1 applies.
  for (const auto& c :
       std::vector<Case>{{20, 10, 5, 3}, {10, 5, 2, 1}, {4, 2, 1, 1}, {2, 1, 1, 1}, {1, 1, 1, 1}}) {
    SCOPED_TRACE(c.pool);
    const auto shares = held_session_settings(c.pool);
    EXPECT_EQ(shares.total, c.total);
    EXPECT_EQ(shares.per_tenant, c.per_tenant);
    EXPECT_EQ(shares.per_caller, c.per_caller);
  }
}

}  // namespace
}  // namespace td::api::state
