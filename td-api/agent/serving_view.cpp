#include "td-api/agent/serving_view.hpp"

#include "td-store/pg/notify.hpp"

namespace td::api::agent {

std::uint64_t AgentServingView::announced() {
  const std::uint64_t epoch = epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
  {
    std::lock_guard lock(announced_mutex_);
    invalidations_.fetch_add(1, std::memory_order_relaxed);
  }
  announced_cv_.notify_all();
  return epoch;
}

bool AgentServingView::await_invalidations(std::uint64_t seen,
                                           std::chrono::milliseconds bound) const {
  std::unique_lock lock(announced_mutex_);
  return announced_cv_.wait_for(lock, bound, [&] {
    return invalidations_.load(std::memory_order_relaxed) > seen;
  });
}

std::shared_ptr<const ServingEntry> AgentServingView::lookup(const core::Uuid& agent,
                                                             const CredentialDigest& digest,
                                                             Clock::time_point now) {
  if (!enabled()) return nullptr;
  auto& shard = shard_of(agent);
  std::lock_guard lock(shard.mutex);
  auto it = shard.slots.find(agent);
  if (it == shard.slots.end() || now - it->second.read_at >= max_age ||
      it->second.entry->digest != digest)
    return nullptr;
  it->second.used = true;
  hits_.fetch_add(1, std::memory_order_relaxed);
  return it->second.entry;
}

bool AgentServingView::insert(ServingEntry entry, std::uint64_t epoch,
                              Clock::time_point read_at) {
  if (!enabled()) return false;
  const core::Uuid id = entry.agent.id;
  auto made = std::make_shared<const ServingEntry>(std::move(entry));
  auto& shard = shard_of(id);
  std::lock_guard lock(shard.mutex);
  // Checked under the shard's lock: an announcement applied after this
  // point drops what is stored here.
  if (cleared_epoch_.load(std::memory_order_acquire) > epoch) return false;
  if (auto evicted = shard.evicted.find(id);
      evicted != shard.evicted.end() && evicted->second.epoch > epoch)
    return false;
  if (size_.load(std::memory_order_relaxed) >= max_entries && !shard.slots.contains(id))
    return false;
  auto [it, added] = shard.slots.insert_or_assign(id, Slot{std::move(made), read_at, false});
  if (added) size_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void AgentServingView::evict_agent(const core::Uuid& agent) {
  auto& shard = shard_of(agent);
  std::lock_guard lock(shard.mutex);
  shard.evicted.insert_or_assign(agent, Evicted{announced(), Clock::now()});
  if (shard.slots.erase(agent) > 0) size_.fetch_sub(1, std::memory_order_relaxed);
}

void AgentServingView::forget(const core::Uuid& agent) {
  auto& shard = shard_of(agent);
  std::lock_guard lock(shard.mutex);
  if (shard.slots.erase(agent) > 0) size_.fetch_sub(1, std::memory_order_relaxed);
}

void AgentServingView::evict_tenant(const core::Uuid& tenant) {
  cleared_epoch_.store(announced(), std::memory_order_release);
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    size_.fetch_sub(std::erase_if(shard.slots,
                                  [&](const auto& s) { return s.second.entry->tenant.id == tenant; }),
                    std::memory_order_relaxed);
  }
}

void AgentServingView::clear() {
  cleared_epoch_.store(announced(), std::memory_order_release);
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    size_.fetch_sub(shard.slots.size(), std::memory_order_relaxed);
    shard.slots.clear();
  }
}

std::size_t AgentServingView::size() const { return size_.load(std::memory_order_relaxed); }

std::vector<AgentServingView::Due> AgentServingView::take_due(Clock::time_point now) {
  std::vector<Due> due;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    std::erase_if(shard.evicted,
                  [&](const auto& e) { return now - e.second.at >= evicted_memory; });
    for (auto it = shard.slots.begin(); it != shard.slots.end();) {
      const auto age = now - it->second.read_at;
      if (it->second.used && age >= refresh_age) {
        it->second.used = false;
        const auto& entry = *it->second.entry;
        due.push_back({entry.tenant.id, entry.agent.id, entry.digest});
      } else if (!it->second.used && age >= max_age) {
        it = shard.slots.erase(it);
        size_.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      ++it;
    }
  }
  return due;
}

void apply_serving_payload(AgentServingView& view, std::string_view payload) {
  constexpr std::string_view agent = "agent:";
  constexpr std::string_view credential = "credential:";
  constexpr std::string_view tenant = "tenant:";
  auto id_after = [&](std::string_view prefix) { return core::Uuid::parse(payload.substr(prefix.size())); };
  if (payload == store::notify_everything_payload) {
    view.clear();
  } else if (payload.starts_with(agent)) {
    if (auto id = id_after(agent)) view.evict_agent(*id);
  } else if (payload.starts_with(credential)) {
    if (auto id = id_after(credential)) view.evict_agent(*id);
  } else if (payload.starts_with(tenant)) {
    if (auto id = id_after(tenant)) view.evict_tenant(*id);
  }
}

}  // namespace td::api::agent
