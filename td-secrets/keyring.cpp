/*
 * Turns the keyring text into a map from id to key and answers lookups, fingerprints and printable
 * key lines from it. Parsing is the only way to fill a keyring, and it refuses a text without
 * keys, which the choice of the current key relies on. Fingerprints and exported lines go through
 * the same lookup, so an unknown id gives WrongKey in both. Buffers that held key material in
 * passing are wiped before they are released.
 */
#include "td-secrets/keyring.hpp"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/unicode.hpp"
#include "td-secrets/aead.hpp"
#include "td-secrets/decimal.hpp"

namespace td::secrets {
namespace {

// Both are stored in effect (every fingerprint in the database depends on
// them): never change them.
constexpr std::string_view FINGERPRINT_LABEL = "taldrin deployment key fingerprint, v0001";
constexpr std::string_view FINGERPRINT_NONCE = "td-key-print";
// These checks catch an accidental edit of the length at compile time; the nonce must also fill
// its array exactly when it is copied.
static_assert(FINGERPRINT_LABEL.size() == 41);
static_assert(FINGERPRINT_NONCE.size() == NONCE_SIZE);

std::unexpected<SecretsError> line_error(int line, std::string_view what) {
  return secrets_fail(SecretsError::other(fmt::format("keyring line {}: {}", line, what)));
}

// The base64 text is as secret as the key, so the plain string is wiped once the line has its
// copy.
SecretText key_line(std::int32_t id, const KeyBytes& key) {
  std::string b64 = td::core::base64_encode(key.span());
  SecretText line(fmt::format("{} ", id));
  line.append(b64);
  secure_wipe(b64);
  return line;
}

}  // namespace

SecretsResult<Keyring> parse_keyring(std::string_view text) {
  Keyring keyring;
  int number = 0;
  std::size_t start = 0;
  // The bound is inclusive so that a text ending in a line feed yields one last empty line, which
  // is skipped; without a line feed, start ends up at size + 1.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = td::core::trim_white_space(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    ++number;

    std::string_view id_text;
    std::string_view key_text = line;
    // A line without white space is a bare key and gets id 1.
    std::int32_t id = 1;
    for (std::size_t pos = 0; pos < line.size();) {
      // next_code_point moves pos past the character, so its start is kept to cut the id off
      // before it.
      const std::size_t at = pos;
      if (td::core::is_white_space(td::core::next_code_point(line, pos))) {
        id_text = line.substr(0, at);
        // Everything after the first white space is key text, so a third word on the line ends as
        // bad base64.
        key_text = td::core::trim_white_space(line.substr(at));
        auto parsed = parse_decimal_i32(id_text);
        if (!parsed) return line_error(number, "bad id");
        id = *parsed;
        break;
      }
    }

    auto decoded = td::core::base64_decode(key_text);
    if (!decoded) return line_error(number, "bad base64");
    if (decoded->size() != KEY_SIZE) {
      secure_wipe(decoded->data(), decoded->size());
      return line_error(number, "key must be 32 bytes");
    }
    KeyBytes key(std::span<const std::uint8_t, KEY_SIZE>(decoded->data(), KEY_SIZE));
    secure_wipe(decoded->data(), decoded->size());
    // A repeated id is no error: the last line wins.
    keyring.keys_.insert_or_assign(id, key);
  }
  if (keyring.keys_.empty()) return secrets_fail(SecretsError::other("empty keyring"));
  return keyring;
}

std::int32_t current_deployment_key_id(const Keyring& keyring) {
  // The map is ordered by id, so its last entry is the highest; an empty map would have none.
  return keyring.keys().rbegin()->first;
}

// The pointer leads into the keyring and must not outlive it.
SecretsResult<const KeyBytes*> deployment_key(const Keyring& keyring, std::int32_t id) {
  auto it = keyring.keys().find(id);
  if (it == keyring.keys().end()) return secrets_fail(SecretsError::wrong_key());
  return &it->second;
}

std::vector<std::int32_t> keyring_key_ids(const Keyring& keyring) {
  std::vector<std::int32_t> ids;
  ids.reserve(keyring.keys().size());
  for (const auto& [id, key] : keyring.keys()) ids.push_back(id);
  return ids;
}

SecretsResult<KeyFingerprint> fingerprint_deployment_key(const Keyring& keyring, std::int32_t id) {
  auto key = deployment_key(keyring, id);
  if (!key) return secrets_fail(std::move(key.error()));
  std::array<std::uint8_t, NONCE_SIZE> nonce;
  std::copy(FINGERPRINT_NONCE.begin(), FINGERPRINT_NONCE.end(), nonce.begin());
  const Bytes sealed = detail::seal_aead_with_nonce(**key, nonce, {}, as_bytes(FINGERPRINT_LABEL));
  return td::core::sha256(std::span<const std::uint8_t>(sealed));
}

SecretText generate_deployment_key(std::int32_t id) {
  const KeyBytes key = random_key();
  SecretText line = key_line(id, key);
  line.append("\n");
  return line;
}

SecretsResult<SecretText> format_keyring_line(const Keyring& keyring, std::int32_t id) {
  auto key = deployment_key(keyring, id);
  if (!key) return secrets_fail(std::move(key.error()));
  return key_line(id, **key);
}

}  // namespace td::secrets
