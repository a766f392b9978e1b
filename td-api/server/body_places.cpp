/*
 * Decides which request bodies hold a place and which lose theirs. `take` builds a hold, then
 * under one mutex counts the client's holders, evicts the slowest if it must, and lists the new
 * hold. The list keeps raw pointers: a hold's destructor passes through `release`, which needs the
 * same mutex, so no listed hold vanishes while `take` examines it. Each hold also owns a reference
 * to its `BodyPlaces`, which therefore outlives it.
 */
#include "td-api/server/body_places.hpp"

#include <algorithm>

namespace td::api::server {

IpAddress client_share(const IpAddress& address) {
  if (address.family == IpFamily::v4) return address;
  if (auto v4 = address.embedded_v4()) return *v4;
  IpAddress network = address;
  std::fill(network.bytes.begin() + 8, network.bytes.end(), std::uint8_t{0});
  return network;
}

BodyHold::~BodyHold() { places_->release(this); }

void BodyHold::on_evict(std::function<void()> evicted) {
  {
    std::lock_guard lock(places_->mutex_);
    if (!evicted_) {
      on_evict_ = std::move(evicted);
      return;
    }
  }
  // Runs unlocked: the mutex is not recursive, and the callback may use the hold.
  evicted();
}

bool BodyHold::evicted() const {
  std::lock_guard lock(places_->mutex_);
  return evicted_;
}

double BodyHold::rate(Clock::time_point now) const {
  // The 1 ms floor rules out a zero or negative span. A fresh hold without bytes rates 1 / 0.001 =
  // 1000 bytes per second, under the 65536 that keeps a place.
  const auto elapsed = std::max<Clock::duration>(now - since_, std::chrono::milliseconds(1));
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return static_cast<double>(received_.load(std::memory_order_relaxed) + 1) / seconds;
}

std::shared_ptr<BodyPlaces> BodyPlaces::create(std::size_t places) {
  return std::shared_ptr<BodyPlaces>(new BodyPlaces(places));
}

std::shared_ptr<BodyHold> BodyPlaces::take(const IpAddress& address, Clock::time_point since,
                                           std::size_t received) {
  const auto now = Clock::now();
  const IpAddress client = client_share(address);
  std::function<void()> notify;
  // Declared outside the locked block, so that on refusal the mutex is released before the hold's
  // destructor locks it again.
  std::shared_ptr<BodyHold> hold(
      new BodyHold(shared_from_this(), client, std::min(since, now), received));
  {
    std::lock_guard lock(mutex_);
    const auto own = static_cast<std::size_t>(std::count_if(
        holders_.begin(), holders_.end(), [&](const BodyHold* h) { return h->client_ == client; }));
    // A client at its share competes with its own holders only.
    const bool at_share = own >= per_client_;
    if (at_share || holders_.size() >= places_) {
      auto slowest = holders_.end();
      double slowest_rate = 0;
      for (auto it = holders_.begin(); it != holders_.end(); ++it) {
        if (at_share && (*it)->client_ != client) continue;
        const double r = (*it)->rate(now);
        if (slowest == holders_.end() || r < slowest_rate) {
          slowest = it;
          slowest_rate = r;
        }
      }
      // `slowest` is still end() only without any holder to displace, as with zero places.
      if (slowest == holders_.end() || slowest_rate >= static_cast<double>(BODY_KEEP_UP_RATE)) {
        // Refused: the hold never had a place, so its end frees none.
        hold->evicted_ = true;
        return nullptr;
      }
      BodyHold* victim = *slowest;
      victim->evicted_ = true;
      notify = std::move(victim->on_evict_);
      holders_.erase(slowest);
    }
    holders_.push_back(hold.get());
  }
  if (notify) notify();
  return hold;
}

void BodyPlaces::release(BodyHold* hold) {
  std::lock_guard lock(mutex_);
  if (hold->evicted_) return;
  auto it = std::find(holders_.begin(), holders_.end(), hold);
  if (it != holders_.end()) holders_.erase(it);
}

std::size_t BodyPlaces::in_use() const {
  std::lock_guard lock(mutex_);
  return holders_.size();
}

}  // namespace td::api::server
