/*
 * Maps credential digests to owner ids in mutex-guarded shards and keeps the map current from a
 * notification channel. The three reads differ only in what they demand of an entry: lookup wants
 * it verified and young, peek only verified, last_known merely present. A coroutine passes channel
 * payloads to apply_cache_payload, which evicts one owner or marks all entries unverified. The
 * entry count is a single atomic, adjusted under the lock of the shard being changed.
 */
#include "td-api/agent/credential_cache.hpp"

#include "td-api/agent/cache_listener.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "td-store/pg/notify_asio.hpp"

namespace td::api::agent {

namespace asio = boost::asio;

std::size_t AgentCredentialCache::DigestHash::operator()(const CredentialDigest& d) const noexcept {
  // The digest is already uniformly spread: its first bytes are a hash.
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

// The shard comes from the digest's first byte. The buckets of a shard's
// map are the hash modulo a prime, so sharing that byte does not crowd them.
AgentCredentialCache::Shard& AgentCredentialCache::shard_of(const CredentialDigest& digest) {
  // 256 is a multiple of 16, so the first byte spreads digests evenly: 0x5a is 90 and goes to
  // shard 10.
  return shards_[digest.front() % shard_count];
}

const AgentCredentialCache::Shard& AgentCredentialCache::shard_of(
    const CredentialDigest& digest) const {
  return shards_[digest.front() % shard_count];
}

std::optional<CredentialOwnerIds> AgentCredentialCache::lookup(const CredentialDigest& digest,
                                                               Clock::time_point now) const {
  const Shard& shard = shard_of(digest);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(digest);
  // An entry aged exactly 30 seconds is already too old. One stamped after `now` by another thread
  // has a negative age and counts as young. Old entries stay in the map for peek and last_known.
  if (it == shard.entries.end() || !it->second.verified || now - it->second.stored_at >= max_age)
    return std::nullopt;
  return it->second.ids;
}

std::optional<CredentialOwnerIds> AgentCredentialCache::peek(const CredentialDigest& digest) const {
  const Shard& shard = shard_of(digest);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(digest);
  if (it == shard.entries.end() || !it->second.verified) return std::nullopt;
  return it->second.ids;
}

std::optional<CredentialOwnerIds> AgentCredentialCache::last_known(
    const CredentialDigest& digest) const {
  const Shard& shard = shard_of(digest);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(digest);
  if (it == shard.entries.end()) return std::nullopt;
  return it->second.ids;
}

void AgentCredentialCache::insert(const CredentialDigest& digest, const CredentialOwnerIds& ids,
                                  Clock::time_point now) {
  // This must come before the lock below: clear() takes every shard's mutex in turn, this shard's
  // included, and std::mutex is not recursive.
  if (size_.load(std::memory_order_relaxed) > max_entries) clear();
  Shard& shard = shard_of(digest);
  std::lock_guard lock(shard.mutex);
  // `second` is true only for a new digest, so storing one again refreshes its stamp and verified
  // flag without counting it twice.
  if (shard.entries.insert_or_assign(digest, Entry{ids, now, true}).second)
    size_.fetch_add(1, std::memory_order_relaxed);
}

void AgentCredentialCache::erase(const CredentialDigest& digest) {
  Shard& shard = shard_of(digest);
  std::lock_guard lock(shard.mutex);
  // The map's erase returns 0 or 1, so an absent digest leaves the count alone.
  size_.fetch_sub(shard.entries.erase(digest), std::memory_order_relaxed);
}

std::size_t AgentCredentialCache::evict_owner(const core::Uuid& owner_id) {
  std::size_t evicted = 0;
  // Shards follow the digest, not the owner, so an owner's entries can be in any of them.
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    const std::size_t n = std::erase_if(
        shard.entries, [&](const auto& e) { return e.second.ids.owner_id == owner_id; });
    size_.fetch_sub(n, std::memory_order_relaxed);
    evicted += n;
  }
  return evicted;
}

void AgentCredentialCache::mark_all_unverified() {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (auto& [digest, entry] : shard.entries) entry.verified = false;
  }
}

void AgentCredentialCache::clear() {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    // Subtracted before the map is emptied, and not stored as zero, because other shards may still
    // hold or gain entries.
    size_.fetch_sub(shard.entries.size(), std::memory_order_relaxed);
    shard.entries.clear();
  }
}

std::size_t AgentCredentialCache::size() const { return size_.load(std::memory_order_relaxed); }

void apply_cache_payload(AgentCredentialCache& cache, std::string_view payload) {
  constexpr std::string_view credential = "credential:";
  if (payload == store::notify_everything_payload) {
    cache.mark_all_unverified();
  } else if (payload.starts_with(credential)) {
    // An id that does not parse evicts nothing.
    if (auto owner = core::Uuid::parse(payload.substr(credential.size())))
      cache.evict_owner(*owner);
  }
}

namespace {

asio::awaitable<void> run_agent_cache_listener(store::Subscription subscription,
                                               std::shared_ptr<AgentCredentialCache> cache) {
  for (;;) {
    auto received = co_await store::async_receive_for(subscription, std::chrono::hours(1));
    switch (received.status) {
      case store::RecvStatus::payload: apply_cache_payload(*cache, received.payload); break;
      // Which payloads were lost is unknown, so any entry could be out of date.
      case store::RecvStatus::lagged: cache->mark_all_unverified(); break;
      case store::RecvStatus::empty: break;
    }
  }
}

}  // namespace

void start_agent_cache_listener(const asio::any_io_executor& executor,
                                const store::NotificationHub& hub,
                                std::shared_ptr<AgentCredentialCache> cache) {
  // The subscription is made here, before the task first runs; the coroutine then owns it and a
  // share of the cache.
  asio::co_spawn(executor,
                 run_agent_cache_listener(store::subscribe_notifications(hub, CACHE_CHANNEL),
                                          std::move(cache)),
                 asio::detached);
}

}  // namespace td::api::agent
