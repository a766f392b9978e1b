/*
 * Computes SHA-256 digests and HMAC-SHA256 through OpenSSL, in one call or piece by piece. The
 * one-shot functions keep no state, while Sha256 carries an OpenSSL context from update() to
 * finish(). The text overloads only reinterpret characters as bytes and forward, so text and equal
 * bytes give the same digest. An OpenSSL failure aborts the process, so callers have no error to
 * check.
 */
#include "td-core/hash.hpp"

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "td-core/encoding.hpp"

namespace td::core {
namespace {

// The EVP calls only fail when memory runs out or the provider is missing;
// neither leaves a sensible digest to return.
void require(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

// Owns one OpenSSL context, which is ready for update() as soon as it is constructed. A null
// context aborts before the first call could use it.
struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  Ctx() {
    if (md == nullptr) std::abort();
    require(EVP_DigestInit_ex(md, EVP_sha256(), nullptr));
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
// Defaulted here and not in the header, because unique_ptr can delete Ctx only where its
// definition is visible.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  if (!ctx_) ctx_ = std::make_unique<Ctx>();  // used again after a move
  require(EVP_DigestUpdate(ctx_->md, data.data(), data.size()));
  return *this;
}

Sha256& Sha256::update(std::string_view data) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256::finish() {
  if (!ctx_) ctx_ = std::make_unique<Ctx>();
  Sha256Digest out{};
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(ctx_->md, out.data(), &len));
  // A finalised context takes no more data until it is initialised again. This step is what lets
  // the same hasher start a new message.
  require(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr));
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  require(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr));
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // A null key pointer means "no key" to OpenSSL, whatever the length.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_data = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr)
    std::abort();
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                     data);
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_encode(sha256(data)); }
std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

}  // namespace td::core
