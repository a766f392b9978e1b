/*
 * Counts holds by tenant and by caller under one mutex, and picks the waiter that gets a hold when
 * one comes back. A request is either counted at once or queued; giving back uncounts one hold
 * and, in the same locked section, counts it again for the chosen waiter. The callbacks are
 * collected under the lock and run after it is released, so they may call the bound again. A hold
 * must be given back with the tenant and caller it was taken with, since the counts are found by
 * those names.
 */
#include "td-core/fair_bound.hpp"

#include <algorithm>
#include <utility>

namespace td::core {

FairBound::FairBound(FairBoundSettings settings)
    : settings_([&] {
        // The order matters, as each bound is cut to the one before it: total 8, per_tenant 20 and
        // per_caller 0 become 8, 8 and 8.
        settings.total = std::max<std::size_t>(settings.total, 1);
        if (settings.per_tenant == 0 || settings.per_tenant > settings.total)
          settings.per_tenant = settings.total;
        if (settings.per_caller == 0 || settings.per_caller > settings.per_tenant)
          settings.per_caller = settings.per_tenant;
        return settings;
      }()) {}

// The NUL keeps tenant "ab" with caller "c" apart from tenant "a" with caller "bc".
std::string FairBound::caller_key(const WorkFlow& flow) {
  std::string key = flow.tenant;
  key.push_back('\0');
  key += flow.caller;
  return key;
}

bool FairBound::may_hold(const WorkFlow& flow) const {
  if (held_ >= settings_.total) return false;
  if (auto t = tenants_.find(flow.tenant); t != tenants_.end() && t->second >= settings_.per_tenant)
    return false;
  auto c = callers_.find(caller_key(flow));
  return c == callers_.end() || c->second < settings_.per_caller;
}

void FairBound::note_held(const WorkFlow& flow) {
  ++held_;
  ++tenants_[flow.tenant];
  ++callers_[caller_key(flow)];
}

std::optional<FairBound::Ticket> FairBound::take(const WorkFlow& flow, Granted granted) {
  std::lock_guard lock(mutex_);
  // Room with waiters left means that their shares hold them back: this
  // one passes none of them by taking it.
  if (may_hold(flow)) {
    note_held(flow);
    return std::nullopt;
  }
  // Once the lock is released, another thread's give may run `granted` before the caller has seen
  // this ticket.
  const Ticket ticket = ++next_ticket_;
  waiting_.push_back(Waiting{ticket, flow, std::move(granted)});
  return ticket;
}

// A granted waiter leaves the queue under this same lock, so false for a ticket once issued can
// also mean that its callback is just about to run.
bool FairBound::withdraw(Ticket ticket) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(),
                         [&](const Waiting& w) { return w.ticket == ticket; });
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  return true;
}

std::vector<FairBound::Granted> FairBound::take_granted() {
  std::vector<Granted> out;
  const auto count = [](const std::map<std::string, std::size_t, std::less<>>& held,
                        std::string_view key) {
    auto found = held.find(key);
    return found == held.end() ? std::size_t{0} : found->second;
  };
  while (held_ < settings_.total && !waiting_.empty()) {
    // The tenant holding fewest that may hold one more (the earliest
    // waiter's among equals), then its caller holding fewest.
    auto best = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (!may_hold(it->flow)) continue;
      if (best == waiting_.end() ||
          count(tenants_, it->flow.tenant) < count(tenants_, best->flow.tenant))
        best = it;
    }
    if (best == waiting_.end()) break;
    const std::string tenant = best->flow.tenant;
    // Starts from the tenant's earliest waiter that may hold; the strict comparison keeps the
    // earlier one among equal callers.
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->flow.tenant != tenant || !may_hold(it->flow)) continue;
      if (count(callers_, caller_key(it->flow)) < count(callers_, caller_key(best->flow)))
        best = it;
    }
    // Counted before the next pass, so that pass compares the new numbers. The flow is read before
    // the erase, which also invalidates the iterators.
    note_held(best->flow);
    out.push_back(std::move(best->granted));
    waiting_.erase(best);
  }
  return out;
}

void FairBound::give(const WorkFlow& flow) {
  std::vector<Granted> granted;
  {
    std::lock_guard lock(mutex_);
    if (held_ == 0) return;
    --held_;
    const auto drop = [](std::map<std::string, std::size_t, std::less<>>& held,
                         const std::string& key) {
      auto found = held.find(key);
      if (found == held.end()) return;
      // Entries go at zero, so the maps list current holders only and do not grow with past ones.
      if (--found->second == 0) held.erase(found);
    };
    drop(tenants_, flow.tenant);
    drop(callers_, caller_key(flow));
    granted = take_granted();
  }
  for (auto& g : granted)
    if (g) g();
}

FairBound::Load FairBound::load() const {
  std::lock_guard lock(mutex_);
  return {held_, waiting_.size()};
}

std::size_t FairBound::held_by_tenant(std::string_view tenant) const {
  std::lock_guard lock(mutex_);
  auto found = tenants_.find(tenant);
  return found == tenants_.end() ? 0 : found->second;
}

std::size_t FairBound::held_by_caller(const WorkFlow& flow) const {
  std::lock_guard lock(mutex_);
  auto found = callers_.find(caller_key(flow));
  return found == callers_.end() ? 0 : found->second;
}

}  // namespace td::core
