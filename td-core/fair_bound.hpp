#pragma once
// A count of something every tenant shares that its holders keep while
// they wait on something else (a database session kept open across a
// request's handler), shared out by tenant, then caller: at most `total`
// are held at once, at most `per_tenant` by one tenant and `per_caller` by
// one caller. One past its share waits in turn: what is given back goes to
// a waiter that its shares allow, of the tenant holding fewest (the one
// that began to wait first among equals), within it of the caller holding
// fewest, and within that to its longest waiter. So one caller's many
// holders leave room to the others of its tenant, and one tenant's to the
// other tenants, and one that holds nothing finds room at once (given
// total >= 2 * per_tenant) or gets the next that is given back.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/work_flow.hpp"

namespace td::core {

struct FairBoundSettings {
  std::size_t total = 1;       // at least one
  std::size_t per_tenant = 0;  // 0: total
  std::size_t per_caller = 0;  // 0: per_tenant
};

class FairBound {
 public:
  using Ticket = std::uint64_t;
  // Runs once when a waiter is given its hold, on the thread that gave
  // one back, without the bound's lock.
  using Granted = std::function<void()>;

  explicit FairBound(FairBoundSettings settings);
  FairBound(const FairBound&) = delete;
  FairBound& operator=(const FairBound&) = delete;

  // One hold for `flow`: nothing when it is held at once (`granted` does
  // not run), else the ticket it waits with; `granted` then runs once
  // when it is held, unless it was withdrawn first.
  std::optional<Ticket> take(const WorkFlow& flow, Granted granted);
  // Stops waiting: true when it still waited; false when it is held
  // already (its holder gives it back), or the ticket is unknown.
  bool withdraw(Ticket ticket);
  // Gives back one hold of `flow`, and hands what it frees on in turn.
  void give(const WorkFlow& flow);

  struct Load {
    std::size_t held = 0;
    std::size_t waiting = 0;
  };
  Load load() const;
  std::size_t held_by_tenant(std::string_view tenant) const;
  std::size_t held_by_caller(const WorkFlow& flow) const;
  const FairBoundSettings& settings() const { return settings_; }

 private:
  struct Waiting {
    Ticket ticket = 0;
    WorkFlow flow;
    Granted granted;
  };
  static std::string caller_key(const WorkFlow& flow);
  // Whether one more hold of `flow` keeps within the bound and its
  // shares; the lock held.
  bool may_hold(const WorkFlow& flow) const;
  void note_held(const WorkFlow& flow);
  // The waiters that may hold now, taken in turn; the lock held.
  std::vector<Granted> take_granted();

  const FairBoundSettings settings_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::map<std::string, std::size_t, std::less<>> tenants_;  // held by each tenant
  std::map<std::string, std::size_t, std::less<>> callers_;  // by (tenant, NUL, caller)
  std::deque<Waiting> waiting_;                              // the longest waiting first
  Ticket next_ticket_ = 0;
};

}  // namespace td::core
