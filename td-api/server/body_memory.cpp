#include "td-api/server/body_memory.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define TD_SANITIZER_ALLOCATOR 1
#elif defined(__SANITIZE_THREAD__)
#define TD_OTHER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TD_SANITIZER_ALLOCATOR 1
#elif __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TD_OTHER_ALLOCATOR 1
#endif
#endif

#if defined(TD_SANITIZER_ALLOCATOR)
// The address sanitizer's own trim (sanitizer/allocator_interface.h, which
// not every compiler ships).
extern "C" void __sanitizer_purge_allocator();
#endif

namespace td::api::server {

namespace asio = boost::asio;

namespace {

// The memory a spilled body held goes back to the system, not only to the
// allocator. Under the address sanitizer every allocation is the
// sanitizer's: glibc's allocator has never been set up, and trimming it
// from threads at once would set it up from each of them (its arena then
// counts one thread too few, and a thread's exit fails its assertion). The
// sanitizer's allocator is the one to trim there (the other sanitizers'
// give memory back on their own).
void return_free_memory() {
#if defined(TD_SANITIZER_ALLOCATOR)
  __sanitizer_purge_allocator();
#elif defined(TD_OTHER_ALLOCATOR)
  // The other sanitizers' allocators give memory back on their own.
#else
  ::malloc_trim(0);
#endif
}

}  // namespace

struct BodyAccount {
  std::string key;
  // The room its bodies hold.
  std::atomic<std::size_t> held{0};
  // The tenant's account, which counts what all of its callers hold
  // (none: a caller of no tenant).
  std::shared_ptr<BodyAccount> tenant;
  // Its complete bodies waiting for room, first come first (guarded by
  // the budget's mutex), and whether it is among the budget's lines.
  std::deque<std::shared_ptr<BodyMemory::Waiter>> line;
  bool lined = false;
};

// What one body holds, shared with the budget so that the budget can move
// it to its file to make room. Guarded by `mutex`.
struct HeldBodyState {
  ~HeldBodyState() {
    if (memory) {
      if (enlisted) memory->delist(this);
      if (counted > 0) memory->give(*account, counted);
    }
  }

  // Moves what is held so far into a new spill file and gives its room
  // back; false when no file could be made.
  bool spill_locked() {
    const auto dir = memory->spill_dir();
    if (!dir) return false;
    auto file = BodySpool::open(*dir);
    if (file->failure()) return false;
    file->write(text);
    std::string().swap(text);
    give_back_locked();
    spool = std::move(file);
    return_free_memory();
    return true;
  }

  void give_back_locked() {
    if (enlisted) {
      enlisted = false;
      memory->delist(this);
    }
    const std::size_t n = counted.exchange(0, std::memory_order_relaxed);
    if (n > 0) memory->give(*account, n);
  }

