#pragma once
// Agent liveness, batched: every authenticated agent request marks its
// agent as seen here, in memory, and the flusher (flusher.hpp) writes all
// marks of all tenants in one statement per interval. So the database load
// follows the flush rate, not the request rate; repeated marks of one
// agent between flushes cost one map update each.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "td-api/config/ip.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api::liveness {

inline constexpr std::chrono::seconds FLUSH_INTERVAL{1};
// This many pending agents (or more) ask for a flush at once.
inline constexpr std::size_t EARLY_FLUSH_PENDING = 5000;

struct Mark {
  core::Timestamp seen_at{};
  std::optional<IpAddress> address;
  friend bool operator==(const Mark&, const Mark&) = default;
};

using Entry = std::pair<core::Uuid, Mark>;

class LivenessBatch {
 public:
  LivenessBatch() = default;
  LivenessBatch(const LivenessBatch&) = delete;
  LivenessBatch& operator=(const LivenessBatch&) = delete;

  // Called outside the batch's lock: `first_mark` once, by the first mark
  // after they are set (it starts the flusher); `early_flush` by a mark
  // that leaves EARLY_FLUSH_PENDING or more agents pending, once until the
  // next take. Set them before any mark; they must only hand work over.
  struct Hooks {
    std::function<void()> first_mark;
    std::function<void()> early_flush;
  };
  void set_hooks(Hooks hooks);

  // Records the agent as seen now (wall clock). A mark without an address
  // keeps the address of an earlier mark in the batch.
  void mark(const core::Uuid& agent, std::optional<IpAddress> address);
  void mark_at(const core::Uuid& agent, std::optional<IpAddress> address, core::Timestamp seen_at);

  // Agents with marks not yet taken; read without a lock, an estimate.
  std::size_t pending() const { return pending_.load(std::memory_order_relaxed); }

  // Moves every entry out; the batch is empty afterwards.
  std::vector<Entry> take();
  // Puts back the entries of a failed write, except for agents marked
  // again since the take: their newer entry stays.
  void requeue(std::vector<Entry> entries);

  // Held by each write of taken entries, so that writes (periodic, early
  // and the last one at shutdown) follow one another.
  std::mutex& write_mutex() { return write_mutex_; }

 private:
  // The entries are spread over shards by agent, each behind its own lock,
  // so that request threads marking different agents do not queue on one
  // lock. Each agent lives in exactly one shard.
  static constexpr std::size_t SHARDS = 64;
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<core::Uuid, Mark> entries;
  };
  Shard& shard_of(const core::Uuid& agent) {
    return shards_[std::hash<core::Uuid>{}(agent) % SHARDS];
  }

  std::array<Shard, SHARDS> shards_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> marked_{false};
  std::atomic<bool> early_asked_{false};
  Hooks hooks_;
  std::mutex write_mutex_;
};

// The agent proved to be alive; never fails, never waits for the database.
inline void mark_agent_seen(LivenessBatch& batch, const core::Uuid& agent,
                            std::optional<IpAddress> address) {
  batch.mark(agent, std::move(address));
}

inline std::size_t pending_liveness_count(const LivenessBatch& batch) { return batch.pending(); }

}  // namespace td::api::liveness
