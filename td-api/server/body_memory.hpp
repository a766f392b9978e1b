#pragma once
// The bytes of request bodies that the server holds in memory, bounded
// across every connection of every listener that shares one budget for as
// long as the bodies are held: while they arrive, and while the requests
// that carry them live (their handlers run, their answers stream).
//
// A body grows in memory while the budget has room for its next bytes
// (and no complete body waits for room); otherwise it goes on in a file of
// the server's spill folder, and its bytes so far move there too and give
// their room back. A complete body reaches its handler in memory: one in a
// file is read back only once the budget has room for all of it. To make
// that room, bodies still arriving move to their files; when that is not
// enough, the body waits for room that requests give back as they end,
// and is refused when none came in time. A body larger than the whole
// budget never waits: it can never fit. The room a body holds goes with
// its request (HeldBodyBytes) and comes back when the request is gone,
// however long it lives.
//
// Room is counted per caller too (the caller the request's head names, or
// the client's address), so that one caller's bodies cannot keep another's
// waiting behind all of them: each caller waits in a line of its own, of at
// most WAITING_PER_CALLER bodies (one more is refused at once), and room
// given back goes first to the caller that holds the least, to the first
// body of its line that fits; a body that does not fit holds up only the
// bodies of its own caller behind it.
//
// One named caller, and one tenant (over all of its callers), hold at most
// a share of the budget (SHARE_PARTS: half), so that another tenant's body
// that fits the rest is taken at once whatever the first holds; a body
// larger than the share is held only while its caller and its tenant hold
// nothing else. Past its share a body still arriving goes on in its file,
// and a complete one waits in its caller's line for its caller's own room
// (the caller's bodies still arriving move to their files to make it).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-api/server/body_spool.hpp"
#include "td-api/server/caller_accounts.hpp"

namespace td::api::server {

struct HeldBodyState;

// The complete bodies of one caller that may wait for room at once.
inline constexpr std::size_t WAITING_PER_CALLER = 4;
// A named caller, and a tenant, hold at most 1/SHARE_PARTS of the budget.
inline constexpr std::size_t SHARE_PARTS = 2;

// What one caller holds of a budget, and its bodies waiting for room.
struct BodyAccount;

class BodyMemory : public std::enable_shared_from_this<BodyMemory> {
 public:
  using Clock = std::chrono::steady_clock;
  // A complete body waiting for room (body_memory.cpp).
  struct Waiter;

  // `limit` bytes in memory; spilled bodies go in a folder claimed under
  // `spill_parent` (the system's temporary directory when absent) when
  // the first one spills.
  static std::shared_ptr<BodyMemory> create(
      std::size_t limit, std::optional<std::filesystem::path> spill_parent = std::nullopt);

  // The account of the caller named `key` (one the listener chose), of
  // the tenant named `tenant` (none when empty); the same one while
  // anything holds it.
  std::shared_ptr<BodyAccount> account(std::string_view key, std::string_view tenant = {});

  // Takes `n` bytes for a body still arriving: only when the budget has
  // room for them and no complete body waits for room. Without an
  // account, for a caller of no name.
  bool try_take(std::size_t n);
  bool try_take(BodyAccount& account, std::size_t n);
  void give(std::size_t n);
  void give(BodyAccount& account, std::size_t n);

  // Room for `n` bytes of a complete body of `account`'s caller: taken at
  // once when the budget has it and nobody waits; else the body waits in
  // its caller's line for room given back, until `until`, and the first
  // body that the least-holding caller's line can fit takes it; the one
  // whose turn it is but does not fit has bodies still arriving in memory
  // move to their spill files to make room. False when no room came in
  // time, when the caller's line is full, when `n` is more than the whole
  // budget, or when the wait was cancelled. Wakes its caller through the
  // caller's executor, which must run it one step at a time (a strand).
  boost::asio::awaitable<bool> reserve(std::shared_ptr<BodyAccount> account, std::size_t n,
                                       Clock::time_point until);

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // What the caller named `key` holds; what the tenant named `tenant`
  // holds, over all of its callers.
  std::size_t held_by(std::string_view key);
  std::size_t held_by_tenant(std::string_view tenant);
  std::size_t limit() const { return limit_; }
  // The most one named caller, or one tenant, holds (but a lone body).
  std::size_t share() const { return limit_ / SHARE_PARTS; }
  // Complete bodies waiting for room.
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
  // The folder spilled bodies go in; none when it could not be made.
  std::optional<std::filesystem::path> spill_dir();

