#pragma once
// Keyed turns: at most one task per key at a time, the others waiting
// asynchronously.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "td-api/wait/waiter.hpp"

namespace td::api::wait {

// Tasks of this process with one key take turns: one holds the turn, the
// others wait for it without holding a thread (an idempotent request keeps
// no database session while it waits; a download runs once).
class KeyTurns {
  struct Entry {
    bool busy = false;
    Waiter waiter;
  };

 public:
  class Turn {
   public:
    Turn(KeyTurns* turns, std::string id, std::shared_ptr<Entry> entry)
        : turns_(turns), id_(std::move(id)), entry_(std::move(entry)) {}
    Turn(Turn&& other) noexcept
        : turns_(std::exchange(other.turns_, nullptr)),
          id_(std::move(other.id_)),
          entry_(std::move(other.entry_)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (turns_) turns_->release(id_, std::move(entry_));
    }

   private:
    KeyTurns* turns_;
    std::string id_;
    std::shared_ptr<Entry> entry_;
  };

  // Nothing when the request was cancelled while it waited.
  boost::asio::awaitable<std::optional<Turn>> take(std::string id) {
    for (;;) {
      std::shared_ptr<Entry> entry;
      Waiter::Armed armed;
      {
        std::lock_guard lock(mutex_);
        auto& slot = entries_[id];
        if (!slot) slot = std::make_shared<Entry>();
        entry = slot;
        if (!entry->busy) {
          entry->busy = true;
          co_return Turn(this, std::move(id), std::move(entry));
        }
        armed = entry->waiter.arm();
      }
      // The turn ends with its request; the bound only spares a timer at
      // the end of time.
      co_await entry->waiter.sleep(armed, Clock::now() + std::chrono::hours(24 * 365));
      auto cancel = co_await boost::asio::this_coro::cancellation_state;
      if (cancel.cancelled() != boost::asio::cancellation_type::none) {
        forget_if_idle(id, std::move(entry));
        co_return std::nullopt;
      }
    }
  }

 private:
  void release(const std::string& id, std::shared_ptr<Entry> entry) {
    {
      std::lock_guard lock(mutex_);
      entry->busy = false;
    }
    entry->waiter.wake();
    forget_if_idle(id, std::move(entry));
  }

  // Drops the entry when nobody holds or waits for it.
  void forget_if_idle(const std::string& id, std::shared_ptr<Entry> entry) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // The map's reference and ours.
    if (it != entries_.end() && it->second == entry && !entry->busy && entry.use_count() == 2)
      entries_.erase(it);
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace td::api::wait
