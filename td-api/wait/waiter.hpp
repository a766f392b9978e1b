#pragma once
// Long polls: a request that answers only when something in the database
// changes or a deadline passes registers under the UUID of what it waits
// for, re-reads the database after every wake-up and holds no transaction
// while it sleeps. Writers publish that UUID on "agent_actions" when they
// commit; the wake loop (wake_loop.hpp) wakes the waiter registered under
// it on every replica. Whether a wait is satisfied is always decided by
// its check, so a lost, repeated or spurious wake-up costs one extra check
// or a wait until the deadline, never a wrong answer.
//
//   auto answer = co_await wait_with_deadline<Json>(state.waiters, key, deadline,
//       [&](bool last) -> asio::awaitable<Result<PollStep<Json>, ApiError>> { ... });
//
// Asio stays out of this header apart from the awaitable type.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"

namespace td::api::wait {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

namespace detail {
struct Sleeper;
}

// A wake-all notifier. Waking releases every task sleeping on it and keeps
// nothing for later, except that a task which armed before the wake sees
// it even if it had not begun to sleep yet.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // What arming returns: the wake-ups counted so far.
  struct Armed {
    std::uint64_t wakes = 0;
  };
  Armed arm() const;

  // Sleeps until a wake after `armed` or until `until`, whichever comes
  // first; returns at once when such a wake already happened. Cancelling
  // the calling coroutine (the client went away) ends the sleep with
  // operation_aborted.
  boost::asio::awaitable<void> sleep(Armed armed, Instant until);

  // Releases every sleeper and every armed registration. Cheap: it only
  // marks the sleepers and posts their resumption.
  void wake();

  // Tasks currently asleep on it.
  std::size_t sleepers() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t wakes_ = 0;
  std::list<std::shared_ptr<detail::Sleeper>> sleepers_;
};

// Key to waiter, holding waiters weakly: an entry lives while some wait
// holds its waiter. Different kinds of keys (agent instance ids, request
// ids, run ids) share the map; UUIDs do not collide.
class WaiterRegistry {
 public:
  // Dead entries are swept when an insertion makes the map larger than
  // this and its size a power of two.
  static constexpr std::size_t SWEEP_ABOVE = 1024;

  WaiterRegistry() = default;
  WaiterRegistry(const WaiterRegistry&) = delete;
  WaiterRegistry& operator=(const WaiterRegistry&) = delete;

  // The live waiter of `key`, or a new one registered under it.
  std::shared_ptr<Waiter> get_or_create(const core::Uuid& key);

  // Wakes the waiter of `key` if it is alive; a key nobody waits for is
  // left alone (no entry is made). Returns whether one was woken.
  bool wake(const core::Uuid& key);
  // Wakes every live waiter; dead entries are skipped, not removed.
  std::size_t wake_all();

  // Entries, dead ones included.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<core::Uuid, std::weak_ptr<Waiter>> entries_;
};

// The outcome of one check of a wait.
template <class T>
struct PollStep {
  struct Done {
    T value;
  };
  struct Wait {};
  struct WaitUntil {
    Instant at;
  };
  std::variant<Done, Wait, WaitUntil> step;

  static PollStep done(T value) { return {Done{std::move(value)}}; }
  static PollStep wait() { return {Wait{}}; }
  static PollStep wait_until(Instant at) { return {WaitUntil{at}}; }
};

template <class T>
using CheckResult = td::Result<PollStep<T>, ApiError>;

// Alternates between `check(last)` and sleeping until a wake-up of `key`
// or the wake-up time (the deadline, or the earlier WaitUntil instant).
// `last` is true once the deadline has been reached; a check must then
// finish. A registration is armed before every check, so a wake-up that
// arrives while the check reads the database ends the sleep that follows.
// The waiter is held for the whole wait and released when it ends, also
// when the calling coroutine is cancelled.
template <class T, class Check>
boost::asio::awaitable<td::Result<T, ApiError>> wait_with_deadline(WaiterRegistry& registry,
                                                                   const core::Uuid& key,
                                                                   Instant deadline, Check check) {
  std::shared_ptr<Waiter> waiter = registry.get_or_create(key);
  for (;;) {
    const Waiter::Armed armed = waiter->arm();
    const bool last = Clock::now() >= deadline;
    CheckResult<T> outcome = co_await check(last);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    auto& step = outcome->step;
    if (auto* done = std::get_if<typename PollStep<T>::Done>(&step))
      co_return std::move(done->value);
    Instant until = deadline;
    if (auto* at = std::get_if<typename PollStep<T>::WaitUntil>(&step))
      until = std::min(until, at->at);
    co_await waiter->sleep(armed, until);
  }
}

}  // namespace td::api::wait
