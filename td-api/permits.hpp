#pragma once
// A counting semaphore that is only ever tried, never waited on: work that
// finds no permit for it is refused at once (the caller answers
// "overloaded", or its area's own refusal).
//
// Every tenant shares the permits, so they are handed out in turn rather
// than to whoever asks first, and none stays idle while someone asks for
// it: a tenant (a caller) may take every free permit that nobody else is
// waiting for. A caller that finds none free waits for the next one from
// then on, for `hold` (its retry comes within it): a permit given back
// while callers wait is kept for one of them: of the tenant that holds
// fewest permits first (among those alike, of the one that took a permit
// longest ago), then the caller within it that holds fewest, then the one
// that has waited longest; and it is that caller's
// for `hold`. So a tenant that took every permit leaves another tenant
// that comes waiting for one operation to end, not for all of its
// operations; and a permit kept for a caller that does not come back is
// free again once its `hold` has passed.

#include <chrono>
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

#include "td-core/work_flow.hpp"

namespace td::api {

using core::WorkFlow;
using core::server_work_flow;

class Permits {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds DEFAULT_HOLD{2'000};

  // `clock`: the time source of the holds; steady_clock when empty.
  explicit Permits(std::size_t count, std::chrono::milliseconds hold = DEFAULT_HOLD,
                   std::function<Clock::time_point()> clock = {});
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

  // A permit for `flow`: one kept for it, else a free one that nobody else
  // waits for. None otherwise, and the flow waits for the next one.
  std::optional<Permit> try_acquire(const WorkFlow& flow);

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
  // A caller waiting for a permit, or one kept for it (`kept`), until
  // `until`.
  struct Waiting {
    WorkFlow flow;
    Clock::time_point until;
    std::size_t kept = 0;
  };
  void give_back(const WorkFlow& flow);
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  // With the lock held: ends the waits and the keeps whose time has passed
  // (a kept permit goes to the next waiting caller, else is free).
  void lapse(Clock::time_point now);
  // With the lock held: a free permit goes to the waiting caller next in
  // turn, when there is one.
  void hand_on(Clock::time_point now);
  std::size_t held(const WorkFlow& flow) const;
  std::size_t kept_total() const;

  const std::size_t total_;
  const std::chrono::milliseconds hold_;
  const std::function<Clock::time_point()> clock_;
  mutable std::mutex mutex_;
  std::size_t available_;  // held by nobody, kept ones included
  std::map<std::string, TenantHold, std::less<>> tenants_;
  std::deque<Waiting> waiting_;  // longest waiting first
  // When each tenant last took a permit (a count of permits taken).
  std::map<std::string, std::uint64_t, std::less<>> last_taken_;
  std::uint64_t taken_ = 0;
};

}  // namespace td::api
