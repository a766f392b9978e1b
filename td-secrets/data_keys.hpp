#pragma once
// Tenant data keys: 32 random bytes per key, numbered per tenant, stored
// only wrapped (by a deployment key or by Vault transit) and kept
// unwrapped in the key manager's cache. The newest key that is not retired
// is the tenant's current key.
//
// Everything runs on the caller's transaction, scoped to the tenant (or to
// the platform); nothing here commits or rolls back.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "td-secrets/error.hpp"
#include "td-secrets/key_manager.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/secrets.hpp"

namespace td::secrets {

inline constexpr std::string_view PROVIDER_KEYRING = "keyring";
inline constexpr std::string_view PROVIDER_VAULT_TRANSIT = "vault-transit";

// The tenant id's 16 bytes, then the key id as unsigned 32-bit big-endian:
// a wrapped key unwraps only for its own tenant and number.
std::array<std::uint8_t, 20> build_tenant_key_aad(const td::core::Uuid& tenant_id,
                                                  std::int32_t key_id);

// WrongKey when the provider the row needs is missing; Decrypt when the
// wrapped key does not authenticate; transit errors unchanged.
SecretsResult<KeyBytes> unwrap_tenant_data_key(const KeyManager& keys,
                                               const td::core::Uuid& tenant_id,
                                               const td::store::TenantKey& row);

// The key with that id (retired or not; from the cache when there), or the
// current key when no id is given (always read from the database). Other
// "tenant has no data key" when there is no such row.
SecretsResult<std::pair<std::int32_t, DataKey>> get_tenant_data_key(
    td::store::Tx& tx, KeyManager& keys, const td::core::Uuid& tenant_id,
    std::optional<std::int32_t> key_id = std::nullopt);

// Creates the tenant's next key (highest id so far plus 1), wrapped by Vault
// transit when configured, else by the current deployment key, and caches
// it. Concurrent creators for one tenant wait for each other (transaction
// lock). When the caller's transaction rolls back, call
// forget_tenant_data_keys: the key is cached already.
SecretsResult<std::int32_t> create_tenant_data_key(td::store::Tx& tx, KeyManager& keys,
                                                   const td::core::Uuid& tenant_id);

// Drops every cached key of the tenant.
void forget_tenant_data_keys(KeyManager& keys, const td::core::Uuid& tenant_id);

}  // namespace td::secrets
