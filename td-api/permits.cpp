/*
 * Shares out a fixed number of permits under one mutex, working out whose turn it is anew each
 * time instead of storing an order. available_ counts what nobody holds, and marks on the entries
 * of waiting_ reserve part of it; only the difference is open to a newcomer. wait, give_back and
 * stop_waiting run hand_on, which turns open permits into marks, and take_locked turns a mark into
 * a held permit through take. The counts in tenants_ decide the turns and are undone by give_back.
 */
#include "td-api/permits.hpp"

#include <algorithm>
#include <tuple>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::api {

Permits::Permits(std::size_t count) : total_(count), available_(count) {}

// Needs the lock. The sum never exceeds available_: hand_on adds a mark only while a permit is
// open, and take_locked drops the caller's mark before take lowers the count.
std::size_t Permits::kept_total() const {
  std::size_t kept = 0;
  for (const auto& w : waiting_) kept += w.kept;
  return kept;
}

std::size_t Permits::held(const WorkFlow& flow) const {
  auto tenant = tenants_.find(flow.tenant);
  if (tenant == tenants_.end()) return 0;
  auto caller = tenant->second.callers.find(flow.caller);
  return caller == tenant->second.callers.end() ? 0 : caller->second;
}

// Marks one waiter per pass until no permit is open or each waiter has its mark. If b1, b2 and c1
// wait in that order, with tenants b and c holding none and neither having taken one before, the
// first permit given back goes to b1; its mark raises b's load to 1, so the second goes to c1, not
// b2.
void Permits::hand_on() {
  for (;;) {
    if (available_ <= kept_total()) return;
    // The waiting caller next in turn: its tenant holds fewest (kept
    // permits counted), then took one longest ago, then the caller holds
    // fewest within its tenant, then it has waited longest.
    const auto load = [&](const Waiting& w) {
      std::size_t tenant_load = 0;
      if (auto t = tenants_.find(w.flow.tenant); t != tenants_.end()) tenant_load = t->second.held;
      std::size_t caller_load = held(w.flow);
      for (const auto& other : waiting_) {
        if (other.flow.tenant != w.flow.tenant) continue;
        tenant_load += other.kept;
        if (other.flow.caller == w.flow.caller) caller_load += other.kept;
      }
      // Marks start at 1, so a tenant without one sorts as 0, ahead of those that have taken a
      // permit.
      auto taken = last_taken_.find(w.flow.tenant);
      return std::make_tuple(tenant_load, taken == last_taken_.end() ? 0 : taken->second,
                             caller_load);
    };
    Waiting* next = nullptr;
    std::tuple<std::size_t, std::uint64_t, std::size_t> next_load;
    for (auto& w : waiting_) {
      if (w.kept > 0) continue;
      const auto l = load(w);
      // Strictly less, so on a tie the earlier entry wins, which is the one waiting longest.
      if (next == nullptr || l < next_load) {
        next = &w;
        next_load = l;
      }
    }
    if (next == nullptr) return;
    next->kept = 1;
  }
}

Permits::Permit Permits::take(const WorkFlow& flow) {
  // Bounded: the marks of tenants long gone go at times.
  if (last_taken_.size() >= 4096) last_taken_.clear();
  // After a clearing, tenants count as never having taken one until their next permit; taken_ runs
  // on, so new marks still sort correctly.
  last_taken_[flow.tenant] = ++taken_;
  auto& tenant = tenants_[flow.tenant];
  ++tenant.held;
  ++tenant.callers[flow.caller];
  --available_;
  return Permit(this, flow);
}

std::optional<Permits::Permit> Permits::try_acquire(const WorkFlow& flow) {
  std::lock_guard lock(mutex_);
  if (available_ <= kept_total()) return std::nullopt;
  return take(flow);
}

Permits::Waiter Permits::wait(const WorkFlow& flow) {
  std::lock_guard lock(mutex_);
  const auto id = ++next_waiter_;
  waiting_.push_back(Waiting{flow, id, 0});
  hand_on();
  return Waiter(this, flow, id);
}

std::optional<Permits::Permit> Permits::take_for(std::uint64_t id, const WorkFlow& flow) {
  std::lock_guard lock(mutex_);
  return take_locked(id, flow);
}

std::optional<Permits::Permit> Permits::take_for_until(
    std::uint64_t id, const WorkFlow& flow, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (auto permit = take_locked(id, flow)) return permit;
    // A wake-up may be meant for another waiter, hence the loop. After a time-out one last try
    // catches a permit that came just at the deadline.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout)
      return take_locked(id, flow);
  }
}

std::optional<Permits::Permit> Permits::take_locked(std::uint64_t id, const WorkFlow& flow) {
  auto self = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Waiting& w) { return w.id == id; });
  const bool kept_for_it = self != waiting_.end() && self->kept > 0;
  if (!kept_for_it && available_ <= kept_total()) return std::nullopt;
  // Its wait is over.
  if (self != waiting_.end()) waiting_.erase(self);
  return take(flow);
}

void Permits::stop_waiting(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiting_, [&](const Waiting& w) { return w.id == id; });
  // A permit kept for it goes to the next waiting caller, else is free.
  hand_on();
  changed_.notify_all();
}

void Permits::give_back(const WorkFlow& flow) {
  std::lock_guard lock(mutex_);
  ++available_;
  if (auto tenant = tenants_.find(flow.tenant); tenant != tenants_.end()) {
    auto caller = tenant->second.callers.find(flow.caller);
    if (caller != tenant->second.callers.end() && --caller->second == 0)
      tenant->second.callers.erase(caller);
    if (--tenant->second.held == 0) tenants_.erase(tenant);
  }
  hand_on();
  // Wakes all threads, because the permit is kept for one particular waiter and waking a single
  // thread could pick the wrong one.
  changed_.notify_all();
}

std::size_t Permits::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Permits::held_by(std::string_view tenant) const {
  std::lock_guard lock(mutex_);
  auto found = tenants_.find(tenant);
  return found == tenants_.end() ? 0 : found->second.held;
}

std::size_t Permits::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return w.kept == 0; }));
}

boost::asio::awaitable<std::optional<Permits::Permit>> acquire_permit(
    Permits& permits, const WorkFlow& flow, std::chrono::steady_clock::duration wait) {
  namespace asio = boost::asio;
  const auto until = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // While it waits, a permit given back may be kept for it.
  auto waiter = permits.wait(flow);
  for (;;) {
    // Tried before the clock is checked, so even a wait of zero gets a permit that is open.
    if (auto permit = waiter.try_take()) co_return std::move(*permit);
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return std::nullopt;
    // A coroutine cannot wait on the lock's signal: look again shortly.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - now));
    // If the wait is cancelled this throws, and unwinding destroys the waiter, which leaves the
    // queue and passes on any permit kept for it.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace td::api
