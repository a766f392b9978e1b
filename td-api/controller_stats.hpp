#pragma once
// What this replica's controller holds and how its passes go: the shards
// it holds (written by the controller after every rebalance, read by the
// metrics and readiness answers) and the statistics behind the shard lag
// and render-class gauges. Kept here so that the API frame can read them;
// the controller lives above it.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "td-core/uuid.hpp"

namespace td::api {

using ShardSet = std::set<std::int32_t>;

// The shards this replica holds. Both sides take the lock only to copy or
// replace the whole set.
class HeldShards {
 public:
  ShardSet copy() const;
  void replace(ShardSet shards);
  void clear() { replace({}); }

 private:
  mutable std::mutex mutex_;
  ShardSet shards_;
};

class ControllerStats {
 public:
  using Clock = std::chrono::steady_clock;

  // Render-class counts older than this drop out of the snapshot.
  static constexpr std::chrono::seconds RENDER_CLASSES_MAX_AGE{600};

  // Forgets passes of shards no longer held; a newly held one counts from
  // now until its first pass. A shard that stays held keeps its instant.
  void mark_shards_held(const ShardSet& held);
  void mark_passes_completed(const ShardSet& shards);
  void record_render_classes(const td::core::Uuid& tenant, std::uint64_t count);

  // Prunes entries 600 whole seconds old or older, then lists the rest.
  std::vector<std::pair<td::core::Uuid, std::uint64_t>> render_classes_snapshot();
  // Seconds since each held shard's last pass, ascending by shard; 0 for a
  // shard without an entry.
  std::vector<std::pair<std::int32_t, double>> shard_lag_snapshot(const ShardSet& held) const;

  // The same with the current instant given, for tests.
  void mark_shards_held(const ShardSet& held, Clock::time_point now);
  void mark_passes_completed(const ShardSet& shards, Clock::time_point now);
  void record_render_classes(const td::core::Uuid& tenant, std::uint64_t count,
                             Clock::time_point now);
  std::vector<std::pair<td::core::Uuid, std::uint64_t>> render_classes_snapshot(
      Clock::time_point now);
  std::vector<std::pair<std::int32_t, double>> shard_lag_snapshot(const ShardSet& held,
                                                                  Clock::time_point now) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int32_t, Clock::time_point> shard_passes_;
  std::map<td::core::Uuid, std::pair<std::uint64_t, Clock::time_point>> render_classes_;
};

}  // namespace td::api
