#pragma once
// A counting semaphore that is only ever tried, never waited on: work that
// finds no permit for it is refused at once (the caller answers
// "overloaded", or its area's own refusal).
//
// Every tenant shares the permits, so they are shared out rather than
// taken by whoever asks first. A tenant may hold at most its share: the
// total divided by the tenants holding permits or asking now (rounded up),
// and each caller within a tenant at most its part of that share in the
// same way. The last quarter of the permits (at least one, when there are
// two or more) go only to a tenant that holds none: so one tenant that
// takes all it can still leaves another tenant served, and once that other
// tenant holds permits the first one's share shrinks as its permits come
// back.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <utility>

#include "td-core/fair_work_pool.hpp"

namespace td::api {

using core::WorkFlow;

// The flow of work that the server does for itself, not for a request.
inline WorkFlow server_work_flow() { return {"", "server"}; }

class Permits {
 public:
  // `reserve`: how many of the last free permits go only to a tenant that
  // holds none; by default a quarter (at least one of two or more).
  static constexpr std::size_t QUARTER = static_cast<std::size_t>(-1);
  explicit Permits(std::size_t count, std::size_t reserve = QUARTER);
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

  // A permit for `flow` when one is free and the flow's tenant and caller
  // are within their shares; none otherwise.
  std::optional<Permit> try_acquire(const WorkFlow& flow);

  std::size_t available() const;
  std::size_t total() const { return total_; }
  // Permits the tenant holds now.
  std::size_t held_by(std::string_view tenant) const;

 private:
  struct TenantHold {
    std::size_t held = 0;
    std::map<std::string, std::size_t, std::less<>> callers;
  };
  void give_back(const WorkFlow& flow);

  const std::size_t total_;
  const std::size_t reserve_;
  mutable std::mutex mutex_;
  std::size_t available_;
  std::map<std::string, TenantHold, std::less<>> tenants_;
};

}  // namespace td::api
