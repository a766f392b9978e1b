/*
 * Keeps the open connections in a registry that the handle and its Watches share, and lets a
 * coroutine wait for it to become empty. Each registered Watch owns one id and erases it when
 * dropped; the erase that empties the registry during a drain wakes the waiter. One mutex guards
 * the registry, and callbacks run outside it, because a callback that drops a Watch locks it
 * again.
 */
#include "td-api/server/shutdown.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::api::server {

namespace asio = boost::asio;

// Room for one message means that a wake-up sent before drain starts to receive is kept, not lost.
struct ShutdownHandle::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : empty(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> empty;
};

// The connections' registrations, shared with their Watches.
struct ShutdownHandle::Registry {
  void unregister(std::uint64_t id);

  mutable std::mutex mutex;
  std::map<std::uint64_t, std::function<void()>> watchers;
  std::uint64_t next_id = 1;
  bool draining = false;
  std::shared_ptr<Waiter> waiter;
};

void ShutdownHandle::Registry::unregister(std::uint64_t id) {
  std::shared_ptr<Waiter> wake;
  {
    std::lock_guard lock(mutex);
    watchers.erase(id);
    // The copied pointer keeps the channel alive once the lock is gone, even if drain has hit its
    // limit and returned.
    if (draining && watchers.empty()) wake = waiter;
  }
  if (wake) wake->empty.try_send(boost::system::error_code{});
}

ShutdownHandle::ShutdownHandle() : registry_(std::make_shared<Registry>()) {}

ShutdownHandle::Watch::Watch(Watch&& other) noexcept
    : registry_(std::move(other.registry_)), id_(other.id_) {}

ShutdownHandle::Watch& ShutdownHandle::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    id_ = other.id_;
  }
  return *this;
}

ShutdownHandle::Watch::~Watch() { release(); }

void ShutdownHandle::Watch::release() {
  if (registry_) registry_->unregister(id_);
  registry_.reset();
}

std::shared_ptr<ShutdownHandle> ShutdownHandle::create() {
  return std::shared_ptr<ShutdownHandle>(new ShutdownHandle());
}

ShutdownHandle::Watch ShutdownHandle::watch(std::function<void()> on_shutdown) {
  std::uint64_t id;
  bool call_now;
  {
    std::lock_guard lock(registry_->mutex);
    id = registry_->next_id++;
    call_now = registry_->draining;
    // A late connection is stored with no callback: it still counts as open, but drain can't call
    // it a second time.
    registry_->watchers.emplace(id, call_now ? nullptr : on_shutdown);
  }
  if (call_now && on_shutdown) on_shutdown();
  return Watch(registry_, id);
}

std::size_t ShutdownHandle::open_connections() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->watchers.size();
}

asio::awaitable<bool> ShutdownHandle::drain(std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  std::vector<std::function<void()>> to_tell;
  {
    std::lock_guard lock(registry_->mutex);
    // Set under the lock that collects the callbacks, so a concurrent watch is either collected
    // below or sees the flag and calls its own.
    registry_->draining = true;
    registry_->waiter = waiter;
    if (registry_->watchers.empty()) co_return true;
    for (auto& [id, fn] : registry_->watchers) {
      if (fn) to_tell.push_back(std::exchange(fn, nullptr));
    }
  }
  for (auto& fn : to_tell) fn();

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex, limit);
  co_await (waiter->empty.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Counted afresh, so a last connection that closes just as the timer fires still gives true.
  co_return open_connections() == 0;
}

}  // namespace td::api::server
