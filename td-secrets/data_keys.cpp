/*
 * Makes, wraps, stores, finds and caches the data keys of a tenant. Wrapping and unwrapping both
 * build their associated data from the tenant id and key id, so a row opens only under the
 * identity it was sealed with. A read tries the cache only when an id is given; otherwise it lists
 * the rows, picks one, unwraps it through the provider that row names and caches the result.
 * Creation picks its provider from the key manager's configuration instead, so one tenant can hold
 * rows of both kinds.
 */
#include "td-secrets/data_keys.hpp"

#include <algorithm>
#include <string>

#include "td-core/unicode.hpp"
#include "td-secrets/aead.hpp"

namespace td::secrets {
namespace {

constexpr std::string_view NO_DATA_KEY = "tenant has no data key";

// The length is checked first because a fixed-extent span requires exactly KEY_SIZE bytes.
// Plaintext that authenticated but has another length is reported as a decryption failure.
SecretsResult<KeyBytes> to_key(const SecretBytes& bytes) {
  if (bytes.size() != KEY_SIZE) return secrets_fail(SecretsError::decrypt());
  return KeyBytes(std::span<const std::uint8_t, KEY_SIZE>(bytes.data(), KEY_SIZE));
}

}  // namespace

std::array<std::uint8_t, 20> build_tenant_key_aad(const td::core::Uuid& tenant_id,
                                                  std::int32_t key_id) {
  std::array<std::uint8_t, 20> aad{};
  std::copy(tenant_id.bytes.begin(), tenant_id.bytes.end(), aad.begin());
  // Converting to unsigned first gives a negative id well-defined bytes: 258 becomes 00 00 01 02
  // and -1 becomes ff ff ff ff.
  const auto id = static_cast<std::uint32_t>(key_id);
  aad[16] = static_cast<std::uint8_t>(id >> 24);
  aad[17] = static_cast<std::uint8_t>(id >> 16);
  aad[18] = static_cast<std::uint8_t>(id >> 8);
  aad[19] = static_cast<std::uint8_t>(id);
  return aad;
}

SecretsResult<KeyBytes> unwrap_tenant_data_key(const KeyManager& keys,
                                               const td::core::Uuid& tenant_id,
                                               const td::store::TenantKey& row) {
  const auto aad = build_tenant_key_aad(tenant_id, row.id);
  // Every provider name other than the transit one takes the keyring path, unknown names included.
  if (row.provider != PROVIDER_VAULT_TRANSIT) {
    // Tested before the keyring is asked for, so a row without a kek_id is Decrypt even when no
    // keyring is configured.
    if (!row.kek_id) return secrets_fail(SecretsError::decrypt());
    auto keyring = require_key_provider(keys);
    if (!keyring) return secrets_fail(std::move(keyring.error()));
    auto kek = deployment_key(**keyring, *row.kek_id);
    if (!kek) return secrets_fail(std::move(kek.error()));
    auto plain = open_aead(**kek, aad, row.nonce, row.wrapped_key);
    if (!plain) return secrets_fail(std::move(plain.error()));
    return to_key(*plain);
  }
  if (keys.transit() == nullptr) return secrets_fail(SecretsError::wrong_key());
  // Transit ciphertext is text kept in a byte column. It is viewed in place and checked as UTF-8
  // before it goes to the client.
  const std::string_view text(reinterpret_cast<const char*>(row.wrapped_key.data()),
                              row.wrapped_key.size());
  if (!td::core::is_valid_utf8(text)) return secrets_fail(SecretsError::decrypt());
  auto plain = vault_transit_decrypt(*keys.transit(), text, aad);
  if (!plain) return secrets_fail(std::move(plain.error()));
  return to_key(*plain);
}

SecretsResult<std::pair<std::int32_t, DataKey>> get_tenant_data_key(
    td::store::Tx& tx, KeyManager& keys, const td::core::Uuid& tenant_id,
    std::optional<std::int32_t> key_id) {
  // A hit returns without touching the transaction, so a key whose row has since been retired or
  // deleted is still served until the tenant is forgotten.
  if (key_id)
    if (DataKey hit = keys.cached_data_key(tenant_id, *key_id)) return std::pair(*key_id, hit);

  auto rows = td::store::list_tenant_keys(tx, tenant_id);
  if (!rows) return db_fail(std::move(rows.error()));
  // Points into rows, which must therefore stay alive and unchanged until the end of the function.
  const td::store::TenantKey* chosen = nullptr;
  for (const auto& row : *rows) {
    // With ids 1, 2 and 3 where 1 and 3 are retired, asking for 3 picks 3, while asking without an
    // id picks 2.
    if (key_id) {
      if (row.id == *key_id) chosen = &row;
    } else if (!row.retired_at && (chosen == nullptr || row.id > chosen->id)) {
      chosen = &row;
    }
  }
  if (chosen == nullptr) return secrets_fail(SecretsError::other(std::string(NO_DATA_KEY)));

  auto key = unwrap_tenant_data_key(keys, tenant_id, *chosen);
  if (!key) return secrets_fail(std::move(key.error()));
  auto shared = std::make_shared<const KeyBytes>(*key);
  keys.cache_data_key(tenant_id, chosen->id, shared);
  return std::pair(chosen->id, std::move(shared));
}

SecretsResult<std::int32_t> create_tenant_data_key(td::store::Tx& tx, KeyManager& keys,
                                                   const td::core::Uuid& tenant_id) {
  // Two creators choosing the same number would overwrite each other's
  // wrapped key (the row write is an upsert): serialise them per tenant.
  if (auto locked = td::store::lock_tx_key(tx, "tenant_key/" + tenant_id.to_string()); !locked)
    return db_fail(std::move(locked.error()));
  // Must come after the lock: listed before it, two creators could see the same highest id and
  // both choose the next one.
  auto rows = td::store::list_tenant_keys(tx, tenant_id);
  if (!rows) return db_fail(std::move(rows.error()));
  std::int32_t new_id = 1;
  // Retired rows count too, so their numbers are not taken again. A tenant without rows starts at
  // 1.
  for (const auto& row : *rows) new_id = std::max(new_id, row.id + 1);

  const KeyBytes key = random_key();
  const auto aad = build_tenant_key_aad(tenant_id, new_id);
  std::string_view provider;
  std::optional<std::int32_t> kek_id;
  td::store::Bytes nonce;
  td::store::Bytes wrapped;
  // On the transit path kek_id and nonce stay empty; a keyring row needs both to be unwrapped.
  if (keys.transit() != nullptr) {
    auto ciphertext = vault_transit_encrypt(*keys.transit(), key.span(), aad);
    if (!ciphertext) return secrets_fail(std::move(ciphertext.error()));
    provider = PROVIDER_VAULT_TRANSIT;
    wrapped.assign(ciphertext->begin(), ciphertext->end());
  } else {
    auto keyring = require_key_provider(keys);
    if (!keyring) return secrets_fail(std::move(keyring.error()));
    const std::int32_t current = current_deployment_key_id(**keyring);
    auto sealed = seal_aead(**deployment_key(**keyring, current), aad, key.span());
    provider = PROVIDER_KEYRING;
    kek_id = current;
    nonce = std::move(sealed.nonce);
    wrapped = std::move(sealed.ciphertext);
  }
  if (auto r =
          td::store::upsert_tenant_key(tx, tenant_id, new_id, provider, kek_id, nonce, wrapped);
      !r)
    return db_fail(std::move(r.error()));
  // Reached only once the row is written, so a failed write leaves no cached key behind.
  keys.cache_data_key(tenant_id, new_id, std::make_shared<const KeyBytes>(key));
  return new_id;
}

void forget_tenant_data_keys(KeyManager& keys, const td::core::Uuid& tenant_id) {
  keys.forget_tenant(tenant_id);
}

}  // namespace td::secrets
