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

class ShutdownHandle {
  struct Registry;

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
    Watch(std::shared_ptr<Registry> registry, std::uint64_t id)
        : registry_(std::move(registry)), id_(id) {}
    void release();
    // The registry, not the handle: open connections (and their closing,
    // on any thread) never count as owners of the handle, which serve must
    // hold alone to drain.
    std::shared_ptr<Registry> registry_;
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
  ShutdownHandle();

  struct Waiter;
  std::shared_ptr<Registry> registry_;
};

}  // namespace td::api::server
