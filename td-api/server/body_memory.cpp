#include "td-api/server/body_memory.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::api::server {

namespace asio = boost::asio;

// What one body holds, shared with the budget so that the budget can move
// it to its file to make room. Guarded by `mutex`.
struct HeldBodyState {
  ~HeldBodyState() {
    if (memory) {
      if (enlisted) memory->delist(this);
      if (counted > 0) memory->give(counted);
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
    // The memory it held goes back to the system, not only to the
    // allocator.
    ::malloc_trim(0);
    return true;
  }

  void give_back_locked() {
    if (enlisted) {
      enlisted = false;
      memory->delist(this);
    }
    const std::size_t n = counted.exchange(0, std::memory_order_relaxed);
    if (n > 0) memory->give(n);
  }

  std::mutex mutex;
  std::shared_ptr<BodyMemory> memory;  // null: no budget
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
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  // Told to try again since it last looked (guarded by the budget's mutex).
  bool woken = false;
};

std::shared_ptr<BodyMemory> BodyMemory::create(std::size_t limit,
                                               std::optional<std::filesystem::path> spill_parent) {
  std::shared_ptr<BodyMemory> memory(new BodyMemory());
  memory->limit_ = limit;
  memory->parent_ = std::move(spill_parent);
  return memory;
}

bool BodyMemory::take_now(std::size_t n) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held > limit_ || n > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

bool BodyMemory::try_take(std::size_t n) {
  // A complete body waiting for room gets it first: bodies still arriving
  // go to their files meanwhile.
  if (waiting_.load(std::memory_order_relaxed) > 0) return false;
  return take_now(n);
}

void BodyMemory::give(std::size_t n) {
  held_.fetch_sub(n, std::memory_order_relaxed);
  if (waiting_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(mutex_);
  wake_first();
}

void BodyMemory::wake_first() {
  if (waiters_.empty()) return;
  auto& first = waiters_.front();
  first->woken = true;
  asio::post(first->timer.get_executor(), [first] { first->timer.cancel(); });
}

void BodyMemory::enlist(const std::shared_ptr<HeldBodyState>& body) {
  std::lock_guard lock(mutex_);
  arriving_.push_back({body.get(), body});
}

void BodyMemory::delist(const HeldBodyState* body) {
  std::lock_guard lock(mutex_);
  std::erase_if(arriving_, [body](const Arriving& a) { return a.key == body; });
}

bool BodyMemory::make_room(std::size_t n) {
  if (take_now(n)) return true;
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
      body->spill_locked();
    }
    if (take_now(n)) return true;
  }
  return false;
}

asio::awaitable<bool> BodyMemory::reserve(std::size_t n, Clock::time_point until) {
  if (n > limit_) co_return false;
  // The budget outlives the wait, however the wait's frames end.
  const std::shared_ptr<BodyMemory> self = shared_from_this();
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = waiters_.empty();
  }
  if (first && make_room(n)) co_return true;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(waiter);
    waiting_.fetch_add(1, std::memory_order_relaxed);
  }
  // However it ends, the waiter leaves the line and the next one looks.
  struct Leave {
    BodyMemory& memory;
    const std::shared_ptr<Waiter>& waiter;
    ~Leave() {
      std::lock_guard lock(memory.mutex_);
      const bool was_first = !memory.waiters_.empty() && memory.waiters_.front() == waiter;
      std::erase(memory.waiters_, waiter);
      memory.waiting_.fetch_sub(1, std::memory_order_relaxed);
      if (was_first) memory.wake_first();
    }
  } leave{*this, waiter};
  for (;;) {
    bool turn = false;
    {
      std::lock_guard lock(mutex_);
      turn = waiters_.front() == waiter;
      waiter->woken = false;
    }
    if (turn && make_room(n)) co_return true;
    if (Clock::now() >= until) co_return false;
    {
      // Room given back since the look above: look again. Otherwise a
      // wake-up comes through the executor, so after the wait begins.
      std::lock_guard lock(mutex_);
      if (waiter->woken) continue;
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
  memory_->give(held_);
  held_ = 0;
}

HeldBodyState& HeldBody::state() {
  if (!state_) state_ = std::make_shared<HeldBodyState>();
  return *state_;
}

void HeldBody::attach(std::shared_ptr<BodyMemory> memory) {
  state_ = std::make_shared<HeldBodyState>();
  state_->memory = std::move(memory);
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
    if (!s.memory->try_take(more)) {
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
            body->memory, body->counted.exchange(0, std::memory_order_relaxed));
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
  // Room for the whole text before a byte is read back.
  if (!co_await body->memory->reserve(size, until)) {
    taken.outcome = TakenBody::Outcome::no_room;
    co_return taken;
  }
  taken.bytes = std::make_shared<BodyBytes>(body->memory, size);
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
