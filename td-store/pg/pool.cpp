/*
 * Lends database sessions to threads and takes them back, keeping the number open within a limit.
 * A request takes an idle session, opens one in a free slot, or queues a Waiter on its own stack
 * that a later return, freed slot or close completes. PoolState holds all of this under one mutex,
 * while sessions are checked, opened and closed with that mutex released. Loans share ownership of
 * PoolState, whereas PoolOwner belongs to the Pool copies alone, so dropping the last copy stops
 * the reaper and closes idle sessions even while others are still lent.
 */
#include "td-store/pg/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "td-core/work_flow.hpp"

namespace td::store {
namespace detail {

using Clock = std::chrono::steady_clock;

struct PoolEntry {
  Connection conn;
  Clock::time_point created;
  Clock::time_point last_used;
};

// Lives on the stack of the thread blocked in acquire_now, which has to take it out of the queue
// before returning unless whoever completed it already did. Its own condition variable lets a
// hand-over wake exactly the chosen thread.
struct Waiter {
  core::WorkFlow flow;  // whose work waits
  std::condition_variable cv;
  std::unique_ptr<PoolEntry> entry;  // handed over by a release
  bool permit = false;               // or: a free slot to open a session in
  bool done = false;
};

struct PoolState {
  ConnectOptions options;
  PoolSettings settings;

  // Guards the queues, size, closed and the loan marks. The options and settings are read without
  // it, as nothing changes them once Pool::open has filled them in.
  mutable std::mutex m;
  std::deque<std::unique_ptr<PoolEntry>> idle;  // back: most recently returned
  std::deque<Waiter*> waiters;                  // front: longest waiting
  std::uint32_t size = 0;                       // sessions open or being opened
  bool closed = false;
  // When each tenant, and each caller (tenant, NUL, caller), was last lent
  // a session (a count of loans); a waiter of one lent none yet goes
  // first.
  std::map<std::string, std::uint64_t, std::less<>> tenant_lent;
  std::map<std::string, std::uint64_t, std::less<>> caller_lent;
  std::uint64_t loans = 0;

  // The NUL keeps pairs apart that plain joining would merge, such as "ab" with "c" and "a" with
  // "bc".
  static std::string caller_key(const core::WorkFlow& flow) {
    std::string key = flow.tenant;
    key.push_back('\0');
    key += flow.caller;
    return key;
  }

  // Zero can stand for "never lent" because note_loan increments the counter before storing it, so
  // real marks start at 1.
  static std::uint64_t last_of(const std::map<std::string, std::uint64_t, std::less<>>& lent,
                               const std::string& key) {
    auto found = lent.find(key);
    return found == lent.end() ? 0 : found->second;
  }

  // With the lock held: a session is lent for `flow`.
  void note_loan(const core::WorkFlow& flow) {
    // Bounded: the marks of tenants and callers long gone go at times.
    if (caller_lent.size() >= 4096) {
      // After clearing, everyone counts as never lent, so turns start afresh. The counter itself
      // runs on, so new marks still rise.
      tenant_lent.clear();
      caller_lent.clear();
    }
    ++loans;
    tenant_lent[flow.tenant] = loans;
    caller_lent[caller_key(flow)] = loans;
  }

  // With the lock held: takes the waiter next in turn: of the tenant lent
  // a session longest ago, then the caller lent one longest ago within it,
  // then the one that has waited longest. So sessions go to tenants in
  // turn and another tenant's work waits at most for one loan to end.
  Waiter* take_next_waiter() {
    // The queue must not be empty, since best is dereferenced after the loop; both callers check
    // first.
    auto best = waiters.end();
    std::pair<std::uint64_t, std::uint64_t> best_key;
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      const std::pair<std::uint64_t, std::uint64_t> key{
          last_of(tenant_lent, (*it)->flow.tenant), last_of(caller_lent, caller_key((*it)->flow))};
      // The strict comparison leaves ties with the earlier arrival. With a1, a2 and b1 queued and
      // no marks yet, all keys are (0,0) and a1 wins; tenant a's mark then rises, so b1 at (0,0)
      // goes before a2.
      if (best == waiters.end() || key < best_key) {
        best = it;
        best_key = key;
      }
    }
    Waiter* w = *best;
    waiters.erase(best);
    note_loan(w->flow);
    return w;
  }

  Clock::time_point now() const { return settings.clock ? settings.clock() : Clock::now(); }

  // Reaching a limit exactly already counts as expired.
  bool expired(const PoolEntry& e, Clock::time_point t) const {
    return t - e.created >= settings.max_lifetime || t - e.last_used >= settings.idle_timeout;
  }

  // With the lock held: a slot became free; the longest waiter may open a
  // session in it.
  void pass_free_slot() {
    if (waiters.empty() || size >= settings.max_size) return;
    Waiter* w = take_next_waiter();
    // The slot is counted before the lock is dropped; otherwise a newcomer could find the queue
    // empty and size below the limit, and take it too.
    ++size;
    w->permit = true;
    w->done = true;
    w->cv.notify_one();
  }