  std::mutex mutex;
  std::shared_ptr<BodyMemory> memory;  // null: no budget
  std::shared_ptr<BodyAccount> account;  // with the budget
  std::string text;
  // The room of the budget the text takes (its capacity).
  std::atomic<std::size_t> counted{0};
  std::shared_ptr<BodySpool> spool;
  std::size_t size = 0;
  bool discard = false;
  // Among the budget's bodies still arriving in memory.
  bool enlisted = false;
  // Nothing is kept any more: why.
  std::optional<std::string> lost;
};

struct BodyMemory::Waiter {
  Waiter(const asio::any_io_executor& executor, std::shared_ptr<BodyAccount> account,
         std::size_t n)
      : timer(executor), account(std::move(account)), n(n) {}
  asio::steady_timer timer;
  std::shared_ptr<BodyAccount> account;
  std::size_t n;
  // Guarded by the budget's mutex: told to look again since it last
  // looked; given its room (and out of its line); making room itself.
  bool woken = false;
  bool granted = false;
  bool making = false;
};

namespace {

void wake(const std::shared_ptr<BodyMemory::Waiter>& waiter) {
  waiter->woken = true;
  asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

}  // namespace

std::shared_ptr<BodyMemory> BodyMemory::create(std::size_t limit,
                                               std::optional<std::filesystem::path> spill_parent) {
  std::shared_ptr<BodyMemory> memory(new BodyMemory());
  memory->limit_ = limit;
  memory->parent_ = std::move(spill_parent);
  memory->anyone_ = std::make_shared<BodyAccount>();
  return memory;
}

std::shared_ptr<BodyAccount> BodyMemory::account(std::string_view key, std::string_view tenant) {
  if (key.empty()) return anyone_;
  std::lock_guard lock(mutex_);
  return accounts_.account(key, tenant);
}

std::size_t BodyMemory::held_by(std::string_view key) {
  const auto account = this->account(key);
  return account->held.load(std::memory_order_relaxed);
}

std::size_t BodyMemory::held_by_tenant(std::string_view tenant) {
  std::lock_guard lock(mutex_);
  const auto account = accounts_.tenant(tenant);
  return account ? account->held.load(std::memory_order_relaxed) : 0;
}

namespace {

// Takes `n` bytes of `count` while it stays within `most`, or while it
// holds nothing (a lone body larger than a share).
bool take_within(std::atomic<std::size_t>& count, std::size_t n, std::size_t most) {
  std::size_t held = count.load(std::memory_order_relaxed);
  do {
    if (held != 0 && (held > most || n > most - held)) return false;
  } while (!count.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

bool fits_within(const std::atomic<std::size_t>& count, std::size_t n, std::size_t most) {
  const std::size_t held = count.load(std::memory_order_relaxed);
  return held == 0 || (held <= most && n <= most - held);
}

}  // namespace

bool BodyMemory::within_share(const BodyAccount& account, std::size_t n) const {
  // The caller of no name is held to the budget alone.
  if (account.key.empty()) return true;
  if (!fits_within(account.held, n, share())) return false;
  return !account.tenant || fits_within(account.tenant->held, n, share());
}

bool BodyMemory::take_now(BodyAccount& account, std::size_t n) {
  const bool shared = !account.key.empty();
  BodyAccount* tenant = shared ? account.tenant.get() : nullptr;
  if (shared) {
    if (!take_within(account.held, n, share())) return false;
    if (tenant && !take_within(tenant->held, n, share())) {
      account.held.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
  }
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held > limit_ || n > limit_ - held) {
      if (shared) {
        account.held.fetch_sub(n, std::memory_order_relaxed);
        if (tenant) tenant->held.fetch_sub(n, std::memory_order_relaxed);
      }
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  if (!shared) account.held.fetch_add(n, std::memory_order_relaxed);
  return true;
}

bool BodyMemory::try_take(std::size_t n) { return try_take(*anyone_, n); }

bool BodyMemory::try_take(BodyAccount& account, std::size_t n) {
  // A complete body waiting for room gets it first: bodies still arriving
  // go to their files meanwhile.
  if (waiting_.load(std::memory_order_relaxed) > 0) return false;
  return take_now(account, n);
}

void BodyMemory::give(std::size_t n) { give(*anyone_, n); }

void BodyMemory::give(BodyAccount& account, std::size_t n) {
  account.held.fetch_sub(n, std::memory_order_relaxed);
  if (account.tenant) account.tenant->held.fetch_sub(n, std::memory_order_relaxed);
  held_.fetch_sub(n, std::memory_order_relaxed);
  if (waiting_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(mutex_);
  serve_locked();
}

void BodyMemory::give_locked(BodyAccount& account, std::size_t n) {
  account.held.fetch_sub(n, std::memory_order_relaxed);
  if (account.tenant) account.tenant->held.fetch_sub(n, std::memory_order_relaxed);
  held_.fetch_sub(n, std::memory_order_relaxed);
  serve_locked();
}

void BodyMemory::serve_locked() {
  // The lines, the caller that holds the least first (then the one that
  // waited first).
  std::vector<std::shared_ptr<BodyAccount>> order;
  std::shared_ptr<Waiter> turn;
  for (;;) {
    order = lines_;
    std::ranges::stable_sort(order, [](const auto& a, const auto& b) {
      return a->held.load(std::memory_order_relaxed) < b->held.load(std::memory_order_relaxed);
    });
    bool granted = false;
    turn.reset();
    for (const auto& account : order) {
      if (account->line.empty()) continue;
      const auto& first = account->line.front();
      if (first->making) continue;
      if (!take_now(*account, first->n)) {
        if (!turn) turn = first;
        continue;
      }
      auto waiter = first;
      account->line.pop_front();
      waiting_.fetch_sub(1, std::memory_order_relaxed);
      if (account->line.empty()) {
        account->lined = false;
        std::erase(lines_, account);
      }
      waiter->granted = true;
      if (turn_ == waiter.get()) turn_ = nullptr;
      wake(waiter);
      granted = true;
      // What this caller holds has changed: the order too.
      break;
    }
    if (!granted) break;
  }
  // The first body that does not fit may make room by moving bodies still
  // arriving to their files, when there are any.
  if (!turn || arriving_.empty()) return;
  turn_ = turn.get();
  wake(turn);
}

void BodyMemory::leave_locked(const std::shared_ptr<Waiter>& waiter) {
  if (turn_ == waiter.get()) turn_ = nullptr;
  auto& account = *waiter->account;
  if (auto at = std::ranges::find(account.line, waiter); at != account.line.end()) {
    account.line.erase(at);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    if (account.line.empty() && account.lined) {
      account.lined = false;
      std::erase(lines_, waiter->account);
    }
  }
  serve_locked();
}

void BodyMemory::enlist(const std::shared_ptr<HeldBodyState>& body) {
  std::lock_guard lock(mutex_);
  arriving_.push_back({body.get(), body});
}

void BodyMemory::delist(const HeldBodyState* body) {
  std::lock_guard lock(mutex_);
  std::erase_if(arriving_, [body](const Arriving& a) { return a.key == body; });
}

bool BodyMemory::make_room(BodyAccount& account, std::size_t n) {
  if (take_now(account, n)) return true;
  // Past its caller's (or its tenant's) share only the bodies of its own
  // caller (or tenant) still arriving make room for it.
  const bool own = !within_share(account, n);
  const auto ours = [&](const BodyAccount* of) {
    return of == &account || (account.tenant && of->tenant == account.tenant);
  };
  std::vector<std::shared_ptr<HeldBodyState>> bodies;
  {
    std::lock_guard lock(mutex_);
    for (const auto& a : arriving_)
      if (auto body = a.body.lock()) bodies.push_back(std::move(body));
  }
  std::ranges::sort(bodies, [](const auto& a, const auto& b) {
    return a->counted.load(std::memory_order_relaxed) > b->counted.load(std::memory_order_relaxed);
  });
  for (const auto& body : bodies) {
    {
      std::lock_guard lock(body->mutex);
      if (!body->enlisted || body->spool || body->discard) continue;
      if (own && !ours(body->account.get())) continue;
      body->spill_locked();
    }
    if (take_now(account, n)) return true;
  }
  return false;
}

asio::awaitable<bool> BodyMemory::reserve(std::shared_ptr<BodyAccount> account, std::size_t n,
                                          Clock::time_point until) {
  if (n > limit_) co_return false;
  if (!account) account = anyone_;
  // The budget outlives the wait, however the wait's frames end.
  const std::shared_ptr<BodyMemory> self = shared_from_this();
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = lines_.empty();
  }
  if (first && make_room(*account, n)) co_return true;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, account, n);
  {
    std::lock_guard lock(mutex_);
    if (account->line.size() >= WAITING_PER_CALLER) co_return false;
    account->line.push_back(waiter);
    waiting_.fetch_add(1, std::memory_order_relaxed);
    if (!account->lined) {
      account->lined = true;
      lines_.push_back(account);
    }
    serve_locked();
  }
  // However it ends, the waiter leaves its line (room given to it and not
  // used goes back), and the others look again.
  struct Leave {
    BodyMemory& memory;
    const std::shared_ptr<Waiter>& waiter;
    bool kept = false;
    ~Leave() {
      std::lock_guard lock(memory.mutex_);
      if (waiter->granted && !kept) {
        waiter->granted = false;
        memory.give_locked(*waiter->account, waiter->n);
      }
      memory.leave_locked(waiter);
    }
  } leave{*this, waiter};
  for (;;) {
    bool turn = false;
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) {
        leave.kept = true;
        co_return true;
      }
      turn = turn_ == waiter.get();
      if (turn) waiter->making = true;
      waiter->woken = false;
    }
    if (turn) {
      const bool made = make_room(*account, n);
      std::lock_guard lock(mutex_);
      waiter->making = false;
      if (made) {
        // Its own room: it is out of the line (Leave takes it out).
        waiter->granted = true;
        leave.kept = true;
        co_return true;
      }
      if (turn_ == waiter.get()) turn_ = nullptr;
    }
    if (Clock::now() >= until) co_return false;
    {
      // Room given back since the look above: look again. Otherwise a
      // wake-up comes through the executor, so after the wait begins.
      std::lock_guard lock(mutex_);
      if (waiter->woken || waiter->granted) continue;
    }
    waiter->timer.expires_at(until);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return false;
  }
}

std::optional<std::filesystem::path> BodyMemory::spill_dir() {
  std::lock_guard lock(folder_mutex_);
  if (!claimed_) {
    claimed_ = true;
    std::filesystem::path parent;
    if (parent_) {
      parent = *parent_;
    } else {
      std::error_code ec;
      parent = std::filesystem::temp_directory_path(ec);
      if (ec) parent = "/tmp";
    }
    if (auto folder = SpoolFolder::claim(parent)) folder_ = std::move(*folder);
  }
  if (!folder_) return std::nullopt;
  return folder_->path();
}

void BodyBytes::release() {
  if (held_ == 0) return;
  if (account_)
    memory_->give(*account_, held_);
  else
    memory_->give(held_);
  held_ = 0;
}

HeldBodyState& HeldBody::state() {
  if (!state_) state_ = std::make_shared<HeldBodyState>();
  return *state_;
}

void HeldBody::attach(std::shared_ptr<BodyMemory> memory, std::string_view caller) {
  state_ = std::make_shared<HeldBodyState>();
  if (memory) state_->account = memory->account(caller);
  state_->memory = std::move(memory);
}

void HeldBody::charge_to(std::string_view caller, std::string_view tenant) {
  if (!state_ || !state_->memory) return;
  auto& s = *state_;
  auto account = s.memory->account(caller, tenant);
  std::lock_guard lock(s.mutex);
  if (account == s.account) return;
  // What it holds moves with it.
  const std::size_t n = s.counted.load(std::memory_order_relaxed);
  account->held.fetch_add(n, std::memory_order_relaxed);
  if (account->tenant) account->tenant->held.fetch_add(n, std::memory_order_relaxed);
  s.account->held.fetch_sub(n, std::memory_order_relaxed);
  if (s.account->tenant) s.account->tenant->held.fetch_sub(n, std::memory_order_relaxed);
  s.account = std::move(account);
}

void HeldBody::discard() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.discard = true;
  std::string().swap(s.text);
  s.spool.reset();
  if (s.memory) s.give_back_locked();
}

std::size_t HeldBody::size() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->size;
}

