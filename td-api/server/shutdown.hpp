#pragma once
// Graceful shutdown shared by serve and every accept loop. Each
// connection holds a Watch from the moment it is accepted until it closes;
// drain() tells every watched connection to finish its current request and
// close, and waits until none is left. serve drains only as the sole owner
// of the handle (every accept loop has let go of it), so no connection can
// be added while it waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace td::api::server {

class ShutdownHandle : public std::enable_shared_from_this<ShutdownHandle> {
 public:
  // Registration of one connection; dropping it unregisters.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    friend class ShutdownHandle;
    Watch(std::weak_ptr<ShutdownHandle> owner, std::uint64_t id)
        : owner_(std::move(owner)), id_(id) {}
    void release();
    // Weak: open connections must not keep serve from owning the handle.
    std::weak_ptr<ShutdownHandle> owner_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<ShutdownHandle> create();

  // `on_shutdown` runs once, on the thread that starts the drain (at once
  // when it has started already); it must only post work to the
  // connection, which may be closing at that moment.
  Watch watch(std::function<void()> on_shutdown);

  std::size_t open_connections() const;

  // Starts the drain and waits at most `limit`; true when every connection
  // closed in time.
  boost::asio::awaitable<bool> drain(std::chrono::steady_clock::duration limit);

 private:
  ShutdownHandle() = default;
  void unregister(std::uint64_t id);

  struct Waiter;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::function<void()>> watchers_;
  std::uint64_t next_id_ = 1;
  bool draining_ = false;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace td::api::server
