/*
 * Keeps unwrapped tenant data keys in a map behind a shared mutex: lookups share the lock, changes
 * hold it alone. Keys are handed out as shared pointers, so one in use survives its removal from
 * the cache.
 */
#include "td-secrets/key_manager.hpp"

#include <mutex>

namespace td::secrets {

// Null means not cached.
DataKey KeyManager::cached_data_key(const td::core::Uuid& tenant_id, std::int32_t key_id) const {
  std::shared_lock lock(cache_mutex_);
  auto it = cache_.find({tenant_id, key_id});
  return it == cache_.end() ? nullptr : it->second;
}

void KeyManager::cache_data_key(const td::core::Uuid& tenant_id, std::int32_t key_id, DataKey key) {
  DataKey replaced;  // released after the lock
  {
    std::unique_lock lock(cache_mutex_);
    auto& slot = cache_[{tenant_id, key_id}];
    replaced = std::move(slot);
    slot = std::move(key);
  }
}

void KeyManager::forget_tenant(const td::core::Uuid& tenant_id) {
  std::vector<DataKey> removed;
  {
    std::unique_lock lock(cache_mutex_);
    // Entries sort by tenant, then key id, so the lowest possible id finds the tenant's first
    // entry.
    auto it = cache_.lower_bound({tenant_id, INT32_MIN});
    while (it != cache_.end() && it->first.first == tenant_id) {
      removed.push_back(std::move(it->second));
      it = cache_.erase(it);
    }
  }
}

SecretsResult<const Keyring*> require_key_provider(const KeyManager& keys) {
  if (keys.keyring() == nullptr) return secrets_fail(SecretsError::wrong_key());
  return keys.keyring();
}

}  // namespace td::secrets
