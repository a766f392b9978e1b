#include "td-api/state/fair_work.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace td::api::state
