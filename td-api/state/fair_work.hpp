#pragma once
// Work for one caller on a pool that every tenant shares
// (td-core/fair_work_pool.hpp), awaited without holding the caller's
// thread: the request's coroutine is suspended while the work waits for its
// turn and runs, and resumes on its own executor once the work ran or was
// refused (its caller's queue full, its deadline passed, the pool stopped).
// A hold of a bound that every tenant shares (td-core/fair_bound.hpp) is
// awaited the same way.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "td-core/fair_bound.hpp"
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

// What of a pool of `pool_size` database sessions requests may keep open
// while they wait on something else (an idempotency claim kept across its
// handler): half of the sessions, each tenant at most half of those and
// each caller at most half of its tenant's (each at least one). So the
// other half always serves the transactions that end at once, the server's
// own among them, and another tenant, or another caller, finds one of the
// kept ones free.
core::FairBoundSettings held_session_settings(std::size_t pool_size);

// A hold of a FairBound (td-core/fair_bound.hpp) for one flow, given
// back when dropped or released.
class BoundHold {
 public:
  BoundHold() = default;
  BoundHold(std::shared_ptr<core::FairBound> bound, core::WorkFlow flow)
      : bound_(std::move(bound)), flow_(std::move(flow)) {}
  BoundHold(BoundHold&& other) noexcept
      : bound_(std::move(other.bound_)), flow_(std::move(other.flow_)) {}
  BoundHold& operator=(BoundHold&& other) noexcept {
    if (this != &other) {
      release();
      bound_ = std::move(other.bound_);
      flow_ = std::move(other.flow_);
    }
    return *this;
  }
  BoundHold(const BoundHold&) = delete;
  BoundHold& operator=(const BoundHold&) = delete;
  ~BoundHold() { release(); }

  explicit operator bool() const { return bound_ != nullptr; }
  void release() {
    if (auto bound = std::move(bound_)) bound->give(flow_);
    bound_ = nullptr;
  }

 private:
  std::shared_ptr<core::FairBound> bound_;
  core::WorkFlow flow_;
};

// A hold of `bound` for `flow`, waited for in turn without holding a
// thread until `until`; nothing when none came by then. The arguments are
// to be named objects of the caller, as run_fair's. Cancelling the
// calling coroutine ends the wait (with the cancellation's exception) and
// leaves nothing held.
boost::asio::awaitable<std::optional<BoundHold>> hold_in_turn(
    const std::shared_ptr<core::FairBound>& bound, const core::WorkFlow& flow,
    core::FairWorkPool::Clock::time_point until);

}  // namespace td::api::state
