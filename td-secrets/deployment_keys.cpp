/*
 * Ties the configured key providers to what the database holds, in two operations on the caller's
 * transaction. Registration first proves that transit round-trips and that each registered
 * fingerprint matches the keyring, and only then inserts new fingerprints. Rotation unwraps each
 * data key with whatever provider its row names and wraps it again under the current one, keeping
 * tenant id, key id and key bytes. Deployment keys are retired last, once no row depends on them.
 * An error can leave earlier writes in the transaction, so the caller must roll back.
 */
#include "td-secrets/deployment_keys.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "td-core/unicode.hpp"
#include "td-secrets/aead.hpp"
#include "td-secrets/data_keys.hpp"
#include "td-store/secrets.hpp"

namespace td::secrets {
namespace {

// Fixed for good: any value works, but every replica must use the same.
constexpr std::string_view PROBE_TEXT = "taldrin key provider probe v01";
constexpr std::string_view PROBE_AAD = "probe";
// Pins the lengths at compile time, so an edit that changes either one fails the build.
static_assert(PROBE_TEXT.size() == 30);
static_assert(PROBE_AAD.size() == 5);

// Encrypts the fixed text, decrypts the answer and compares. Transit errors pass through
// unchanged; a service that answers with other bytes is reported as a wrong key.
SecretsResult<void> probe_transit(TransitClient& transit) {
  auto ciphertext = vault_transit_encrypt(transit, as_bytes(PROBE_TEXT), as_bytes(PROBE_AAD));
  if (!ciphertext) return secrets_fail(std::move(ciphertext.error()));
  auto plain = vault_transit_decrypt(transit, *ciphertext, as_bytes(PROBE_AAD));
  if (!plain) return secrets_fail(std::move(plain.error()));
  // The size test must come first: std::equal walks plain's range and would read past PROBE_TEXT
  // if plain were longer.
  const bool same = plain->size() == PROBE_TEXT.size() &&
                    std::equal(plain->begin(), plain->end(), PROBE_TEXT.begin());
  if (!same) return secrets_fail(SecretsError::wrong_key());
  return {};
}

std::string_view text_of(const td::store::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

SecretsResult<void> register_deployment_keyring(td::store::Tx& tx, const KeyManager& keys) {
  if (TransitClient* transit = keys.transit()) {
    if (auto probed = probe_transit(*transit); !probed) return probed;
    // Transit alone has no fingerprints to compare, so the registered deployment keys are not
    // consulted. One keyring-wrapped data key is enough to refuse, since nothing configured could
    // unwrap it.
    if (keys.keyring() == nullptr) {
      auto rows = td::store::list_all_tenant_keys(tx);
      if (!rows) return db_fail(std::move(rows.error()));
      for (const auto& row : *rows)
        if (row.provider == PROVIDER_KEYRING) return secrets_fail(SecretsError::wrong_key());
      return {};
    }
  }

  auto registered = td::store::list_secret_keys(tx);
  if (!registered) return db_fail(std::move(registered.error()));
  std::set<std::int32_t> known;
  for (const auto& row : *registered) {
    auto keyring = require_key_provider(keys);
    if (!keyring) return secrets_fail(std::move(keyring.error()));
    auto fingerprint = fingerprint_deployment_key(**keyring, row.id);
    if (!fingerprint) return secrets_fail(std::move(fingerprint.error()));
    // The four-iterator form also compares lengths, so a stored fingerprint of another size is a
    // mismatch and not an overrun.
    if (!std::equal(fingerprint->begin(), fingerprint->end(), row.fingerprint.begin(),
                    row.fingerprint.end()))
      return secrets_fail(SecretsError::wrong_key());
    known.insert(row.id);
  }

  // Inserting starts only after every registered row has matched, so a keyring that fails the
  // check adds nothing. With no rows registered, this is also where a missing keyring is noticed.
  auto keyring = require_key_provider(keys);
  if (!keyring) return secrets_fail(std::move(keyring.error()));
  for (std::int32_t id : keyring_key_ids(**keyring)) {
    if (known.contains(id)) continue;
    auto fingerprint = fingerprint_deployment_key(**keyring, id);
    if (!fingerprint) return secrets_fail(std::move(fingerprint.error()));
    const td::store::Bytes stored(fingerprint->begin(), fingerprint->end());
    if (auto r = td::store::insert_secret_key(tx, id, stored); !r)
      return db_fail(std::move(r.error()));
  }
  return {};
}

SecretsResult<std::int64_t> rotate_deployment_key(td::store::Tx& tx, const KeyManager& keys) {
  auto rows = td::store::list_all_tenant_keys(tx);
  if (!rows) return db_fail(std::move(rows.error()));
  std::int64_t rewrapped = 0;

  if (TransitClient* transit = keys.transit()) {
    auto latest = vault_transit_latest_version(*transit);
    if (!latest) return secrets_fail(std::move(latest.error()));
    for (const auto& row : *rows) {
      const std::string_view wrapped = text_of(row.wrapped_key);
      // A row is skipped only when transit already wraps it at the newest version. Text that is
      // not UTF-8 is kept from the version parser and goes on to the unwrap, which rejects it and
      // ends the rotation.
      if (row.provider == PROVIDER_VAULT_TRANSIT && td::core::is_valid_utf8(wrapped) &&
          vault_transit_key_version(wrapped) == *latest)
        continue;
      // A row without a tenant id gets a default Uuid, and the same value is used to unwrap, wrap
      // and write it.
      const td::core::Uuid tenant_id = row.tenant_id.value_or(td::core::Uuid{});
      auto key = unwrap_tenant_data_key(keys, tenant_id, row);
      if (!key) return secrets_fail(std::move(key.error()));
      // The associated data is rebuilt from the same tenant and key id, as later unwrapping
      // expects; the data key itself does not change.
      auto ciphertext =
          vault_transit_encrypt(*transit, key->span(), build_tenant_key_aad(tenant_id, row.id));
      if (!ciphertext) return secrets_fail(std::move(ciphertext.error()));
      const td::store::Bytes stored(ciphertext->begin(), ciphertext->end());
      if (auto r = td::store::upsert_tenant_key(tx, tenant_id, row.id, PROVIDER_VAULT_TRANSIT,
                                                std::nullopt, {}, stored);
          !r)
        return db_fail(std::move(r.error()));
      ++rewrapped;
    }
    // Correct only after the loop: by now every row is wrapped by transit, so no deployment key is
    // in use, the current one included.
    if (auto r = td::store::retire_all_secret_keys(tx); !r) return db_fail(std::move(r.error()));
    return rewrapped;
  }

  auto keyring = require_key_provider(keys);
  if (!keyring) return secrets_fail(std::move(keyring.error()));
  const std::int32_t current = current_deployment_key_id(**keyring);
  const KeyBytes& kek = **deployment_key(**keyring, current);
  for (const auto& row : *rows) {
    // With current key 2, rows under key 1 are re-wrapped and rows under 2 are left alone. A
    // transit row also gets past this test, and its unwrap then fails with WrongKey because this
    // branch has no transit client.
    if (row.provider == PROVIDER_KEYRING && row.kek_id == current) continue;
    const td::core::Uuid tenant_id = row.tenant_id.value_or(td::core::Uuid{});
    auto key = unwrap_tenant_data_key(keys, tenant_id, row);
    if (!key) return secrets_fail(std::move(key.error()));
    auto sealed = seal_aead(kek, build_tenant_key_aad(tenant_id, row.id), key->span());
    if (auto r = td::store::upsert_tenant_key(tx, tenant_id, row.id, PROVIDER_KEYRING, current,
                                              sealed.nonce, sealed.ciphertext);
        !r)
      return db_fail(std::move(r.error()));
    ++rewrapped;
  }
  // Only ids present in the keyring are retired here, and the current one stays active.
  for (std::int32_t id : keyring_key_ids(**keyring))
    if (id != current)
      if (auto r = td::store::retire_secret_key(tx, id); !r) return db_fail(std::move(r.error()));
  return rewrapped;
}

}  // namespace td::secrets
