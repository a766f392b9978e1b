/*
 * Runs queued work on a fixed set of threads, sharing them out by tenant and then caller, while
 * one more thread refuses work whose deadline passes. An accepted item sits in its caller's queue
 * until a pool thread, the reaper or the stopping thread removes it under the mutex; whoever
 * removed it then calls its work or its refusal, without the mutex. Queues, turns and counts all
 * change under that one mutex. A tenant or caller has a queue exactly while it has an entry in the
 * matching line of turns, so code that removes one must remove the other.
 */
#include "td-core/fair_work_pool.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "td-core/log.hpp"

namespace td::core {

namespace {

const log::Logger& pool_log() {
  static const log::Logger logger("td::core::fair_work_pool");
  return logger;
}

// Work that throws must not end the thread that runs every tenant's work.
template <class F>
void run_guarded(std::string_view pool, F&& f) {
  // An exception leaving a thread's function would end the whole process. Refusals are guarded as
  // well, so what they throw does not reach the caller of submit or cut short a loop over several
  // items.
  try {
    f();
  } catch (const std::exception& e) {
    pool_log().error("work of a shared pool failed", {{"pool", std::string(pool)},
                                                     {"error", std::string(e.what())}});
  } catch (...) {
    pool_log().error("work of a shared pool failed", {{"pool", std::string(pool)}});
  }
}

thread_local const WorkFlow* current_flow = nullptr;

}  // namespace

const WorkFlow* current_work_flow() noexcept { return current_flow; }

// The previous flow is kept and put back by the destructor, so scopes can nest on one thread. The
// pointer is not owned: the flow must outlive the scope.
CurrentWorkFlow::CurrentWorkFlow(const WorkFlow* flow) noexcept : previous_(current_flow) {
  current_flow = flow;
}

CurrentWorkFlow::~CurrentWorkFlow() { current_flow = previous_; }

std::string_view work_refusal_text(WorkRefusal refusal) {
  switch (refusal) {
    case WorkRefusal::queue_full:
    case WorkRefusal::tenant_queue_full: return "queue_full";
    case WorkRefusal::timed_out: return "timed_out";
    case WorkRefusal::stopped: return "stopped";
  }
  // Reached only by a value outside the enumerators.
  return "stopped";
}

FairWorkPool::FairWorkPool(FairWorkPoolSettings settings) : settings_([&] {
  settings.threads = std::max<std::size_t>(1, settings.threads);
  settings.queue_per_caller = std::max<std::size_t>(1, settings.queue_per_caller);
  // A tenant's bound is raised to at least one caller's: 16 per caller and 4 per tenant become 16
  // and 16.
  settings.queue_per_tenant = std::max(settings.queue_per_caller, settings.queue_per_tenant);
  return std::move(settings);
}()) {
  // The threads start in the constructor's body, when the mutex, queues and counts they use are
  // already constructed.
  threads_.reserve(settings_.threads);
  for (std::size_t i = 0; i < settings_.threads; ++i)
    threads_.emplace_back([this, i] { run_thread(i); });
  reaper_ = std::thread([this] { run_reaper(); });
}

FairWorkPool::~FairWorkPool() { stop(); }

void FairWorkPool::submit(const WorkFlow& flow, Clock::time_point deadline, Work work,
                          Refused refused) {
  std::unique_lock lock(mutex_);
  // stop_once sets the flag and empties the queues in one locked section, so nothing can be queued
  // behind it and left there.
  if (stopping_) {
    lock.unlock();
    run_guarded(settings_.name, [&] { refused(WorkRefusal::stopped); });
    return;
  }
  auto tenant = tenants_.find(flow.tenant);
  const std::size_t tenant_waiting = tenant == tenants_.end() ? 0 : tenant->second.waiting;
  std::size_t caller_waiting = 0;
  if (tenant != tenants_.end()) {
    auto caller = tenant->second.callers.find(flow.caller);
    if (caller != tenant->second.callers.end()) caller_waiting = caller->second.items.size();
  }
  // Only waiting work counts towards these bounds, not what is running. When both are reached, the
  // caller's own bound is the one reported.
  if (caller_waiting >= settings_.queue_per_caller || tenant_waiting >= settings_.queue_per_tenant) {
    lock.unlock();
    const WorkRefusal full = caller_waiting >= settings_.queue_per_caller
                                 ? WorkRefusal::queue_full
                                 : WorkRefusal::tenant_queue_full;
    run_guarded(settings_.name, [&] { refused(full); });
    return;
  }
  // Queues are created after the bounds have passed, so refused work leaves no empty tenant or
  // caller behind. A newcomer joins at the back of the line.
  if (tenant == tenants_.end()) {
    tenant = tenants_.emplace(flow.tenant, TenantQueue{}).first;
    tenant_turns_.push_back(flow.tenant);
  }
  auto caller = tenant->second.callers.find(flow.caller);
  if (caller == tenant->second.callers.end()) {
    caller = tenant->second.callers.emplace(flow.caller, CallerQueue{}).first;
    tenant->second.turns.push_back(flow.caller);
  }
  caller->second.items.push_back(
      Item{++next_id_, flow, deadline, std::move(work), std::move(refused)});
  note_seen(flow.tenant, Clock::now());
  ++tenant->second.waiting;
  ++waiting_;
  work_ready_.notify_one();
  // Work that may wait as long as it takes gives the reaper nothing to do.
  if (deadline != Clock::time_point::max()) deadlines_changed_.notify_one();
}

namespace {

std::string caller_key(const WorkFlow& flow) {
  std::string key = flow.tenant;
  key.push_back('\0');
  key += flow.caller;
  return key;
}

std::size_t count_in(const std::map<std::string, std::size_t, std::less<>>& counts,
                     const std::string& key) {
  auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

}  // namespace

// A bound of 0 means no limit. The caller's count is kept per tenant and caller together, so equal
// caller names in two tenants do not add up.
bool FairWorkPool::may_run(const std::string& tenant, const std::string& caller) const {
  if (settings_.running_per_tenant != 0 &&
      count_in(running_tenants_, tenant) >= settings_.running_per_tenant)
    return false;
  if (settings_.running_per_caller != 0 &&
      count_in(running_callers_, caller_key({tenant, caller})) >= settings_.running_per_caller)
    return false;
  return true;
}

// Called when work is queued and again when it ends, so the window runs from the later of the two.
// The sweep waits until more than 64 tenants are listed, to spare most calls the scan;
// leaves_reserve drops outdated entries by itself.
void FairWorkPool::note_seen(const std::string& tenant, Clock::time_point now) {
  if (settings_.reserved_threads == 0) return;
  last_seen_.insert_or_assign(tenant, now);
  // Tenants not seen within the window are forgotten, however many came.
  if (last_seen_.size() > 64)
    std::erase_if(last_seen_, [&](const auto& seen) {
      return seen.second + settings_.reserve_window <= now;
    });
}

bool FairWorkPool::leaves_reserve(const std::string& tenant, Clock::time_point now) {
  if (settings_.reserved_threads == 0) return false;
  // The asking thread is itself free, so running_ is below the thread count here. With 4 threads
  // and 1 reserved, 2 running leave 2 free and the work may go ahead; 3 running leave 1, and the
  // tenants seen lately decide.
  if (settings_.threads - running_ > settings_.reserved_threads) return false;
  bool leave = false;
  for (auto seen = last_seen_.begin(); seen != last_seen_.end();) {
    const auto until = seen->second + settings_.reserve_window;
    if (until <= now) {
      seen = last_seen_.erase(seen);
      continue;
    }
    if (seen->first != tenant && count_in(running_tenants_, seen->first) == 0) {
      leave = true;
      // The earliest end is kept, so the thread wakes when the first of these tenants drops out of
      // the window and decides again. The caller must have reset held_until_, as it is only ever
      // lowered here.
      held_until_ = std::min(held_until_, until);
    }
    ++seen;
  }
  return leave;
}

// Choosing and removing are one step under the lock. With `bounded` false, neither the running
// bounds nor the reserve apply, so an item is returned as long as one waits.
std::optional<FairWorkPool::Item> FairWorkPool::take_next(bool bounded) {
  // The tenant with fewest pieces running, of those with work waiting that
  // may run; the one first in turn among equals. So a tenant that has
  // nothing running gets the next thread that comes free, however much
  // the others have waiting.
  auto chosen_tenant = tenant_turns_.end();
  auto chosen_caller = std::deque<std::string>::iterator();
  std::size_t chosen_running = 0;
  for (auto turn = tenant_turns_.begin(); turn != tenant_turns_.end(); ++turn) {
    const std::size_t tenant_running = count_in(running_tenants_, *turn);
    // Equal counts do not replace the earlier choice, which keeps the order of turns. For the same
    // reason the searches can end at a count of 0, which nothing later can beat.
    if (chosen_tenant != tenant_turns_.end() && tenant_running >= chosen_running) continue;
    if (bounded && settings_.running_per_tenant != 0 &&
        tenant_running >= settings_.running_per_tenant)
      continue;
    TenantQueue& t = tenants_.find(*turn)->second;
    // Within it, the caller with fewest running, first in turn among equals.
    auto best = t.turns.end();
    std::size_t best_running = 0;
    for (auto next = t.turns.begin(); next != t.turns.end(); ++next) {
      if (bounded && !may_run(*turn, *next)) continue;
      const std::size_t running = count_in(running_callers_, caller_key({*turn, *next}));
      if (best == t.turns.end() || running < best_running) {
        best = next;
        best_running = running;
        if (running == 0) break;
      }
    }
    // All its waiting callers are at their bounds, so the tenant is passed over and keeps its
    // place in line.
    if (best == t.turns.end()) continue;
    chosen_tenant = turn;
    chosen_caller = best;
    chosen_running = tenant_running;
    if (tenant_running == 0) break;
  }
  if (chosen_tenant == tenant_turns_.end()) return std::nullopt;
  // The chosen tenant has the fewest running: when it has some, every
  // tenant waiting has some, and the last free threads may be kept for one
  // that comes back.
  if (bounded && chosen_running > 0 && leaves_reserve(*chosen_tenant, Clock::now()))
    return std::nullopt;

  auto tenant = tenants_.find(*chosen_tenant);
  TenantQueue& t = tenant->second;
  // The name is moved out first because the erase destroys the string the iterator points to. The
  // `tenant` iterator was looked up before the move for the same reason.
  const std::string tenant_key = std::move(*chosen_tenant);
  tenant_turns_.erase(chosen_tenant);
  const std::string caller_key_text = std::move(*chosen_caller);
  t.turns.erase(chosen_caller);
  auto caller = t.callers.find(caller_key_text);
  // There is a front item, since a caller's queue is removed as soon as it is empty.
  Item item = std::move(caller->second.items.front());
  caller->second.items.pop_front();
  --t.waiting;
  --waiting_;
  // Whoever still waits goes to the back of the line.
  if (caller->second.items.empty()) {
    t.callers.erase(caller);
  } else {
    t.turns.push_back(caller_key_text);
  }
  if (t.callers.empty()) {
    tenants_.erase(tenant);
  } else {
    // With a and b in line and a chosen, the line becomes b, a while a still has work, or just b
    // when it has none.
    tenant_turns_.push_back(tenant_key);
  }
  return item;
}

void FairWorkPool::note_finished(const WorkFlow& flow) {
  const auto drop = [](std::map<std::string, std::size_t, std::less<>>& counts,
                       const std::string& key) {
    auto found = counts.find(key);
    // Counts are dropped at zero, so the maps hold only tenants and callers with work running.
    if (found != counts.end() && --found->second == 0) counts.erase(found);
  };
  drop(running_tenants_, flow.tenant);
  drop(running_callers_, caller_key(flow));
}

std::vector<FairWorkPool::Item> FairWorkPool::take_expired(Clock::time_point now) {
  std::vector<Item> out;
  for (auto tenant = tenants_.begin(); tenant != tenants_.end();) {
    TenantQueue& t = tenant->second;
    for (auto caller = t.callers.begin(); caller != t.callers.end();) {
      auto& items = caller->second.items;
      for (auto it = items.begin(); it != items.end();) {
        // A deadline equal to `now` has passed. This agrees with the reaper, which wakes at the
        // earliest deadline itself.
        if (it->deadline <= now) {
          out.push_back(std::move(*it));
          it = items.erase(it);
          --t.waiting;
          --waiting_;
        } else {
          ++it;
        }
      }
      if (items.empty()) {
        // The caller's place in the turns goes before its queue, as the key is read from the entry
        // being erased.
        std::erase(t.turns, caller->first);
        caller = t.callers.erase(caller);
      } else {
        ++caller;
      }
    }
    if (t.callers.empty()) {
      std::erase(tenant_turns_, tenant->first);
      tenant = tenants_.erase(tenant);
    } else {
      ++tenant;
    }
  }
  return out;
}

// Gives time_point::max() when nothing waits or when no waiting item has a deadline; the reaper
// then sleeps without a timeout.
FairWorkPool::Clock::time_point FairWorkPool::earliest_deadline() const {
  auto earliest = Clock::time_point::max();
  for (const auto& [_, t] : tenants_)
    for (const auto& [_, c] : t.callers)
      for (const auto& item : c.items) earliest = std::min(earliest, item.deadline);
  return earliest;
}

void FairWorkPool::run_thread(std::size_t index) {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::optional<Item> next;
    for (;;) {
      if (stopping_) break;
      // Reset before each search, so that a limit left by an earlier search, perhaps another
      // thread's, does not cut this wait short.
      held_until_ = Clock::time_point::max();
      if (waiting_ > 0) next = take_next(true);
      if (next) break;
      // A thread kept for a tenant that may come back is taken by the work
      // waiting once that tenant's time is over.
      const auto held_until = held_until_;
      // No thread is being kept free, so only a notification can change the answer. Otherwise the
      // wait also ends when the hold lapses, and the search is repeated.
      if (held_until == Clock::time_point::max()) {
        work_ready_.wait(lock);
      } else {
        work_ready_.wait_until(lock, held_until);
      }
    }
    if (!next) return;  // stopping, nothing left
    Item item = std::move(*next);
    // A thread can reach an item after its deadline but before the reaper does. It is then refused
    // here, and counts as running while its refusal runs.
    const bool late = item.deadline <= Clock::now();
    ++running_;
    ++running_tenants_[item.flow.tenant];
    ++running_callers_[caller_key(item.flow)];
    // A copy, because `item` is cleared before the counts are taken down, and the thread's current
    // flow points to it while the work runs.
    const WorkFlow flow = item.flow;
    lock.unlock();
    if (late) {
      run_guarded(settings_.name, [&] { item.refused(WorkRefusal::timed_out); });
    } else {
      const CurrentWorkFlow current(&flow);
      run_guarded(settings_.name, [&] { item.work(index); });
    }
    // Destroying the captures can run other code, so it happens before the mutex is taken again;
    // such code may then call the pool.
    item = Item{};  // what the work held goes before the next is taken
    lock.lock();
    --running_;
    note_finished(flow);
    note_seen(flow.tenant, Clock::now());
    // Work held back by this one's bound, or by a thread kept free, may run
    // now.
    if (waiting_ > 0 && (settings_.running_per_tenant != 0 || settings_.running_per_caller != 0 ||
                         settings_.reserved_threads != 0))
      work_ready_.notify_all();
  }
}

void FairWorkPool::run_reaper() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Recomputed under the lock on each pass, so a deadline submitted while refusals were running
    // is seen even though its notification found nobody waiting.
    const auto earliest = earliest_deadline();
    if (earliest == Clock::time_point::max()) {
      deadlines_changed_.wait(lock);
    } else {
      deadlines_changed_.wait_until(lock, earliest);
    }
    if (stopping_) break;
    auto expired = take_expired(Clock::now());
    if (expired.empty()) continue;
    lock.unlock();
    for (auto& item : expired)
      run_guarded(settings_.name, [&] { item.refused(WorkRefusal::timed_out); });
    // Cleared before locking again, so that the captures are destroyed outside the mutex.
    expired.clear();
    lock.lock();
  }
}

void FairWorkPool::stop() {
  // A second caller blocks until the first has finished, so the destructor can follow an explicit
  // stop without joining the threads twice.
  std::call_once(stopped_, [this] { stop_once(); });
}

void FairWorkPool::stop_once() {
  std::vector<Item> left;
  {
    std::lock_guard lock(mutex_);
    // Set in the same locked section that drains the queues, so pool threads find either their
    // item or the flag. The unbounded take_next cannot come back empty while waiting_ is above
    // zero, so its result can be dereferenced.
    stopping_ = true;
    while (waiting_ > 0) left.push_back(std::move(*take_next(false)));
    work_ready_.notify_all();
    deadlines_changed_.notify_all();
  }
  // These refusals run on the thread that called stop, before it waits for running work to end, so
  // they are not delayed by a long piece of work.
  for (auto& item : left) run_guarded(settings_.name, [&] { item.refused(WorkRefusal::stopped); });
  left.clear();
  for (auto& t : threads_) t.join();
  reaper_.join();
}

FairWorkPool::Load FairWorkPool::load() const {
  std::lock_guard lock(mutex_);
  return {settings_.threads, running_, waiting_};
}

}  // namespace td::core
