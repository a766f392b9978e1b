/*
 * Fans payloads out to subscribers within the process. Dispatching looks the channel up under the
 * hub's mutex, lets go of it, and appends the payload to the channel's queue under the channel's
 * own mutex; each Subscription reads that shared queue through its own position. Wakers run after
 * both locks are released. Subscribing, reading and releasing keep the receiver and unread counts
 * in step, which is what allows payloads to be freed early.
 */
#include "td-store/pg/notify.hpp"

#include <deque>
#include <map>
#include <mutex>

namespace td::store {
namespace detail {

// One channel's broadcast. Payloads are numbered in sending order; `head`
// is the number of the oldest one kept. Each kept payload counts the
// subscribers that still have to read it, so it is freed as soon as the
// last of them has, and at the latest when the channel is over capacity.
struct Broadcast {
  struct Slot {
    std::string payload;
    std::size_t unread;
  };

  std::mutex mutex;
  std::deque<Slot> slots;
  std::uint64_t head = 0;
  std::size_t receivers = 0;
  std::uint64_t last_id = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;

  // The number the next payload will get: with head 10 and three slots, 10 to 12 are kept and this
  // is 13.
  std::uint64_t end() const { return head + slots.size(); }

  // Whoever still needs a payload needs all later ones too, so fully read slots can only be at the
  // front.
  void drop_read_front() {
    while (!slots.empty() && slots.front().unread == 0) {
      slots.pop_front();
      ++head;
    }
  }

  void send(std::string_view payload) {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> to_wake;
    {
      std::lock_guard lock(mutex);
      if (receivers == 0) return;
      slots.push_back({std::string(payload), receivers});
      // One send adds one slot, so dropping one is enough. Subscribers that had not read it find
      // out in take().
      if (slots.size() > notify_channel_capacity) {
        slots.pop_front();
        ++head;
      }
      // Emptying the list is what makes wakers one-shot.
      to_wake.swap(wakers);
    }
    for (auto& [id, wake] : to_wake) wake();
  }

  // Caller holds the mutex.
  Received take(std::uint64_t& next) {
    // With next 3 and head 10, seven payloads are reported missed and reading resumes at 10.
    if (next < head) {
      Received r{RecvStatus::lagged, {}, head - next};
      next = head;
      return r;
    }
    if (next < end()) {
      auto& slot = slots[next - head];
      ++next;
      // The last reader of a payload is also the last reader of all older
      // ones, so the slot is freed right below: move instead of copying.
      Received r{RecvStatus::payload, --slot.unread == 0 ? std::move(slot.payload) : slot.payload,
                 0};
      // Must follow the construction of `r`, since it may destroy the slot that `slot` refers to.
      drop_read_front();
      return r;
    }
    return {};
  }
};

struct HubState {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Broadcast>, std::less<>> channels;
};

}  // namespace detail

Subscription::Subscription(std::shared_ptr<detail::Broadcast> channel, std::string name)
    : broadcast_(std::move(channel)), channel_(std::move(name)) {
  // Counting and positioning under one lock keeps them consistent: a payload counts this
  // subscriber exactly when its number is at or past next_.
  std::lock_guard lock(broadcast_->mutex);
  ++broadcast_->receivers;
  next_ = broadcast_->end();
  id_ = ++broadcast_->last_id;
}

// Leaves the source without a broadcast, so its destructor releases nothing and the receiver count
// stays right.
Subscription::Subscription(Subscription&& other) noexcept
    : broadcast_(std::move(other.broadcast_)),
      channel_(std::move(other.channel_)),
      next_(other.next_),
      id_(other.id_) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    release();
    broadcast_ = std::move(other.broadcast_);
    channel_ = std::move(other.channel_);
    next_ = other.next_;
    id_ = other.id_;
  }
  return *this;
}

Subscription::~Subscription() { release(); }

void Subscription::release() {
  if (!broadcast_) return;
  auto& b = *broadcast_;
  {
    std::lock_guard lock(b.mutex);
    --b.receivers;
    // Gives up the unread payloads still kept: with next_ 3, head 5 and end 8, slots 5 to 7 each
    // lose one reader.
    for (auto seq = std::max(next_, b.head); seq < b.end(); ++seq) --b.slots[seq - b.head].unread;
    b.drop_read_front();
    std::erase_if(b.wakers, [&](const auto& w) { return w.first == id_; });
  }
  broadcast_.reset();
}

Received Subscription::try_receive() {
  std::lock_guard lock(broadcast_->mutex);
  return broadcast_->take(next_);
}

bool Subscription::arm_waker(std::function<void()> wake) {
  auto& b = *broadcast_;
  std::lock_guard lock(b.mutex);
  // Checked under the lock that send() takes, so no payload can slip in between this test and
  // storing the waker.
  if (next_ < b.end()) return false;
  for (auto& w : b.wakers) {
    if (w.first == id_) {
      w.second = std::move(wake);
      return true;
    }
  }
  b.wakers.emplace_back(id_, std::move(wake));
  return true;
}

bool Subscription::disarm_waker() {
  auto& b = *broadcast_;
  std::lock_guard lock(b.mutex);
  return std::erase_if(b.wakers, [&](const auto& w) { return w.first == id_; }) > 0;
}

NotificationHub::NotificationHub() : state_(std::make_shared<detail::HubState>()) {}

NotificationHub new_notification_hub() { return NotificationHub(); }

Subscription subscribe_notifications(const NotificationHub& hub, std::string_view channel) {
  std::shared_ptr<detail::Broadcast> broadcast;
  {
    auto& state = *hub.state_;
    std::lock_guard lock(state.mutex);
    auto it = state.channels.find(channel);
    if (it == state.channels.end()) {
      it =
          state.channels.emplace(std::string(channel), std::make_shared<detail::Broadcast>()).first;
    }
    broadcast = it->second;
  }
  return Subscription(std::move(broadcast), std::string(channel));
}

void dispatch_notification(const NotificationHub& hub, std::string_view channel,
                           std::string_view payload) {
  std::shared_ptr<detail::Broadcast> broadcast;
  {
    auto& state = *hub.state_;
    std::lock_guard lock(state.mutex);
    auto it = state.channels.find(channel);
    if (it == state.channels.end()) return;
    broadcast = it->second;
  }
  // Sent outside the hub's lock, so work on one channel does not hold up the others.
  broadcast->send(payload);
}

}  // namespace td::store
