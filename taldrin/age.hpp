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

// An age file written as its plaintext arrives: start() gives the header,
// update() the sealed form of each chunk known not to be the last, finish()
// the last chunk. At most one chunk (64 KiB) of plaintext is held.
class AgeEncryptor {
 public:
  // Appends the header to `out`. Fails as age_encrypt does.
  static td::Result<AgeEncryptor, std::string> start(std::span<const AgeRecipient> recipients,
                                                     std::string& out);
  td::Result<void, std::string> update(std::string_view data, std::string& out);
  td::Result<void, std::string> finish(std::string& out);

  AgeEncryptor(AgeEncryptor&&) = default;
  AgeEncryptor& operator=(AgeEncryptor&&) = default;
  ~AgeEncryptor();

 private:
  AgeEncryptor() = default;
  td::Result<void, std::string> seal_chunk(std::string_view chunk, bool last, std::string& out);

  std::array<std::uint8_t, 32> payload_key_{};
  std::uint64_t chunks_ = 0;
  std::string pending_;
};

// The age file of `plaintext` for all `recipients` (at least one). Fails
// with the reason when the encryption cannot be set up (for instance a
// recipient key that gives no shared secret) or the cryptography library
// fails.
td::Result<std::string, std::string> age_encrypt(std::span<const AgeRecipient> recipients,
                                                 std::string_view plaintext);

}  // namespace td::taldrin
