#pragma once
// The deployment keyring: the text every replica receives with one key per
// line ("<id> <base64 of 32 bytes>"), the key fingerprints the database
// stores, and the lines of new and exported keys.

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "td-secrets/error.hpp"
#include "td-secrets/secure_memory.hpp"

namespace td::secrets {

// Never empty; ordered by id; the highest id is the current key.
class Keyring {
 public:
  const std::map<std::int32_t, KeyBytes>& keys() const { return keys_; }

 private:
  friend SecretsResult<Keyring> parse_keyring(std::string_view text);
  std::map<std::int32_t, KeyBytes> keys_;
};

using KeyFingerprint = std::array<std::uint8_t, 32>;

// Reads the keyring text. Failures (Other): "keyring line {n}: bad id",
// "keyring line {n}: bad base64", "keyring line {n}: key must be 32 bytes"
// (n counts the lines that are neither blank nor comments), "empty keyring".
SecretsResult<Keyring> parse_keyring(std::string_view text);

std::int32_t current_deployment_key_id(const Keyring& keyring);
// WrongKey when the id is not in the keyring.
SecretsResult<const KeyBytes*> deployment_key(const Keyring& keyring, std::int32_t id);
// Ascending.
std::vector<std::int32_t> keyring_key_ids(const Keyring& keyring);

// SHA-256 of a fixed label sealed under the key with a fixed nonce; equal
// keys have equal fingerprints. WrongKey when the id is not in the keyring.
SecretsResult<KeyFingerprint> fingerprint_deployment_key(const Keyring& keyring, std::int32_t id);

// "{id} {base64 of 32 fresh random bytes}\n".
SecretText generate_deployment_key(std::int32_t id);

// "{id} {base64 of the key}", no line feed; WrongKey for an unknown id.
SecretsResult<SecretText> format_keyring_line(const Keyring& keyring, std::int32_t id);

}  // namespace td::secrets