bool HeldBody::spilled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->spool != nullptr;
}

void HeldBody::write(std::string_view piece) {
  if (piece.empty()) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.size += piece.size();
  if (s.discard || s.lost) return;
  if (s.spool) {
    s.spool->write(piece);
    return;
  }
  // The budget counts what the text takes in memory: its capacity, which
  // grows by doubling. Without a budget the bytes stay in memory. A body
  // that finds no room goes to a spill file; one that finds no room and no
  // file keeps nothing more.
  const std::size_t needed = s.text.size() + piece.size();
  if (s.memory && needed > s.text.capacity()) {
    const std::size_t capacity = std::max(needed, 2 * s.text.capacity());
    const std::size_t counted = s.counted.load(std::memory_order_relaxed);
    const std::size_t more = capacity - std::min(capacity, counted);
    if (!s.memory->try_take(*s.account, more)) {
      if (s.spill_locked()) {
        s.spool->write(piece);
        return;
      }
      s.lost = "no room in memory for the body and no spill file for it";
      std::string().swap(s.text);
      s.give_back_locked();
      return;
    }
    s.counted.fetch_add(more, std::memory_order_relaxed);
    if (!s.enlisted) {
      s.enlisted = true;
      s.memory->enlist(state_);
    }
    s.text.reserve(capacity);
  }
  s.text.append(piece);
}

