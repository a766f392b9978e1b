#pragma once
// AES-256-GCM sealing and opening, and the random generator for keys and
// nonces.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "td-secrets/error.hpp"
#include "td-secrets/secure_memory.hpp"

namespace td::secrets {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t TAG_SIZE = 16;

struct SealedBytes {
  Bytes nonce;       // 12 bytes
  Bytes ciphertext;  // the encrypted plaintext followed by the 16-byte tag
};

// Seals under a fresh random nonce. A failure of the random generator or of
// the cipher ends the process.
SealedBytes seal_aead(const KeyBytes& key, std::span<const std::uint8_t> associated_data,
                      std::span<const std::uint8_t> plaintext);

// Decrypt for a wrong key, wrong associated data, tampered or truncated
// ciphertext, or a nonce that is not 12 bytes.
SecretsResult<SecretBytes> open_aead(const KeyBytes& key,
                                     std::span<const std::uint8_t> associated_data,
                                     std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> ciphertext);

// open_aead keeping only the plaintext bytes [first, first + out.size()),
// written straight into `out`: the others pass through a small buffer that
// is wiped, so no copy of the whole plaintext is made. The whole ciphertext
// is still checked; on any failure (as open_aead's, or a part past the
// plaintext's end) `out` is wiped.
SecretsResult<void> open_aead_part(const KeyBytes& key,
                                   std::span<const std::uint8_t> associated_data,
                                   std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> ciphertext, std::uint64_t first,
                                   std::span<std::uint8_t> out);

// Fills `out` from the system random generator (fatal on failure).
void random_bytes(std::span<std::uint8_t> out);
KeyBytes random_key();

// seal_aead into the caller's buffers: a fresh random nonce into `nonce`,
// the ciphertext and tag into `out` (exactly the plaintext's size plus the
// tag), so that an envelope is written without a copy.
void seal_aead_into(const KeyBytes& key, std::span<const std::uint8_t> associated_data,
                    std::span<const std::uint8_t> plaintext,
                    std::span<std::uint8_t, NONCE_SIZE> nonce, std::span<std::uint8_t> out);

namespace detail {
// Sealing with a given nonce, for the fixed-nonce key fingerprint only.
Bytes seal_aead_with_nonce(const KeyBytes& key, std::span<const std::uint8_t, NONCE_SIZE> nonce,
                           std::span<const std::uint8_t> associated_data,
                           std::span<const std::uint8_t> plaintext);
// The same into `out`, which holds exactly the plaintext's size plus the
// tag.
void seal_aead_with_nonce_into(const KeyBytes& key, std::span<const std::uint8_t, NONCE_SIZE> nonce,
                               std::span<const std::uint8_t> associated_data,
                               std::span<const std::uint8_t> plaintext,
                               std::span<std::uint8_t> out);
}  // namespace detail

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace td::secrets
