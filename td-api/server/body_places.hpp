#pragma once
// A fixed number of places for request bodies read before their caller is
// known. A place is held while its body is read. When every place is
// taken, a newcomer takes the place of the holder whose body arrives
// slowest, provided that one arrives at less than BODY_KEEP_UP_RATE on
// average (the holder is told, and its read ends); when every holder keeps
// up, the newcomer is refused. So a slow client cannot keep a place from
// a client that sends its body at once, however many it opens.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace td::api::server {

// Bytes per second.
inline constexpr std::size_t BODY_KEEP_UP_RATE = std::size_t{64} << 10;

class BodyPlaces;

// One place, held until destroyed. Thread-safe.
class BodyHold {
 public:
  ~BodyHold();
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  // The body bytes read so far.
  void received(std::size_t bytes) { received_.store(bytes, std::memory_order_relaxed); }
  // Called once, on the thread of the newcomer, when the place is taken
  // away; at once when that already happened. It must only hand work on.
  void on_evict(std::function<void()> evicted);
  bool evicted() const;

 private:
  friend class BodyPlaces;
  using Clock = std::chrono::steady_clock;
  BodyHold(std::shared_ptr<BodyPlaces> places, Clock::time_point since)
      : places_(std::move(places)), since_(since) {}
  // Bytes per second since the place was taken, counting one byte more
  // than arrived (so that of two holders without bytes the older is
  // slower).
  double rate(Clock::time_point now) const;

  std::shared_ptr<BodyPlaces> places_;
  Clock::time_point since_;
  std::atomic<std::size_t> received_{0};
  // Guarded by the places' mutex.
  bool evicted_ = false;
  std::function<void()> on_evict_;
};

class BodyPlaces : public std::enable_shared_from_this<BodyPlaces> {
 public:
  static std::shared_ptr<BodyPlaces> create(std::size_t places);

  // A place, or null when every place is held by a body that keeps up.
  std::shared_ptr<BodyHold> take();
  std::size_t in_use() const;
  std::size_t places() const { return places_; }

 private:
  friend class BodyHold;
  explicit BodyPlaces(std::size_t places) : places_(places) {}
  void release(BodyHold* hold);

  std::size_t places_;
  mutable std::mutex mutex_;
  std::vector<BodyHold*> holders_;
};

}  // namespace td::api::server
