#pragma once
// Sealed values (rows of sealed_value, found by id and owner) and sealed
// objects (self-describing envelopes kept by the caller, e.g. in blob
// storage), both under the tenant's data keys with the tenant and an owner
// text as associated data; and the re-sealing of a tenant's values under a
// new data key.
//
// Envelope: "TDO1", data key id (u32 big-endian), 12-byte nonce, then the
// encrypted object and its 16-byte tag.
//
// Every failure to open (missing row, other owner, wrong key, tampered or
// malformed bytes) is Decrypt, never saying which.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "td-secrets/aead.hpp"
#include "td-secrets/error.hpp"
#include "td-secrets/key_manager.hpp"
#include "td-store/pg/db.hpp"

namespace td::secrets {

inline constexpr std::string_view SEALED_OBJECT_MAGIC = "TDO1";
inline constexpr std::size_t SEALED_OBJECT_OVERHEAD = 4 + 4 + NONCE_SIZE + TAG_SIZE;  // 36

// The tenant id's 16 bytes, a zero byte, the owner text.
Bytes build_sealed_value_aad(const td::core::Uuid& tenant_id, std::string_view owner);

// Seals under the current data key and stores the value for its owner
// (replacing the owner's earlier value in place); returns the row's id.
SecretsResult<td::core::Uuid> seal_tenant_value(td::store::Tx& tx, KeyManager& keys,
                                                const td::core::Uuid& tenant_id,
                                                std::string_view owner,
                                                std::span<const std::uint8_t> plaintext);

SecretsResult<SecretBytes> open_tenant_value(td::store::Tx& tx, KeyManager& keys,
                                             const td::core::Uuid& tenant_id,
                                             const td::core::Uuid& value_id,
                                             std::string_view owner);

SecretsResult<Bytes> seal_tenant_object(td::store::Tx& tx, KeyManager& keys,
                                        const td::core::Uuid& tenant_id, std::string_view owner,
                                        std::span<const std::uint8_t> object);

// The envelope of `object` sealed under that data key, with the tenant and
// owner as associated data: what seal_tenant_object writes once it has the
// tenant's current key.
Bytes seal_object_envelope(std::int32_t key_id, const KeyBytes& key,
                           const td::core::Uuid& tenant_id, std::string_view owner,
                           std::span<const std::uint8_t> object);

SecretsResult<SecretBytes> open_tenant_object(td::store::Tx& tx, KeyManager& keys,
                                              const td::core::Uuid& tenant_id,
                                              std::string_view owner,
                                              std::span<const std::uint8_t> envelope);

// open_tenant_object keeping only the object's bytes [first, first +
// out.size()), written into `out` (see open_aead_part): the whole object is
// checked, and `out` is wiped on any failure.
SecretsResult<void> open_tenant_object_part(td::store::Tx& tx, KeyManager& keys,
                                            const td::core::Uuid& tenant_id,
                                            std::string_view owner,
                                            std::span<const std::uint8_t> envelope,
                                            std::uint64_t first, std::span<std::uint8_t> out);
// The same where the transaction is needed only when the key manager does
// not hold the data key: `tx` is called for it then, and only then.
using TxSource = std::function<td::store::StoreResult<td::store::Tx*>()>;
SecretsResult<void> open_tenant_object_part(const TxSource& tx, KeyManager& keys,
                                            const td::core::Uuid& tenant_id,
                                            std::string_view owner,
                                            std::span<const std::uint8_t> envelope,
                                            std::uint64_t first, std::span<std::uint8_t> out);

// The size of the object an envelope holds, when it is long enough to hold
// one and names its kind; whether it opens is not known until it is opened.
std::optional<std::size_t> sealed_object_size(std::span<const std::uint8_t> envelope);

// The data key id an envelope names, from its first 8 bytes.
std::optional<std::int32_t> sealed_object_key_id(std::span<const std::uint8_t> envelope);

// Creates the tenant's next data key and re-seals every sealed value of the
// tenant under it (ids and owners stay); returns the new key's id. Older
// keys are left as they are. Stops at the first failure.
SecretsResult<std::int32_t> reseal_tenant_values(td::store::Tx& tx, KeyManager& keys,
                                                 const td::core::Uuid& tenant_id);

}  // namespace td::secrets