 private:
  friend class HeldBody;
  friend struct HeldBodyState;
  struct Arriving {
    const HeldBodyState* key;
    std::weak_ptr<HeldBodyState> body;
  };

  BodyMemory() = default;
  bool take_now(BodyAccount& account, std::size_t n);
  // Whether `n` more bytes keep `account`'s caller and tenant within their
  // shares (or are all they would hold).
  bool within_share(const BodyAccount& account, std::size_t n) const;
  // Moves bodies still arriving to their files (the largest first) until
  // `n` bytes are taken, or none is left to move.
  bool make_room(BodyAccount& account, std::size_t n);
  void enlist(const std::shared_ptr<HeldBodyState>& body);
  void delist(const HeldBodyState* body);
  // Gives room to the waiting bodies that fit, the least-holding caller
  // first, and tells the first that does not fit (its turn) to make room;
  // `mutex_` held.
  void serve_locked();
  void give_locked(BodyAccount& account, std::size_t n);
  void leave_locked(const std::shared_ptr<Waiter>& waiter);

  std::size_t limit_ = 0;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> waiting_{0};

  // Guards `arriving_`, the accounts' lines, `lines_`, `turn_` and
  // `accounts_`. Never held while a body's own mutex is taken.
  std::mutex mutex_;
  std::vector<Arriving> arriving_;
  // The accounts with bodies waiting, in the order they began to wait.
  std::vector<std::shared_ptr<BodyAccount>> lines_;
  Waiter* turn_ = nullptr;
  CallerAccounts<BodyAccount> accounts_;
  std::shared_ptr<BodyAccount> anyone_;

  std::mutex folder_mutex_;
  std::optional<std::filesystem::path> parent_;
  bool claimed_ = false;
  std::shared_ptr<SpoolFolder> folder_;
};

// Bytes of a budget that one body holds, given back when it goes (to the
// account that took them; without one, the caller of no name's).
class BodyBytes {
 public:
  explicit BodyBytes(std::shared_ptr<BodyMemory> memory, std::size_t held = 0,
                     std::shared_ptr<BodyAccount> account = nullptr)
      : memory_(std::move(memory)), account_(std::move(account)), held_(held) {}
  ~BodyBytes() { release(); }
  BodyBytes(const BodyBytes&) = delete;
  BodyBytes& operator=(const BodyBytes&) = delete;

  void release();
  std::size_t held() const { return held_; }

 private:
  std::shared_ptr<BodyMemory> memory_;
  std::shared_ptr<BodyAccount> account_;
  std::size_t held_ = 0;
};

// The request extension that keeps a body's bytes counted while its
// request lives.
struct HeldBodyBytes {
  std::shared_ptr<BodyBytes> bytes;
};

// What a complete body became for its handler.
struct TakenBody {
  enum class Outcome {
    taken,
    // No room came in time for a body read back from its file (or its
    // caller has as many bodies waiting as it may).
    no_room,
    // Larger than the whole budget: it can never be held.
    too_large,
    // Its bytes could not be kept (no room and no spill file, or the file
    // failed).
    lost,
  };
  Outcome outcome = Outcome::taken;
  std::string text;
  // The room the text holds (null without a budget): the request keeps
  // it (HeldBodyBytes).
  std::shared_ptr<BodyBytes> bytes;
  std::string error;  // why it was lost
};

// One request body as it arrives: in memory while its budget has room,
// else in a spill file. Without a budget it stays in memory. Its owner
// calls it from one task at a time; the budget may move it to its file
// from another thread to make room.
class HeldBody {
 public:
  HeldBody() = default;
  // Counted in `memory`, for the caller named `caller` (the caller of no
  // name when empty).
  void attach(std::shared_ptr<BodyMemory> memory, std::string_view caller = {});
  // From now on counted for the caller named `caller` (of the tenant
  // named `tenant`, when any), with what it holds.
  void charge_to(std::string_view caller, std::string_view tenant = {});
  // From now on its bytes are counted and dropped as they come: the body
  // of a request whose route takes none.
  void discard();
  void write(std::string_view piece);
  // Forgets what it holds (a body refused or past its limit).
  void drop();
  std::size_t size() const;
  bool spilled() const;

  // The whole body, in memory, and the room it holds. One in a file is
  // read back once its budget has room for it (BodyMemory::reserve, until
  // `until`); a discarded one is empty. The body holds nothing after.
  boost::asio::awaitable<TakenBody> take(BodyMemory::Clock::time_point until);

 private:
  HeldBodyState& state();
  std::shared_ptr<HeldBodyState> state_;
};

}  // namespace td::api::server
