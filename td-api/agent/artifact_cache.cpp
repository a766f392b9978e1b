/*
 * Keeps shared, constant artifacts in a map keyed by tenant and content hash, with a running total
 * of their content bytes beside it. Lookups, insertions and clearing take the same mutex, so map
 * and total change together. Callers get a shared pointer, so an artifact in use outlives its
 * removal from the map.
 */
#include "td-api/agent/artifact_cache.hpp"

#include <algorithm>
#include <cstring>

namespace td::api::agent {

std::size_t ArtifactCache::KeyHash::operator()(const Key& key) const noexcept {
  // The artifact hash is already uniformly spread: its first bytes are a
  // digest; the tenant's random tail sets tenants apart.
  std::size_t h = 0;
  std::memcpy(&h, key.tenant.bytes.data() + 8, sizeof h);
  std::size_t prefix = 0;
  // A hash shorter than the prefix is copied as far as it goes; the other bytes stay zero.
  std::memcpy(&prefix, key.hash.data(), std::min(sizeof prefix, key.hash.size()));
  return h ^ prefix;
}

std::shared_ptr<const CachedArtifact> ArtifactCache::find(const core::Uuid& tenant,
                                                          const core::Bytes& hash) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Key{tenant, hash});
  return it == entries_.end() ? nullptr : it->second;
}

void ArtifactCache::insert(const core::Uuid& tenant, const core::Bytes& hash,
                           std::shared_ptr<const CachedArtifact> artifact) {
  if (!artifact) return;
  const std::size_t size = artifact->content.size();
  std::lock_guard lock(mutex_);
  // This check comes before the key is looked up, so inserting a known key into a full map empties
  // it too. An artifact larger than max_bytes is still stored, alone.
  if (entries_.size() >= max_entries || bytes_ + size > max_bytes) {
    entries_.clear();
    bytes_ = 0;
  }
  // A known key keeps its first artifact, and its bytes must not be counted twice.
  auto [it, inserted] = entries_.try_emplace(Key{tenant, hash}, std::move(artifact));
  if (inserted) bytes_ += size;
}

void ArtifactCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  bytes_ = 0;
}

std::size_t ArtifactCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace td::api::agent
