#pragma once
// A counting semaphore whose permits are taken without blocking a thread:
// work that finds none is refused at once (the caller answers "overloaded",
// or its area's own refusal), or, when it may wait, it waits through a
// `Waiter`, in turn and for a bounded time: a coroutine with
// `acquire_permit` (holding no thread meanwhile), work on a thread that may
// wait (an outside-call thread, never the blocking pool's) with
// `Waiter::take_within`.
//
// None stays idle while someone asks for it: a free permit goes at once to
// whoever asks, as long as no caller is waiting for it. A refused try leaves
// nothing behind. Every tenant shares the permits, so the callers that wait
// are served in turn rather than whoever asks first: a permit given back
// while callers wait is kept for one of them, of the tenant that holds
// fewest permits first (among those alike, of the one that took a permit
// longest ago), then the caller within it that holds fewest, then the one
// that has waited longest. It stays kept only while that caller waits: a
// waiter that stops waiting passes its kept permit on. So a tenant that took
// every permit leaves another tenant's waiting caller waiting for one
// operation to end, not for all of its operations.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "td-core/work_flow.hpp"

namespace td::api {

using core::WorkFlow;
using core::server_work_flow;

class Permits {
 public:
  explicit Permits(std::size_t count);
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  // Holds one permit until dropped; a default one holds none.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), flow_(std::move(other.flow_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        flow_ = std::move(other.flow_);
      }
      return *this;
    }
    ~Permit() { release(); }
    bool holds() const { return owner_ != nullptr; }

   private:
    friend class Permits;
    Permit(Permits* owner, WorkFlow flow) : owner_(owner), flow_(std::move(flow)) {}
    void release() {
      if (owner_ != nullptr) owner_->give_back(flow_);
      owner_ = nullptr;
    }
    Permits* owner_ = nullptr;
    WorkFlow flow_;
  };

  // A free permit that nobody waits for; none otherwise (and nothing of
  // the try stays behind).
  std::optional<Permit> try_acquire(const WorkFlow& flow);

  // A caller waiting for a permit, from its making until it takes one or
  // goes: a permit given back meanwhile may be kept for it (see above).
  class Waiter {
   public:
    Waiter(Waiter&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), flow_(std::move(other.flow_)),
          id_(other.id_) {}
    Waiter& operator=(Waiter&&) = delete;
    ~Waiter() {
      if (owner_ != nullptr) owner_->stop_waiting(id_);
    }
    // The permit kept for it, else a free one nobody else waits for (its
    // wait ends with it); none otherwise, and it goes on waiting.
    std::optional<Permit> try_take() { return owner_->take_for(id_, flow_); }
    // As try_take, blocking the calling thread until a permit is kept for
    // it or is free, or until `deadline` (none then).
    std::optional<Permit> take_within(std::chrono::steady_clock::time_point deadline) {
      return owner_->take_for_until(id_, flow_, deadline);
    }

   private:
    friend class Permits;
    Waiter(Permits* owner, WorkFlow flow, std::uint64_t id)
        : owner_(owner), flow_(std::move(flow)), id_(id) {}
    Permits* owner_;
    WorkFlow flow_;
    std::uint64_t id_;
  };
  // Starts waiting for `flow`; the wait ends with the waiter.
  Waiter wait(const WorkFlow& flow);

  // Permits that nobody holds (some may be kept for a waiting caller).
  std::size_t available() const;
  std::size_t total() const { return total_; }
  // Permits the tenant holds now.
  std::size_t held_by(std::string_view tenant) const;
  // Callers waiting for a permit now (none kept for them yet).
  std::size_t waiting() const;

 private:
  struct TenantHold {
    std::size_t held = 0;
    std::map<std::string, std::size_t, std::less<>> callers;
  };
  // A caller waiting for a permit, or one kept for it (`kept`).
  struct Waiting {
    WorkFlow flow;
    std::uint64_t id = 0;
    std::size_t kept = 0;
  };
  void give_back(const WorkFlow& flow);
  void stop_waiting(std::uint64_t id);
  std::optional<Permit> take_for(std::uint64_t id, const WorkFlow& flow);
  std::optional<Permit> take_for_until(std::uint64_t id, const WorkFlow& flow,
                                       std::chrono::steady_clock::time_point deadline);
  // With the lock held: take_for's step.
  std::optional<Permit> take_locked(std::uint64_t id, const WorkFlow& flow);
  // With the lock held: takes a permit for the flow.
  Permit take(const WorkFlow& flow);
  // With the lock held: a free permit goes to the waiting caller next in
  // turn, when there is one.
  void hand_on();
  std::size_t held(const WorkFlow& flow) const;
  std::size_t kept_total() const;

  const std::size_t total_;
  mutable std::mutex mutex_;
  // Notified when a permit is given back or a kept one passed on.
  std::condition_variable changed_;
  std::size_t available_;  // held by nobody, kept ones included
  std::map<std::string, TenantHold, std::less<>> tenants_;
  std::deque<Waiting> waiting_;  // longest waiting first
  // When each tenant last took a permit (a count of permits taken).
  std::map<std::string, std::uint64_t, std::less<>> last_taken_;
  std::uint64_t taken_ = 0;
  std::uint64_t next_waiter_ = 0;
};

// A permit for `flow`, waiting in turn (see Permits) for at most `wait`;
// none when none came by then. The waiting coroutine holds no thread; its
// cancellation (a client that went away) ends its wait.
boost::asio::awaitable<std::optional<Permits::Permit>> acquire_permit(
    Permits& permits, const WorkFlow& flow, std::chrono::steady_clock::duration wait);

}  // namespace td::api
