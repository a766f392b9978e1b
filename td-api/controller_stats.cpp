/*
 * Guards the held shard set and the controller's timing data, each object with its own mutex. The
 * overloads without an instant read the clock and pass it to those that do the work. Taking a
 * shard starts its clock, a completed pass moves it forward, and the lag snapshot measures from
 * there.
 */
#include "td-api/controller_stats.hpp"

namespace td::api {

ShardSet HeldShards::copy() const {
  std::lock_guard lock(mutex_);
  return shards_;
}

void HeldShards::replace(ShardSet shards) {
  std::lock_guard lock(mutex_);
  shards_ = std::move(shards);
}

void ControllerStats::mark_shards_held(const ShardSet& held) {
  mark_shards_held(held, Clock::now());
}
void ControllerStats::mark_passes_completed(const ShardSet& shards) {
  mark_passes_completed(shards, Clock::now());
}
void ControllerStats::record_render_classes(const td::core::Uuid& tenant, std::uint64_t count) {
  record_render_classes(tenant, count, Clock::now());
}
std::vector<std::pair<td::core::Uuid, std::uint64_t>> ControllerStats::render_classes_snapshot() {
  return render_classes_snapshot(Clock::now());
}
std::vector<std::pair<std::int32_t, double>> ControllerStats::shard_lag_snapshot(
    const ShardSet& held) const {
  // The clock is read before the lock is taken, so a pass marked while this call waits can be
  // later than its `now`.
  return shard_lag_snapshot(held, Clock::now());
}

void ControllerStats::mark_shards_held(const ShardSet& held, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Dropping given-up shards also matters when one is taken back: with no old entry left, it
  // starts afresh instead of showing lag from the earlier holding.
  std::erase_if(shard_passes_, [&](const auto& entry) { return !held.contains(entry.first); });
  // A newly held shard's clock starts when it is taken, so that a first pass
  // that never ends shows as growing lag.
  for (std::int32_t shard : held) shard_passes_.try_emplace(shard, now);
}

void ControllerStats::mark_passes_completed(const ShardSet& shards, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Adds an entry even for a shard not marked held; the next `mark_shards_held` without that shard
  // removes it.
  for (std::int32_t shard : shards) shard_passes_[shard] = now;
}

void ControllerStats::record_render_classes(const td::core::Uuid& tenant, std::uint64_t count,
                                            Clock::time_point now) {
  std::lock_guard lock(mutex_);
  render_classes_[tenant] = {count, now};
}

std::vector<std::pair<td::core::Uuid, std::uint64_t>> ControllerStats::render_classes_snapshot(
    Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // The cast cuts off fractions: an age of 599.9 s counts as 599 and stays, while 600 s goes.
  std::erase_if(render_classes_, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.second) >=
           RENDER_CLASSES_MAX_AGE;
  });
  std::vector<std::pair<td::core::Uuid, std::uint64_t>> out;
  out.reserve(render_classes_.size());
  for (const auto& [tenant, entry] : render_classes_) out.emplace_back(tenant, entry.first);
  return out;
}

std::vector<std::pair<std::int32_t, double>> ControllerStats::shard_lag_snapshot(
    const ShardSet& held, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::int32_t, double>> out;
  out.reserve(held.size());
  for (std::int32_t shard : held) {
    double lag = 0;
    // A pass recorded after `now` (a caller's older instant) is no lag,
    // never a negative one.
    if (auto it = shard_passes_.find(shard); it != shard_passes_.end() && now > it->second)
      lag = std::chrono::duration<double>(now - it->second).count();
    out.emplace_back(shard, lag);
  }
  return out;
}

}  // namespace td::api
