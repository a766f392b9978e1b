#pragma once
// File encryption in the age format (version 1) to X25519 recipients, as
// the backups use it: the binary form (no armour), one stanza per
// recipient, the payload in 64 KiB ChaCha20-Poly1305 chunks.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "td-core/result.hpp"

namespace td::taldrin {

struct AgeRecipient {
  std::array<std::uint8_t, 32> public_key{};
  friend bool operator==(const AgeRecipient&, const AgeRecipient&) = default;
};

// Reads an X25519 recipient ("age1..."): a Bech32 text with the
// human-readable part "age" holding 32 bytes. Failures:
//   "invalid Bech32 encoding"   not Bech32 (characters, case, checksum)
//   "incorrect HRP"             another human-readable part
//   "incorrect pubkey length"   not 32 bytes
td::Result<AgeRecipient, std::string> parse_age_recipient(std::string_view text);

// The age file of `plaintext` for all `recipients` (at least one). Fails
// with the reason when the encryption cannot be set up (for instance a
// recipient key that gives no shared secret) or the cryptography library
// fails.
td::Result<std::string, std::string> age_encrypt(std::span<const AgeRecipient> recipients,
                                                 std::string_view plaintext);

// Bech32 (BIP 173 checksum, no length limit) of `data` under `hrp`, in
// lower case; what age-keygen prints for a public key.
std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data);

}  // namespace td::taldrin
