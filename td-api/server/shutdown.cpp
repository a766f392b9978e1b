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

struct ShutdownHandle::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : empty(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> empty;
};

ShutdownHandle::Watch::Watch(Watch&& other) noexcept
    : owner_(std::move(other.owner_)), id_(other.id_) {}

ShutdownHandle::Watch& ShutdownHandle::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    id_ = other.id_;
  }
  return *this;
}

ShutdownHandle::Watch::~Watch() { release(); }

void ShutdownHandle::Watch::release() {
  if (auto owner = owner_.lock()) owner->unregister(id_);
  owner_.reset();
}

std::shared_ptr<ShutdownHandle> ShutdownHandle::create() {
  return std::shared_ptr<ShutdownHandle>(new ShutdownHandle());
}

ShutdownHandle::Watch ShutdownHandle::watch(std::function<void()> on_shutdown) {
  std::uint64_t id;
  bool call_now;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    call_now = draining_;
    watchers_.emplace(id, call_now ? nullptr : on_shutdown);
  }
  if (call_now && on_shutdown) on_shutdown();
  return Watch(weak_from_this(), id);
}

std::size_t ShutdownHandle::open_connections() const {
  std::lock_guard lock(mutex_);
  return watchers_.size();
}

void ShutdownHandle::unregister(std::uint64_t id) {
  std::shared_ptr<Waiter> wake;
  {
    std::lock_guard lock(mutex_);
    watchers_.erase(id);
    if (draining_ && watchers_.empty()) wake = waiter_;
  }
  if (wake) wake->empty.try_send(boost::system::error_code{});
}

asio::awaitable<bool> ShutdownHandle::drain(std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  std::vector<std::function<void()>> to_tell;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    waiter_ = waiter;
    if (watchers_.empty()) co_return true;
    for (auto& [id, fn] : watchers_) {
      if (fn) to_tell.push_back(std::exchange(fn, nullptr));
    }
  }
  for (auto& fn : to_tell) fn();

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex, limit);
  co_await (waiter->empty.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return open_connections() == 0;
}

}  // namespace td::api::server
