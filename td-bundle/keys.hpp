#pragma once
// Trusted Ed25519 signing keys of catalog bundles: reading a key from PEM
// text or a file, its short id, and verifying a bundle's signature file
// with an ordered list of keys.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-bundle/error.hpp"
#include "td-bundle/manifest.hpp"
#include "td-core/encoding.hpp"

namespace td::bundle {

// The raw 32-byte public key.
struct TrustedKey {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const TrustedKey&, const TrustedKey&) = default;
};

// The first 8 bytes of the SHA-256 of the raw key, as 16 lower-case
// hexadecimal digits.
std::string key_id(const TrustedKey& key);

// The decoded body of the first block with that label (white space
// removed, strict base64). Failures are `Key`.
BundleResult<core::Bytes> pem_decode(std::string_view text, std::string_view label);

// A "PUBLIC KEY" block holding an Ed25519 SubjectPublicKeyInfo.
BundleResult<TrustedKey> parse_public_key_pem(std::string_view text);

// The file read whole as UTF-8 text (`Io` otherwise), then parsed.
BundleResult<TrustedKey> load_public_key_file(const std::filesystem::path& path);

// Tries the keys whose id the file names first, then every other key, in
// list order; gives the id of the key that verified. Failures are
// `Signature`.
BundleResult<std::string> verify_bundle_signature(std::span<const TrustedKey> keys,
                                                  std::string_view message,
                                                  const SignatureFile& signature);

}  // namespace td::bundle
