/*
 * Turns PEM text into a raw Ed25519 key and checks a bundle's signature against a list of such
 * keys with OpenSSL. Key text passes through pem_decode, which cuts out the block, drops white
 * space and decodes the base64, and then through a check of length and prefix that leaves the 32
 * key bytes. For a signature, the id named in the signature file only decides which keys are tried
 * first; the result rests on the cryptographic check. No state is kept between calls, and failures
 * come back as BundleError values.
 */
#include "td-bundle/keys.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "td-core/file_read.hpp"
#include "td-core/hash.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

namespace td::bundle {

namespace {

// These 12 bytes must stand before the raw key: 12 + 32 gives the 44 bytes that
// parse_public_key_pem requires.
constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix = {
    0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

// Length of the Unicode white-space character at `text[i]`, 0 when there
// is none.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  // Reads past the end give 0, so a sequence cut off at the end of the text matches none of the
  // exact byte tests below.
  auto byte = [&](std::size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  // The test byte(2) <= 0x8A also lets through ASCII bytes and the 0 from past the end, so the
  // return checks the lower bound: E2 80 89 gives 3, E2 80 41 gives 0.
  if (c == 0xE2 && byte(1) == 0x80 &&
      (byte(2) <= 0x8A || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF))
    return byte(2) >= 0x80 ? 3 : 0;                                 // U+2000-200A, 2028, 2029, 202F
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// A white-space character is skipped with all its bytes, so no stray continuation byte reaches the
// base64 decoder; everything else is copied byte by byte.
std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = white_space_at(text, i)) {
      i += n;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// A wrong length, a failure inside OpenSSL and a signature that does not match all give false, so
// the caller simply moves on to its next key.
bool ed25519_verify(const TrustedKey& key, std::string_view message,
                    std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL takes the whole
  // message in one EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // OpenSSL can return a negative value on error, which would convert to true; only exactly 1
  // means verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

std::string key_id(const TrustedKey& key) {
  auto digest = core::sha256(std::span<const std::uint8_t>(key.bytes));
  return core::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

BundleResult<core::Bytes> pem_decode(std::string_view text, std::string_view label) {
  const std::string begin = fmt::format("-----BEGIN {}-----", label);
  const std::string end = fmt::format("-----END {}-----", label);
  // The marker may stand anywhere, so comments before the block are ignored, and of several blocks
  // with this label the first is used.
  std::size_t at = text.find(begin);
  if (at == std::string_view::npos)
    return std::unexpected(BundleError::key(fmt::format("no {} block", begin)));
  std::size_t body = at + begin.size();
  // The search starts behind the begin marker, so an end marker earlier in the text cannot close
  // the block.
  std::size_t stop = text.find(end, body);
  if (stop == std::string_view::npos)
    return std::unexpected(BundleError::key(fmt::format("no {} line", end)));
  auto decoded = core::base64_decode(without_white_space(text.substr(body, stop - body)));
  if (!decoded)
    return std::unexpected(BundleError::key(fmt::format("invalid base64 in the {} block", label)));
  return std::move(*decoded);
}

BundleResult<TrustedKey> parse_public_key_pem(std::string_view text) {
  auto der = pem_decode(text, "PUBLIC KEY");
  if (!der) return std::unexpected(std::move(der.error()));
  // The length test must come first: it keeps std::equal from reading past a short buffer, and it
  // makes the copy below fill exactly the 32 key bytes.
  if (der->size() != 44 || !std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(),
                                       der->begin()))
    return std::unexpected(BundleError::key("not an Ed25519 public key"));
  TrustedKey key;
  std::copy(der->begin() + 12, der->end(), key.bytes.begin());
  return key;
}

BundleResult<TrustedKey> load_public_key_file(const std::filesystem::path& path) {
  auto read = core::read_whole_file(path);
  if (!read) return std::unexpected(BundleError::io(path, read.error().message()));
  const std::string text = std::move(*read);
  // Checked before parsing so that a binary file is reported as an Io error with its path, not as
  // a missing PEM block.
  if (!core::is_valid_utf8(text))
    return std::unexpected(BundleError::io(path, "stream did not contain valid UTF-8"));
  return parse_public_key_pem(text);
}

BundleResult<std::string> verify_bundle_signature(std::span<const TrustedKey> keys,
                                                  std::string_view message,
                                                  const SignatureFile& signature) {
  if (signature.algorithm != "ed25519")
    return std::unexpected(BundleError::signature(fmt::format(
        "unsupported signature algorithm {}", core::debug_quote(signature.algorithm))));
  auto decoded = core::base64_decode(signature.signature);
  if (!decoded) return std::unexpected(BundleError::signature("signature is not base64"));
  // Two passes put matching ids first and keep list order within each group: keys A, B, C with the
  // id of B are tried as B, A, C. The pointers refer into the caller's span.
  std::vector<const TrustedKey*> order;
  for (const auto& key : keys)
    if (key_id(key) == signature.key_id) order.push_back(&key);
  for (const auto& key : keys)
    if (key_id(key) != signature.key_id) order.push_back(&key);
  for (const auto* key : order) {
    // The returned id is computed from the key that verified, not copied from the signature file,
    // whose id may name another key.
    if (ed25519_verify(*key, message, *decoded)) return key_id(*key);
  }
  return std::unexpected(BundleError::signature(fmt::format(
      "no trusted key verifies the signature (signed by key {})", signature.key_id)));
}

}  // namespace td::bundle