  // Measures only when a callback is set, and reports only loans that succeeded. The callback runs
  // on the borrowing thread, outside the pool's lock.
  StoreResult<PooledConnection> acquire(const std::shared_ptr<PoolState>& self, bool check) {
    if (!settings.on_slow_acquire) return acquire_now(self, check);
    const auto started = now();
    auto loan = acquire_now(self, check);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started);
    if (loan && took >= settings.slow_acquire_threshold) settings.on_slow_acquire(took);
    return loan;
  }

  StoreResult<PooledConnection> acquire_now(const std::shared_ptr<PoolState>& self, bool check) {
    // The deadline uses the real steady clock, not settings.clock, so a substituted clock cannot
    // stretch or cut short the actual wait.
    const auto deadline = Clock::now() + settings.acquire_timeout;
    const core::WorkFlow* current = core::current_work_flow();
    const core::WorkFlow flow = current != nullptr ? *current : core::server_work_flow();
    std::vector<std::unique_ptr<PoolEntry>> to_close;
    std::unique_ptr<PoolEntry> got;
    bool may_open = false;
    {
      std::unique_lock lk(m);
      if (closed) return store_fail(StoreError::database(std::string(pool_closed_message)));
      // While others queue, a newcomer goes straight to the queue, even if a slot looks free.
      if (waiters.empty()) {
        const auto t = now();
        while (!idle.empty()) {
          // Taking the most recently returned session lets the surplus ones at the front age until
          // the idle limit closes them.
          auto e = std::move(idle.back());
          idle.pop_back();
          if (expired(*e, t)) {
            --size;
            to_close.push_back(std::move(e));
            continue;
          }
          got = std::move(e);
          break;
        }
        if (!got && size < settings.max_size) {
          ++size;
          may_open = true;
        }
      }
      // Recorded before any open is tried, so a failed open also uses up the turn. For queued
      // callers take_next_waiter does this.
      if (got || may_open) note_loan(flow);
      if (!got && !may_open) {
        Waiter w;
        w.flow = flow;
        waiters.push_back(&w);
        w.cv.wait_until(lk, deadline, [&] { return w.done; });
        // Only done decides, checked under the lock, so a session handed over right at the
        // deadline is still accepted rather than lost.
        if (!w.done) {
          // The queue holds a pointer to this stack object, which must be gone before the function
          // returns.
          waiters.erase(std::find(waiters.begin(), waiters.end(), &w));
          lk.unlock();
          to_close.clear();
          return store_fail(StoreError::database(std::string(pool_timeout_message)));
        }
        got = std::move(w.entry);
        may_open = w.permit;
        // Completed with neither a session nor a permit: that is how close() ends a wait.
        if (!got && !may_open) {
          return store_fail(StoreError::database(std::string(pool_closed_message)));
        }
      }
    }
    to_close.clear();

    if (got) {
      if (!check || got->conn.check()) {
        return PooledConnection(self, std::move(got), true);
      }
      // A dead session: replace it in the same slot.
      got.reset();
      may_open = true;
    }
    // Every path that gets here already has its slot counted in size, so a failure has to give it
    // back.
    auto conn = Connection::open(options);
    if (!conn) {
      std::lock_guard lk(m);
      --size;
      // Without this, a queued caller could sit out its whole time-out beside a free slot.
      pass_free_slot();
      return store_fail(std::move(conn.error()));
    }
    const auto t = now();
    return PooledConnection(self, std::unique_ptr<PoolEntry>(new PoolEntry{std::move(*conn), t, t}),
                            false);
  }

  // The one way back for a lent session: it is closed, handed to the next waiter or put in idle.
  // The idle limit is not tested, as the session was in use until now.
  void release(std::unique_ptr<PoolEntry> entry, bool reusable) {
    // Declared outside the locked block so that the session is destroyed after the mutex is
    // released.
    std::unique_ptr<PoolEntry> to_close;
    {
      std::lock_guard lk(m);
      const auto t = now();
      if (!reusable || closed || t - entry->created >= settings.max_lifetime) {
        to_close = std::move(entry);
        --size;
        pass_free_slot();
      } else {
        entry->last_used = t;
        if (!waiters.empty()) {
          Waiter* w = take_next_waiter();
          // Passed on directly, bypassing idle, so no newcomer can grab it; size stays the same
          // because the session stays open.
          w->entry = std::move(entry);
          w->done = true;
          w->cv.notify_one();
        } else {
          idle.push_back(std::move(entry));
        }
      }
    }
  }

