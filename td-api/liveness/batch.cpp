/*
 * Collects the latest sighting of each agent in sharded maps until a flusher takes them all. A
 * mark locks only its agent's shard, and hooks run after that lock is released. Entries of a
 * failed write come back through requeue, which yields to newer marks.
 */
#include "td-api/liveness/batch.hpp"

namespace td::api::liveness {

void LivenessBatch::set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }

void LivenessBatch::mark(const core::Uuid& agent, std::optional<IpAddress> address) {
  mark_at(agent, std::move(address), core::now());
}

void LivenessBatch::mark_at(const core::Uuid& agent, std::optional<IpAddress> address,
                            core::Timestamp seen_at) {
  Shard& shard = shard_of(agent);
  bool inserted;
  {
    std::lock_guard lock(shard.mutex);
    // The address is copied here because the branch for a known agent still needs it.
    auto [it, fresh] = shard.entries.try_emplace(agent, Mark{seen_at, address});
    inserted = fresh;
    if (!fresh) {
      it->second.seen_at = seen_at;
      if (address) it->second.address = std::move(address);
    }
  }
  // Only a new agent changes the count; repeated marks write nothing shared.
  if (!inserted) return;
  const std::size_t count = pending_.fetch_add(1, std::memory_order_relaxed) + 1;
  // The plain load spares later marks a shared write; the exchange lets one of several racing
  // threads through.
  if (!marked_.load(std::memory_order_relaxed) && !marked_.exchange(true) && hooks_.first_mark)
    hooks_.first_mark();
  if (count >= EARLY_FLUSH_PENDING && !early_asked_.load(std::memory_order_relaxed) &&
      !early_asked_.exchange(true) && hooks_.early_flush)
    hooks_.early_flush();
}

std::vector<Entry> LivenessBatch::take() {
  // Cleared before the shards are emptied, so marks arriving meanwhile can ask for a flush again.
  early_asked_.store(false);
  std::vector<Entry> out;
  out.reserve(pending());
  for (auto& shard : shards_) {
    // Swapping under the lock keeps it short; entries are moved out after it is released.
    std::unordered_map<core::Uuid, Mark> taken;
    {
      std::lock_guard lock(shard.mutex);
      taken.swap(shard.entries);
    }
    pending_.fetch_sub(taken.size(), std::memory_order_relaxed);
    for (auto& entry : taken) out.emplace_back(entry.first, std::move(entry.second));
  }
  return out;
}

void LivenessBatch::requeue(std::vector<Entry> entries) {
  std::size_t added = 0;
  for (auto& [agent, mark] : entries) {
    Shard& shard = shard_of(agent);
    std::lock_guard lock(shard.mutex);
    if (shard.entries.try_emplace(agent, std::move(mark)).second) ++added;
  }
  pending_.fetch_add(added, std::memory_order_relaxed);
}

}  // namespace td::api::liveness
