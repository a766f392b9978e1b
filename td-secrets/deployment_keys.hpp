#pragma once
// Keeping the key providers and the database consistent: the start-up check
// that the configured keys unwrap what the database holds (registering
// deployment keys it has not seen), and the rotation that re-wraps every
// tenant data key under the current provider key.

#include <cstdint>

#include "td-secrets/error.hpp"
#include "td-secrets/key_manager.hpp"
#include "td-store/pg/db.hpp"

namespace td::secrets {

// Probes Vault transit when configured; checks every registered deployment
// key (retired ones too) against the keyring's fingerprints; registers the
// keyring's new keys. WrongKey when a key is missing or does not match, or
// when only transit is configured and a data key is still keyring-wrapped.
// Changes nothing before its checks pass; safe to run on several replicas
// at once.
SecretsResult<void> register_deployment_keyring(td::store::Tx& tx, const KeyManager& keys);

// Re-wraps every tenant data key of every tenant (the transaction needs the
// platform scope) under Vault transit's newest key version when transit is
// configured, else under the current deployment key, and retires the
// deployment keys that no longer wrap anything. Returns how many rows were
// re-wrapped; the data keys themselves and the sealed values stay.
SecretsResult<std::int64_t> rotate_deployment_key(td::store::Tx& tx, const KeyManager& keys);

}  // namespace td::secrets
