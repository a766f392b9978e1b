/*
 * Guards cached rows against changes that land while they are being read, using one counter. A
 * reader takes epoch(), reads its rows and calls insert or refresh, which both end in store; store
 * refuses them if the counter has since moved for that agent, for any tenant or for a clearing.
 * evict_agent notes its epoch per agent, while evict_tenant and clear share one for the whole
 * view. lookup stamps hits as uses, and take_due goes by those stamps to choose what is re-read
 * and what is dropped.
 */
#include "td-api/agent/serving_view.hpp"

#include "td-store/pg/notify.hpp"

namespace td::api::agent {

// Returns the value after the step. Going from 7 to 8, a read begun at 7 is refused because 8 > 7,
// while one begun at 8 is stored.
std::uint64_t AgentServingView::announced() {
  return epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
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
  // Only a hit counts as a use; a miss leaves the stamp alone. The caller's shared pointer stays
  // valid even if the slot is dropped meanwhile.
  it->second.used_at = now;
  hits_.fetch_add(1, std::memory_order_relaxed);
  return it->second.entry;
}

bool AgentServingView::insert(ServingEntry entry, std::uint64_t epoch,
                              Clock::time_point read_at) {
  return store(std::move(entry), epoch, read_at, true);
}

bool AgentServingView::refresh(ServingEntry entry, std::uint64_t epoch,
                               Clock::time_point read_at) {
  return store(std::move(entry), epoch, read_at, false);
}

bool AgentServingView::store(ServingEntry entry, std::uint64_t epoch, Clock::time_point read_at,
                             bool used) {
  if (!enabled()) return false;
  // Copied out first, since entry is moved from on the next line; the allocation there happens
  // before the lock is taken.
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
  // A full view still replaces entries it already holds; only new agents are turned away.
  if (size_.load(std::memory_order_relaxed) >= max_entries && !shard.slots.contains(id))
    return false;
  // A poll's own read is a use; a refresher's keeps the use it had.
  auto found = shard.slots.find(id);
  if (found == shard.slots.end()) {
    // A refresher's entry nobody asked for is not warm.
    shard.slots.emplace(id, Slot{std::move(made), read_at, used ? read_at : read_at - keep_warm,
                                 false});
    size_.fetch_add(1, std::memory_order_relaxed);
  } else {
    // A lookup may have stamped a later use while this read was under way, so the stamp never
    // moves back.
    const auto used_at = used ? std::max(found->second.used_at, read_at) : found->second.used_at;
    found->second = Slot{std::move(made), read_at, used_at, false};
  }
  return true;
}

void AgentServingView::evict_agent(const core::Uuid& agent) {
  auto& shard = shard_of(agent);
  std::lock_guard lock(shard.mutex);
  // Recorded even when no entry is held, because a first read may be in flight. Under the shard's
  // lock, a store either came earlier and is erased below, or comes later and finds this record.
  shard.evicted.insert_or_assign(agent, Evicted{announced(), Clock::now()});
  if (shard.slots.erase(agent) > 0) size_.fetch_sub(1, std::memory_order_relaxed);
}

void AgentServingView::forget(const core::Uuid& agent) {
  auto& shard = shard_of(agent);
  std::lock_guard lock(shard.mutex);
  if (shard.slots.erase(agent) > 0) size_.fetch_sub(1, std::memory_order_relaxed);
}

void AgentServingView::evict_tenant(const core::Uuid& tenant) {
  // Published before the sweep: a store that gets a shard's lock after the sweep sees the new
  // epoch and is refused. It applies to reads of every tenant, not just this one.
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
      auto& slot = it->second;
      const auto age = now - slot.read_at;
      const bool warm = now - slot.used_at < keep_warm;
      // A cold entry younger than max_age stays, since it can still answer a poll.
      if (!warm && age >= max_age) {
        it = shard.slots.erase(it);
        size_.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      // A re-read that stored nothing (failed, or overlapped an
      // announcement) is asked for again once the entry no longer answers.
      if (slot.taken && age >= max_age) slot.taken = false;
      // A warm entry read at 0 ms is handed out once from 500 ms on; if nothing is stored, the
      // reset above hands it out again from 1000 ms.
      if (warm && !slot.taken && age >= refresh_age) {
        slot.taken = true;
        const auto& entry = *slot.entry;
        due.push_back({entry.tenant.id, entry.agent.id, entry.digest});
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
  // An id that does not parse yields nothing, and the payload is then ignored, as is one with an
  // unknown prefix.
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
