#include "td-api/liveness/batch.hpp"

namespace td::api::liveness {

void LivenessBatch::set_hooks(Hooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

void LivenessBatch::mark(const core::Uuid& agent, std::optional<IpAddress> address) {
  mark_at(agent, std::move(address), core::now());
}

void LivenessBatch::mark_at(const core::Uuid& agent, std::optional<IpAddress> address,
                            core::Timestamp seen_at) {
  std::size_t count;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(agent, Mark{seen_at, address});
    if (!inserted) {
      it->second.seen_at = seen_at;
      if (address) it->second.address = std::move(address);
    }
    count = entries_.size();
    pending_.store(count, std::memory_order_relaxed);
  }
  // Both flags are read first so that the common case writes nothing shared.
  if (!marked_.load(std::memory_order_relaxed) && !marked_.exchange(true) && hooks_.first_mark)
    hooks_.first_mark();
  if (count >= EARLY_FLUSH_PENDING && !early_asked_.load(std::memory_order_relaxed) &&
      !early_asked_.exchange(true) && hooks_.early_flush)
    hooks_.early_flush();
}

std::vector<Entry> LivenessBatch::take() {
  std::unordered_map<core::Uuid, Mark> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
    pending_.store(0, std::memory_order_relaxed);
    early_asked_.store(false);
  }
  std::vector<Entry> out;
  out.reserve(taken.size());
  for (auto& entry : taken) out.emplace_back(entry.first, std::move(entry.second));
  return out;
}

void LivenessBatch::requeue(std::vector<Entry> entries) {
  std::lock_guard lock(mutex_);
  for (auto& [agent, mark] : entries) entries_.try_emplace(agent, std::move(mark));
  pending_.store(entries_.size(), std::memory_order_relaxed);
}

}  // namespace td::api::liveness
