/*
 * Suspends coroutines until a wake count moves, a timer fires or they are cancelled, and finds the
 * waiter to wake by its key. A task arms, reads its condition, then sleeps with the armed count;
 * `wake` raises the count and empties the sleeper list under one mutex, so a wake between arming
 * and sleeping is still noticed. The registry holds its own mutex while it takes a waiter's, so
 * waiter code must not call back into the registry.
 */
#include "td-api/wait/waiter.hpp"

#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace td::api::wait {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// One sleep of one task: completes once, on the first of a wake, its timer
// and the cancellation of the sleeping coroutine. Everything that may
// complete it holds it (the timer strongly, the rest weakly), and the
// completion is handed to the sleeping task's executor.
struct Sleeper {
  explicit Sleeper(const asio::any_io_executor& ex, Instant until) : timer(ex, until) {}

  void finish(error_code ec) {
    std::move_only_function<void(error_code)> complete;
    {
      std::lock_guard lock(mutex);
      // Whoever comes first takes the handler out under the lock and later callers find null,
      // which gives the single completion. A moved-from function has an unspecified state, hence
      // the explicit null.
      complete = std::move(this->complete);
      this->complete = nullptr;
    }
    if (complete) complete(ec);
  }

  std::mutex mutex;
  std::move_only_function<void(error_code)> complete;
  asio::steady_timer timer;
  // Guarded by the waiter's mutex.
  bool listed = false;
  std::list<std::shared_ptr<Sleeper>>::iterator position;
};

}  // namespace detail

Waiter::Armed Waiter::arm() const {
  std::lock_guard lock(mutex_);
  return Armed{wakes_};
}

std::size_t Waiter::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

asio::awaitable<void> Waiter::sleep(Armed armed, Instant until) {
  auto ex = co_await asio::this_coro::executor;
  auto sleeper = std::make_shared<detail::Sleeper>(ex, until);
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto handler_ex = asio::get_associated_executor(handler, ex);
        // Has to be set before the slot, timer or list can reach the sleeper: a `finish` that
        // found it empty would do nothing and its wake-up would be lost.
        sleeper->complete = [h = std::move(handler), handler_ex](error_code e) mutable {
          asio::post(handler_ex, [h = std::move(h), e]() mutable { std::move(h)(e); });
        };
        std::weak_ptr<detail::Sleeper> weak = sleeper;
        if (slot.is_connected()) {
          slot.assign([weak](asio::cancellation_type) {
            if (auto s = weak.lock()) s->finish(asio::error::operation_aborted);
          });
        }
        sleeper->timer.async_wait([sleeper](error_code) { sleeper->finish({}); });
        bool woken_already = false;
        {
          std::lock_guard lock(mutex_);
          // Comparing and enlisting under one lock leaves no gap for a wake: armed at 4 with the
          // count now 5 means one came in between, so the sleep ends at once; if equal, the next
          // wake finds the sleeper listed.
          if (wakes_ != armed.wakes) {
            woken_already = true;
          } else {
            sleeper->position = sleepers_.insert(sleepers_.end(), sleeper);
            sleeper->listed = true;
          }
        }
        if (woken_already) sleeper->finish({});
      },
      token);
  {
    std::lock_guard lock(mutex_);
    // After a wake, `position` points into the list that `wake` swapped out, so the erase is only
    // right while `listed` still holds, as after a timeout or a cancellation.
    if (sleeper->listed) {
      sleepers_.erase(sleeper->position);
      sleeper->listed = false;
    }
  }
  // The timer runs on this task's executor; stop it so that an abandoned
  // sleep does not linger until its wake-up time.
  sleeper->timer.cancel();
  if (ec) throw boost::system::system_error(ec);
}

void Waiter::wake() {
  std::list<std::shared_ptr<detail::Sleeper>> woken;
  {
    std::lock_guard lock(mutex_);
    ++wakes_;
    woken.swap(sleepers_);
    for (auto& s : woken) s->listed = false;
  }
  for (auto& s : woken) s->finish({});
}

std::shared_ptr<Waiter> WaiterRegistry::get_or_create(const core::Uuid& key) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(key);
  if (!inserted) {
    if (auto live = it->second.lock()) return live;
  }
  auto waiter = std::make_shared<Waiter>();
  it->second = waiter;
  const std::size_t n = entries_.size();
  // The 2048th entry gives 2048 & 2047 = 0 and sweeps, while 1024 is not above the limit. The
  // doubling gaps keep full scans rare, and the new entry survives because `waiter` still holds
  // it.
  if (inserted && n > SWEEP_ABOVE && (n & (n - 1)) == 0) {
    std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
  }
  return waiter;
}

bool WaiterRegistry::wake(const core::Uuid& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  auto live = it->second.lock();
  if (!live) return false;
  live->wake();
  return true;
}

std::size_t WaiterRegistry::wake_all() {
  std::lock_guard lock(mutex_);
  std::size_t woken = 0;
  for (auto& [key, weak] : entries_) {
    if (auto live = weak.lock()) {
      live->wake();
      ++woken;
    }
  }
  return woken;
}

std::size_t WaiterRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace td::api::wait
