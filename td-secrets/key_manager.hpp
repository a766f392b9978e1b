#pragma once
// The process-wide key manager: the deployment keyring and the Vault
// transit client (either, both or neither; fixed once built) and the cache
// of unwrapped tenant data keys. Shared by reference count.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "td-core/uuid.hpp"
#include "td-secrets/error.hpp"
#include "td-secrets/keyring.hpp"
#include "td-secrets/secure_memory.hpp"
#include "td-secrets/transit.hpp"

namespace td::secrets {

using DataKey = std::shared_ptr<const KeyBytes>;

class KeyManager {
 public:
  KeyManager(std::optional<Keyring> keyring, std::shared_ptr<TransitClient> transit)
      : keyring_(std::move(keyring)), transit_(std::move(transit)) {}
  KeyManager(const KeyManager&) = delete;
  KeyManager& operator=(const KeyManager&) = delete;

  const Keyring* keyring() const { return keyring_ ? &*keyring_ : nullptr; }
  TransitClient* transit() const { return transit_.get(); }

  // The data-key cache: (tenant, key id) -> unwrapped key. No limit, no
  // expiry; entries go only with forget_tenant_data_keys.
  DataKey cached_data_key(const td::core::Uuid& tenant_id, std::int32_t key_id) const;
  void cache_data_key(const td::core::Uuid& tenant_id, std::int32_t key_id, DataKey key);
  void forget_tenant(const td::core::Uuid& tenant_id);

 private:
  const std::optional<Keyring> keyring_;
  const std::shared_ptr<TransitClient> transit_;
  mutable std::shared_mutex cache_mutex_;
  std::map<std::pair<td::core::Uuid, std::int32_t>, DataKey> cache_;
};

using KeyManagerHandle = std::shared_ptr<KeyManager>;

inline KeyManagerHandle make_key_manager(std::optional<Keyring> keyring,
                                         std::shared_ptr<TransitClient> transit) {
  return std::make_shared<KeyManager>(std::move(keyring), std::move(transit));
}

// The keyring, or WrongKey when the key manager has none.
SecretsResult<const Keyring*> require_key_provider(const KeyManager& keys);

}  // namespace td::secrets
