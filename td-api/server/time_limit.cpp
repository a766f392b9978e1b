#include "td-api/server/time_limit.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::api::server {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One request in its handler. `signal`, `expired` and `done` are touched
// only on the request's executor; the list links only under their shard's
// mutex.
struct Entry : std::enable_shared_from_this<Entry> {
  Clock::time_point deadline;
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  bool expired = false;
  bool done = false;
  Entry* prev = nullptr;
  Entry* next = nullptr;
  bool linked = false;
  std::size_t shard = 0;
};

class Deadlines {
 public:
  explicit Deadlines(Clock::duration limit) : limit_(limit), sweeper_([this] { sweep_loop(); }) {}

  ~Deadlines() {
    {
      std::lock_guard lock(wake_mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    sweeper_.join();
  }

  std::shared_ptr<Entry> start(asio::any_io_executor executor) {
    auto entry = std::make_shared<Entry>();
    entry->executor = std::move(executor);
    entry->deadline = Clock::now() + limit_;
    entry->shard = shard_of_this_thread();
    Shard& shard = shards_[entry->shard];
    bool was_empty;
    {
      std::lock_guard lock(shard.mutex);
      was_empty = shard.head == nullptr;
      entry->prev = shard.tail;
      if (shard.tail)
        shard.tail->next = entry.get();
      else
        shard.head = entry.get();
      shard.tail = entry.get();
      entry->linked = true;
    }
    // A shard that was empty may now hold the earliest deadline; otherwise
    // the sweeper already wakes in time.
    if (was_empty) {
      {
        std::lock_guard lock(wake_mutex_);
        poked_ = true;
      }
      wake_.notify_one();
    }
    return entry;
  }

  void finish(Entry& entry) {
    entry.done = true;
    Shard& shard = shards_[entry.shard];
    std::lock_guard lock(shard.mutex);
    unlink(shard, entry);
  }

 private:
  struct Shard {
    std::mutex mutex;
    Entry* head = nullptr;
    Entry* tail = nullptr;
  };
  static constexpr std::size_t kShards = 16;

  static std::size_t shard_of_this_thread() {
    static std::atomic<std::size_t> next_index{0};
    thread_local const std::size_t index = next_index.fetch_add(1) % kShards;
    return index;
  }

  static void unlink(Shard& shard, Entry& entry) {
    if (!entry.linked) return;
    if (entry.prev)
      entry.prev->next = entry.next;
    else
      shard.head = entry.next;
    if (entry.next)
      entry.next->prev = entry.prev;
    else
      shard.tail = entry.prev;
    entry.prev = entry.next = nullptr;
    entry.linked = false;
  }

  // Cancels what has expired; the earliest deadline still pending.
  Clock::time_point sweep() {
    auto now = Clock::now();
    auto earliest = Clock::time_point::max();
    for (auto& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      while (shard.head && shard.head->deadline <= now) {
        Entry& entry = *shard.head;
        unlink(shard, entry);
        // Linked entries are alive: their request unlinks before it lets go.
        asio::post(entry.executor, [e = entry.shared_from_this()] {
          if (e->done) return;
          e->expired = true;
          e->signal.emit(asio::cancellation_type::terminal);
        });
      }
      if (shard.head && shard.head->deadline < earliest) earliest = shard.head->deadline;
    }
    return earliest;
  }

  void sweep_loop() {
    std::unique_lock lock(wake_mutex_);
    while (!stopping_) {
      poked_ = false;
      lock.unlock();
      auto earliest = sweep();
      lock.lock();
      if (stopping_ || poked_) continue;
      if (earliest == Clock::time_point::max()) {
        wake_.wait(lock, [this] { return stopping_ || poked_; });
      } else {
        wake_.wait_until(lock, earliest, [this] { return stopping_ || poked_; });
      }
    }
  }

  const Clock::duration limit_;
  std::array<Shard, kShards> shards_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool poked_ = false;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace

http::Layer time_limit_layer(Clock::duration limit) {
  // One sweeper for every route the layer wraps.
  auto deadlines = std::make_shared<Deadlines>(limit);
  return [deadlines, limit](http::Handler next) -> http::Handler {
    return [next = std::move(next), deadlines,
            limit](http::Request& request) -> asio::awaitable<http::Response> {
      // A transport that watches the handler's time itself cancels it on
      // the caller's own signal: no task or list entry of its own.
      const auto* kept = request.extensions.get<HandlerDeadlineRef>();
      HandlerDeadline* watch = kept != nullptr ? kept->deadline : nullptr;
      if (watch != nullptr && watch->start(Clock::now() + limit)) {
        http::Response answer;
        std::exception_ptr failure;
        try {
          answer = co_await next(request);
        } catch (...) {
          failure = std::current_exception();
        }
        if (watch->finish()) {
          // The cancellation was the caller's: what follows on its task
          // (writing this answer) must not see it.
          co_await asio::this_coro::reset_cancellation_state();
          http::Response timed_out;
          timed_out.status = 504;
          co_return timed_out;
        }
        if (failure) std::rethrow_exception(failure);
        co_return answer;
      }
      auto executor = co_await asio::this_coro::executor;
      auto entry = deadlines->start(executor);
      // The caller's cancellation (the client gone, a stream reset) goes on
      // to the handler, which runs under the request's own signal.
      auto caller = (co_await asio::this_coro::cancellation_state).slot();
      if (caller.is_connected()) {
        caller.assign([e = entry.get()](asio::cancellation_type type) { e->signal.emit(type); });
      }
      http::Response answer;
      std::exception_ptr failure;
      try {
        answer = co_await asio::co_spawn(
            executor, next(request),
            asio::bind_cancellation_slot(entry->signal.slot(), asio::use_awaitable));
      } catch (...) {
        failure = std::current_exception();
      }
      if (caller.is_connected()) caller.clear();
      deadlines->finish(*entry);
      if (entry->expired) {
        http::Response timed_out;
        timed_out.status = 504;
        co_return timed_out;
      }
      if (failure) std::rethrow_exception(failure);
      co_return answer;
    };
  };
}

}  // namespace td::api::server