  // Freed slots need not be offered to waiters: a session enters idle only when nobody waits, and
  // callers queue only once idle is empty.
  void close_expired() {
    std::vector<std::unique_ptr<PoolEntry>> to_close;
    {
      std::lock_guard lk(m);
      const auto t = now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (expired(**it, t)) {
          to_close.push_back(std::move(*it));
          it = idle.erase(it);
          --size;
        } else {
          ++it;
        }
      }
    }
  }

  void close() {
    std::deque<std::unique_ptr<PoolEntry>> to_close;
    {
      std::lock_guard lk(m);
      closed = true;
      // Lent sessions stay counted until they are released: with 5 open and 3 idle, size becomes
      // 2.
      size -= static_cast<std::uint32_t>(idle.size());
      to_close.swap(idle);
      for (Waiter* w : waiters) {
        w->done = true;
        w->cv.notify_one();
      }
      waiters.clear();
    }
  }
};

// Owns the background reaper; the state lives on while sessions are lent.
struct PoolOwner {
  std::shared_ptr<PoolState> state;
  std::mutex m;
  std::condition_variable_any cv;
  std::jthread reaper;

  explicit PoolOwner(std::shared_ptr<PoolState> s) : state(std::move(s)) {
    auto shortest = std::min(state->settings.idle_timeout, state->settings.max_lifetime);
    // A quarter of the shorter limit, kept between 100 ms and 30 s: the default 600 s gives 150 s,
    // cut to 30 s, while 200 ms gives 50 ms, raised to 100 ms.
    auto period =
        std::clamp(shortest / 4, std::chrono::milliseconds(100), std::chrono::milliseconds(30'000));
    PoolState* st = state.get();
    reaper = std::jthread([this, st, period](std::stop_token stop) {
      std::unique_lock lk(m);
      while (!stop.stop_requested()) {
        // A stop request wakes this wait early, so the destructor need not sit out the period.
        if (cv.wait_for(lk, stop, period, [] { return false; })) break;
        lk.unlock();
        st->close_expired();
        lk.lock();
      }
    });
  }

  ~PoolOwner() {
    // The thread uses this object's mutex and a raw pointer to the state, so it must have ended
    // before either goes away.
    reaper.request_stop();
    reaper.join();
    state->close();
  }
};

}  // namespace detail

// --- PooledConnection ---------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> pool,
                                   std::unique_ptr<detail::PoolEntry> entry, bool reused)
    : pool_(std::move(pool)), entry_(std::move(entry)), reused_(reused) {}

PooledConnection::PooledConnection() = default;
PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;

// Returns the session held so far first; a defaulted assignment would destroy it without
// release(), and its slot would stay counted for good.
PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    entry_ = std::move(o.entry_);
    reused_ = o.reused_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  // Nothing is held after default construction, a move or discard().
  if (!entry_) return;
  // Must be worked out before entry_ is moved into the call below.
  bool reusable = !entry_->conn.broken() && entry_->conn.idle();
  pool_->release(std::move(entry_), reusable);
}

void PooledConnection::discard() {
  if (!entry_) return;
  pool_->release(std::move(entry_), false);
}

// Needs a held session; entry_ is dereferenced unchecked.
Connection& PooledConnection::connection() { return entry_->conn; }

// --- Pool -----------------------------------------------------------------------

StoreResult<Pool> Pool::open(ConnectOptions options, PoolSettings settings) {
  if (settings.max_size == 0) {
    return store_fail(StoreError::database("the database pool size must be at least 1"));
  }
  // Opening a session must not outlast the wait for one.
  if (!options.get("connect_timeout")) {
    // Rounded up to whole seconds with a minimum of 2: 10,500 ms gives 11, and 200 ms gives 2. A
    // connect_timeout set by the caller is kept.
    auto secs = std::chrono::ceil<std::chrono::seconds>(settings.acquire_timeout).count();
    options.set("connect_timeout", std::to_string(std::max<long long>(secs, 2)));
  }
  auto state = std::make_shared<detail::PoolState>();
  state->options = std::move(options);
  state->settings = std::move(settings);
  return Pool(std::make_shared<detail::PoolOwner>(std::move(state)));
}

StoreResult<PooledConnection> Pool::acquire() const {
  return owner_->state->acquire(owner_->state, owner_->state->settings.check_before_acquire);
}

StoreResult<PooledConnection> Pool::acquire_unchecked() const {
  return owner_->state->acquire(owner_->state, false);
}

// A snapshot taken under the lock. A waiter leaves the count as soon as it is chosen, before its
// thread wakes.
Pool::Stats Pool::stats() const {
  auto& s = *owner_->state;
  std::lock_guard lk(s.m);
  return {s.size, static_cast<std::uint32_t>(s.idle.size()),
          static_cast<std::uint32_t>(s.waiters.size())};
}

void Pool::close_expired() const { owner_->state->close_expired(); }
void Pool::close() const { owner_->state->close(); }
const PoolSettings& Pool::settings() const { return owner_->state->settings; }
const ConnectOptions& Pool::options() const { return owner_->state->options; }

}  // namespace td::store