void HeldBody::drop() {
  if (!state_) return;
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  std::string().swap(s.text);
  s.spool.reset();
  if (s.memory) s.give_back_locked();
  s.size = 0;
  s.lost.reset();
}

asio::awaitable<TakenBody> HeldBody::take(BodyMemory::Clock::time_point until) {
  TakenBody taken;
  if (!state_) co_return taken;
  // The state goes with the take: what the body kept is spent.
  const std::shared_ptr<HeldBodyState> body = std::move(state_);
  std::shared_ptr<BodySpool> spool;
  {
    std::lock_guard lock(body->mutex);
    if (body->discard) co_return taken;
    if (body->lost) {
      taken.outcome = TakenBody::Outcome::lost;
      taken.error = *body->lost;
      co_return taken;
    }
    if (!body->spool) {
      // In memory: its room goes with its text.
      if (body->enlisted) {
        body->enlisted = false;
        body->memory->delist(body.get());
      }
      taken.text = std::move(body->text);
      if (body->memory)
        taken.bytes = std::make_shared<BodyBytes>(
            body->memory, body->counted.exchange(0, std::memory_order_relaxed), body->account);
      co_return taken;
    }
    spool = std::move(body->spool);
  }
  spool->finish();
  if (spool->failure()) {
    taken.outcome = TakenBody::Outcome::lost;
    taken.error = *spool->failure();
    co_return taken;
  }
  const std::size_t size = spool->size();
  // One larger than the whole budget can never be held, however long it
  // waits.
  if (size > body->memory->limit()) {
    taken.outcome = TakenBody::Outcome::too_large;
    co_return taken;
  }
  // Room for the whole text before a byte is read back.
  if (!co_await body->memory->reserve(body->account, size, until)) {
    taken.outcome = TakenBody::Outcome::no_room;
    co_return taken;
  }
  taken.bytes = std::make_shared<BodyBytes>(body->memory, size, body->account);
  const int fd = ::open(spool->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    taken.outcome = TakenBody::Outcome::lost;
    taken.error = fmt::format("reading {}: {}", spool->path().string(), std::strerror(errno));
    taken.bytes.reset();
    co_return taken;
  }
  taken.text.resize(size);
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = ::read(fd, taken.text.data() + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (at != size) {
    taken.outcome = TakenBody::Outcome::lost;
    taken.error = "the spilled body is shorter than it was written";
    std::string().swap(taken.text);
    taken.bytes.reset();
  }
  co_return taken;
}

}  // namespace td::api::server
