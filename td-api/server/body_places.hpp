#pragma once
// A fixed number of places for request bodies read before their caller is
// known. Only a body still arriving holds one: a body of at most
// PLACELESS_BODY_BYTES that is complete with its head, or within
// BODY_GRACE of it, is read and handed on without a place, so clients that
// send their bodies at once never compete for places, however many there
// are. A body past its grace (or larger) takes a place and holds it while
// it is read. When every place is taken, the newcomer takes the place of
// the holder whose body arrives slowest, provided that one arrives at less
// than BODY_KEEP_UP_RATE on average since its head (the holder is told,
// and its read ends); when every holder keeps up, the newcomer is refused.
// So a slow client cannot keep a place from a client that keeps up,
// however many it opens.
//
// One client holds at most an eighth of the places (at least one): a
// newcomer from a client that holds its share competes only with that
// client's holders, by the same rule. So one client that sends just fast
// enough to keep every place it takes still leaves the rest to everyone
// else. A client is an IPv4 address (also one written as an IPv4-mapped
// IPv6 address) or an IPv6 /64: a host is handed a whole /64 and may send
// from any address in it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "td-api/config/ip.hpp"

namespace td::api::server {

// What one client is counted by: its IPv4 address (also one written as an
// IPv4-mapped IPv6 address), or the /64 of an IPv6 address.
IpAddress client_share(const IpAddress& address);

// Bytes per second.
inline constexpr std::size_t BODY_KEEP_UP_RATE = std::size_t{64} << 10;
// How long after its head a small body may take to arrive without a place,
// and how large it may be.
inline constexpr std::chrono::milliseconds BODY_GRACE{500};
inline constexpr std::size_t PLACELESS_BODY_BYTES = std::size_t{64} << 10;

class BodyPlaces;

// One place, held until destroyed. Thread-safe.
class BodyHold {
 public:
  using Clock = std::chrono::steady_clock;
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
  BodyHold(std::shared_ptr<BodyPlaces> places, IpAddress client, Clock::time_point since,
           std::size_t received)
      : places_(std::move(places)), client_(client), since_(since), received_(received) {}
  // Bytes per second since the body's head, counting one byte more than
  // arrived (so that of two holders without bytes the older is slower).
  double rate(Clock::time_point now) const;

  std::shared_ptr<BodyPlaces> places_;
  IpAddress client_;  // the client's share key (body_places.cpp)
  Clock::time_point since_;
  std::atomic<std::size_t> received_{0};
  // Guarded by the places' mutex.
  bool evicted_ = false;
  std::function<void()> on_evict_;
};

class BodyPlaces : public std::enable_shared_from_this<BodyPlaces> {
 public:
  using Clock = BodyHold::Clock;
  static std::shared_ptr<BodyPlaces> create(std::size_t places);

  // A place for a body from `client` whose head ended at `since` and of
  // which `received` bytes arrived, or null when every place it may take
  // is held by a body that keeps up.
  std::shared_ptr<BodyHold> take(const IpAddress& client, Clock::time_point since,
                                 std::size_t received);
  std::shared_ptr<BodyHold> take(const IpAddress& client) {
    return take(client, Clock::now(), 0);
  }
  std::size_t in_use() const;
  std::size_t places() const { return places_; }

 private:
  friend class BodyHold;
  explicit BodyPlaces(std::size_t places)
      : places_(places), per_client_(std::max<std::size_t>(places / 8, 1)) {}
  void release(BodyHold* hold);

  std::size_t places_;
  std::size_t per_client_;
  mutable std::mutex mutex_;
  std::vector<BodyHold*> holders_;
};

}  // namespace td::api::server
