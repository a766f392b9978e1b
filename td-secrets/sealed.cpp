/*
 * Encrypts tenant values and objects under the tenant's data key and opens them again. Values live
 * as database rows that hold key id, nonce and ciphertext in columns; objects become one
 * self-contained byte string with the same parts in front. Both are bound to tenant and owner
 * through the additional authenticated data, so opening needs exactly the pair used for sealing.
 * Each sealed item names its data key, which lets items under older keys stay readable. Resealing
 * moves a tenant's values, but not its objects, to a new key.
 */
#include "td-secrets/sealed.hpp"

#include "td-secrets/data_keys.hpp"
#include "td-store/secrets.hpp"

namespace td::secrets {
namespace {

// Writes the highest byte first, whatever the byte order of the machine, because the envelope is a
// stored format.
void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The reverse of put_u32, back to a signed id: FF FF FF FE gives -2. The caller must make sure
// that 4 bytes are there.
std::int32_t get_u32(std::span<const std::uint8_t> at) {
  const std::uint32_t v = (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) |
                          (std::uint32_t(at[2]) << 8) | std::uint32_t(at[3]);
  return static_cast<std::int32_t>(v);
}

bool has_magic(std::span<const std::uint8_t> envelope) {
  // The length is checked first, as the comparison would otherwise read past the end of a short
  // envelope.
  return envelope.size() >= 4 &&
         std::equal(SEALED_OBJECT_MAGIC.begin(), SEALED_OBJECT_MAGIC.end(), envelope.begin());
}

}  // namespace

// Gives 16 bytes of tenant id, one zero byte and the owner, so the owner "abc" makes 20 bytes.
// Data copied to another tenant or owner fails authentication. The layout is part of everything
// already sealed: a change here would make it all unreadable.
Bytes build_sealed_value_aad(const td::core::Uuid& tenant_id, std::string_view owner) {
  Bytes aad;
  aad.reserve(17 + owner.size());
  aad.assign(tenant_id.bytes.begin(), tenant_id.bytes.end());
  aad.push_back(0);
  aad.insert(aad.end(), owner.begin(), owner.end());
  return aad;
}

SecretsResult<td::core::Uuid> seal_tenant_value(td::store::Tx& tx, KeyManager& keys,
                                                const td::core::Uuid& tenant_id,
                                                std::string_view owner,
                                                std::span<const std::uint8_t> plaintext) {
  // Without a key id the call picks the tenant's key for new data and returns its id along with
  // it; that id has to be stored next to the ciphertext.
  auto key = get_tenant_data_key(tx, keys, tenant_id);
  if (!key) return secrets_fail(std::move(key.error()));
  auto sealed = seal_aead(*key->second, build_sealed_value_aad(tenant_id, owner), plaintext);
  auto id = td::store::upsert_sealed_value(tx, tenant_id, td::core::Uuid::v7(), owner, key->first,
                                           sealed.nonce, sealed.ciphertext);
  if (!id) return db_fail(std::move(id.error()));
  // Hand out the id the store answered, not the fresh one passed in.
  return *id;
}

SecretsResult<SecretBytes> open_tenant_value(td::store::Tx& tx, KeyManager& keys,
                                             const td::core::Uuid& tenant_id,
                                             const td::core::Uuid& value_id,
                                             std::string_view owner) {
  auto row = td::store::find_sealed_value(tx, tenant_id, value_id);
  if (!row) return db_fail(std::move(row.error()));
  // A missing row and a row of another owner give the same error as a failed decryption, so the
  // caller cannot tell them apart.
  if (!*row || (*row)->owner != owner) return secrets_fail(SecretsError::decrypt());
  // Uses the key id of the row, which need not be the key that new values get.
  auto key = get_tenant_data_key(tx, keys, tenant_id, (*row)->key_id);
  if (!key) return secrets_fail(std::move(key.error()));
  return open_aead(*key->second, build_sealed_value_aad(tenant_id, owner), (*row)->nonce,
                   (*row)->ciphertext);
}

SecretsResult<Bytes> seal_tenant_object(td::store::Tx& tx, KeyManager& keys,
                                        const td::core::Uuid& tenant_id, std::string_view owner,
                                        std::span<const std::uint8_t> object) {
  auto key = get_tenant_data_key(tx, keys, tenant_id);
  if (!key) return secrets_fail(std::move(key.error()));
  return seal_object_envelope(key->first, *key->second, tenant_id, owner, object);
}

Bytes seal_object_envelope(std::int32_t key_id, const KeyBytes& key,
                           const td::core::Uuid& tenant_id, std::string_view owner,
                           std::span<const std::uint8_t> object) {
  // Sealed in place, behind the magic, the key id and the nonce.
  Bytes envelope;
  // Layout: magic (4), key id (4), nonce, ciphertext as long as the object, tag. With the 12-byte
  // nonce, a 100-byte object takes 120 bytes plus the tag. Reserving the whole size up front
  // avoids a second allocation in the resize below.
  envelope.reserve(8 + NONCE_SIZE + object.size() + TAG_SIZE);
  envelope.assign(SEALED_OBJECT_MAGIC.begin(), SEALED_OBJECT_MAGIC.end());
  put_u32(envelope, static_cast<std::uint32_t>(key_id));
  const std::size_t head = envelope.size();
  envelope.resize(head + NONCE_SIZE + object.size() + TAG_SIZE);
  // Take the span only after the resize, since growing a vector can move its bytes.
  const std::span<std::uint8_t> rest = std::span<std::uint8_t>(envelope).subspan(head);
  seal_aead_into(key, build_sealed_value_aad(tenant_id, owner), object,
                 rest.first<NONCE_SIZE>(), rest.subspan(NONCE_SIZE));
  return envelope;
}

SecretsResult<SecretBytes> open_tenant_object(td::store::Tx& tx, KeyManager& keys,
                                              const td::core::Uuid& tenant_id,
                                              std::string_view owner,
                                              std::span<const std::uint8_t> envelope) {
  // This length makes the subspans below valid. The key id is read before anything is
  // authenticated; a changed id leads to another key or to none, and the open fails.
  if (envelope.size() < 8 + NONCE_SIZE || !has_magic(envelope))
    return secrets_fail(SecretsError::decrypt());
  auto key = get_tenant_data_key(tx, keys, tenant_id, get_u32(envelope.subspan(4, 4)));
  if (!key) return secrets_fail(std::move(key.error()));
  return open_aead(*key->second, build_sealed_value_aad(tenant_id, owner),
                   envelope.subspan(8, NONCE_SIZE), envelope.subspan(8 + NONCE_SIZE));
}

// Decrypts a piece of the object straight into the caller's buffer. The transaction comes from a
// callback, so that reads with a cached key need no database at all. Each failure before the
// decryption wipes the buffer, so a caller who misses the error does not take its old content for
// plaintext.
SecretsResult<void> open_tenant_object_part(const TxSource& tx, KeyManager& keys,
                                            const td::core::Uuid& tenant_id,
                                            std::string_view owner,
                                            std::span<const std::uint8_t> envelope,
                                            std::uint64_t first, std::span<std::uint8_t> out) {
  if (envelope.size() < 8 + NONCE_SIZE || !has_magic(envelope)) {
    secure_wipe(out.data(), out.size());
    return secrets_fail(SecretsError::decrypt());
  }
  const std::int32_t key_id = get_u32(envelope.subspan(4, 4));
  // What get_tenant_data_key answers first, without its transaction.
  DataKey key = keys.cached_data_key(tenant_id, key_id);
  if (!key) {
    auto in = tx();
    if (!in) {
      secure_wipe(out.data(), out.size());
      return db_fail(std::move(in.error()));
    }
    // The first star unwraps the result, the second follows the pointer to the transaction.
    auto got = get_tenant_data_key(**in, keys, tenant_id, key_id);
    if (!got) {
      secure_wipe(out.data(), out.size());
      return secrets_fail(std::move(got.error()));
    }
    key = std::move(got->second);
  }
  return open_aead_part(*key, build_sealed_value_aad(tenant_id, owner),
                        envelope.subspan(8, NONCE_SIZE), envelope.subspan(8 + NONCE_SIZE), first,
                        out);
}

SecretsResult<void> open_tenant_object_part(td::store::Tx& tx, KeyManager& keys,
                                            const td::core::Uuid& tenant_id,
                                            std::string_view owner,
                                            std::span<const std::uint8_t> envelope,
                                            std::uint64_t first, std::span<std::uint8_t> out) {
  // Wraps a transaction that is already open as a source that cannot fail; the pointer is used
  // only during this call.
  return open_tenant_object_part(
      [&]() -> td::store::StoreResult<td::store::Tx*> { return &tx; }, keys, tenant_id, owner,
      envelope, first, out);
}

// Reads length and magic only and authenticates nothing, so the size is what the envelope claims
// until it has been opened. An envelope of exactly the overhead gives 0, an empty object.
std::optional<std::size_t> sealed_object_size(std::span<const std::uint8_t> envelope) {
  if (envelope.size() < SEALED_OBJECT_OVERHEAD || !has_magic(envelope)) return std::nullopt;
  return envelope.size() - SEALED_OBJECT_OVERHEAD;
}

std::optional<std::int32_t> sealed_object_key_id(std::span<const std::uint8_t> envelope) {
  // The first 8 bytes are enough here, so the start of an envelope will do.
  if (envelope.size() < 8 || !has_magic(envelope)) return std::nullopt;
  return get_u32(envelope.subspan(4, 4));
}

// Creates a new data key and rewrites each of the tenant's values under it, returning the new
// key's id. An error stops the loop with earlier rows already rewritten in the transaction, so the
// caller must not commit it then. Object envelopes are left alone and go on naming their old keys,
// which are therefore still needed.
SecretsResult<std::int32_t> reseal_tenant_values(td::store::Tx& tx, KeyManager& keys,
                                                 const td::core::Uuid& tenant_id) {
  auto new_id = create_tenant_data_key(tx, keys, tenant_id);
  if (!new_id) return secrets_fail(std::move(new_id.error()));
  auto new_key = get_tenant_data_key(tx, keys, tenant_id, *new_id);
  if (!new_key) return secrets_fail(std::move(new_key.error()));
  auto rows = td::store::list_sealed_values(tx, tenant_id);
  if (!rows) return db_fail(std::move(rows.error()));
  for (const auto& row : *rows) {
    // Looked up for each row, because the rows may be sealed under different older keys.
    auto old_key = get_tenant_data_key(tx, keys, tenant_id, row.key_id);
    if (!old_key) return secrets_fail(std::move(old_key.error()));
    // Tenant and owner stay the same, so one set of additional data serves both the opening and
    // the new sealing.
    const Bytes aad = build_sealed_value_aad(tenant_id, row.owner);
    auto plain = open_aead(*old_key->second, aad, row.nonce, row.ciphertext);
    if (!plain) return secrets_fail(std::move(plain.error()));
    auto sealed = seal_aead(*new_key->second, aad, *plain);
    auto stored = td::store::upsert_sealed_value(tx, tenant_id, td::core::Uuid::v7(), row.owner,
                                                 *new_id, sealed.nonce, sealed.ciphertext);
    if (!stored) return db_fail(std::move(stored.error()));
  }
  return *new_id;
}

}  // namespace td::secrets
