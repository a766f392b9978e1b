#pragma once
// Work for one caller on a pool that every tenant shares
// (td-core/fair_work_pool.hpp), awaited without holding the caller's
// thread: the request's coroutine is suspended while the work waits for its
// turn and runs, and resumes on its own executor once the work ran or was
// refused (its caller's queue full, its deadline passed, the pool stopped).

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "td-core/fair_work_pool.hpp"

namespace td::api::state {

// Nothing when `work` ran, else why it did not. The arguments are taken
// by reference and are to be named objects of the caller, not temporaries:
// GCC 12 destroys by-value arguments, and temporaries, of a co_await
// expression twice.
boost::asio::awaitable<std::optional<core::WorkRefusal>> run_fair(
    core::FairWorkPool& pool, const core::WorkFlow& flow,
    core::FairWorkPool::Clock::time_point deadline,
    const std::function<void(std::size_t thread)>& work);

// `work(thread)` on the pool, its result back on the caller's executor.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&, std::size_t>, core::WorkRefusal>>
run_fair_for(core::FairWorkPool& pool, const core::WorkFlow& flow,
             core::FairWorkPool::Clock::time_point deadline, F&& work) {
  using R = std::invoke_result_t<F&, std::size_t>;
  std::optional<R> out;
  const std::function<void(std::size_t)> job = [&](std::size_t thread) {
    out.emplace(work(thread));
  };
  auto refused = co_await run_fair(pool, flow, deadline, job);
  if (refused) co_return std::unexpected(*refused);
  co_return std::move(*out);
}

}  // namespace td::api::state
