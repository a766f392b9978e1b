/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP calls. Sealing draws a
 * random nonce, and both public forms end in one routine that writes the encrypted body with the
 * tag behind it. Opening splits that tag off, decrypts the body and accepts it once the final
 * cipher step has matched the tag. Sealing aborts the process on failure, while opening reports
 * bad input as one and the same decrypt error. A cipher context belongs to a single call; the
 * fetched cipher object is shared by them all.
 */
#include "td-secrets/aead.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace td::secrets {
namespace {

// Sealing has no error return, so stopping here keeps a caller from going on with an unfilled key,
// nonce or ciphertext.
[[noreturn]] void fatal(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

const EVP_CIPHER* aes_256_gcm() {
  // Fetched once: an implicit fetch on every call costs more than sealing a
  // small value.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // The static is initialised a single time, even with threads racing to it, so a failed fetch
  // would stay null for good. The object is never freed and the pointer stays valid until exit.
  if (cipher == nullptr) fatal("seal");
  return cipher;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A pointer that is never null, also for empty spans.
const unsigned char* ptr(std::span<const std::uint8_t> s) {
  // data() of an empty span may be null. The static outlives the call, and the pointer may be
  // passed on only with a length of zero.
  static const unsigned char empty = 0;
  return s.empty() ? &empty : s.data();
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fatal("rng");
}

KeyBytes random_key() {
  KeyBytes key;
  random_bytes(key.mutable_span());
  return key;
}

namespace detail {

Bytes seal_aead_with_nonce(const KeyBytes& key, std::span<const std::uint8_t, NONCE_SIZE> nonce,
                           std::span<const std::uint8_t> associated_data,
                           std::span<const std::uint8_t> plaintext) {
  // A 5-byte plaintext gives 21 bytes: the body at 0 to 4, the tag at 5 to 20.
  Bytes out(plaintext.size() + TAG_SIZE);
  seal_aead_with_nonce_into(key, nonce, associated_data, plaintext, out);
  return out;
}

// The nonce must not repeat under one key with different input: in GCM that exposes relations
// between the plaintexts and lets tags be forged.
void seal_aead_with_nonce_into(const KeyBytes& key, std::span<const std::uint8_t, NONCE_SIZE> nonce,
                               std::span<const std::uint8_t> associated_data,
                               std::span<const std::uint8_t> plaintext,
                               std::span<std::uint8_t> out) {
  // OpenSSL is not told how large the output is, so this check is what keeps the body and tag
  // writes inside it.
  if (out.size() != plaintext.size() + TAG_SIZE) fatal("seal");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fatal("seal");
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key.span().data(), nonce.data(), nullptr) != 1)
    fatal("seal");
  // A null output pointer marks the input as associated data: it is authenticated but not
  // encrypted. GCM needs it before the first plaintext byte.
  if (!associated_data.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, ptr(associated_data),
                                                    static_cast<int>(associated_data.size())) != 1)
    fatal("seal");
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1)
      fatal("seal");
    written = len;
  }
  // GCM pads nothing, so this step adds no bytes; it completes the tag, which can be read only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) fatal("seal");
  written += len;
  if (static_cast<std::size_t>(written) != plaintext.size()) fatal("seal");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE),
                          out.data() + written) != 1)
    fatal("seal");
}

}  // namespace detail

void seal_aead_into(const KeyBytes& key, std::span<const std::uint8_t> associated_data,
                    std::span<const std::uint8_t> plaintext,
                    std::span<std::uint8_t, NONCE_SIZE> nonce, std::span<std::uint8_t> out) {
  // The nonce goes straight to the caller's buffer and must be kept with the ciphertext, since
  // opening needs it.
  random_bytes(nonce);
  detail::seal_aead_with_nonce_into(key, nonce, associated_data, plaintext, out);
}

SealedBytes seal_aead(const KeyBytes& key, std::span<const std::uint8_t> associated_data,
                      std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, NONCE_SIZE> nonce;
  random_bytes(nonce);
  SealedBytes sealed;
  sealed.ciphertext = detail::seal_aead_with_nonce(key, nonce, associated_data, plaintext);
  sealed.nonce.assign(nonce.begin(), nonce.end());
  return sealed;
}

SecretsResult<SecretBytes> open_aead(const KeyBytes& key,
                                     std::span<const std::uint8_t> associated_data,
                                     std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> ciphertext) {
  // The cipher reads 12 nonce bytes whatever the span holds, and a ciphertext under 16 bytes would
  // make the subtraction below wrap. Exactly 16 bytes is valid: an empty plaintext whose tag is
  // still checked.
  if (nonce.size() != NONCE_SIZE || ciphertext.size() < TAG_SIZE)
    return secrets_fail(SecretsError::decrypt());
  const std::size_t body = ciphertext.size() - TAG_SIZE;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return secrets_fail(SecretsError::decrypt());
  // The plaintext lands in a buffer that is wiped when released, so a
  // failed tag check leaves nothing behind.
  SecretBytes out(body);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.span().data(), nonce.data(), nullptr) != 1)
    return secrets_fail(SecretsError::decrypt());
  if (!associated_data.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, ptr(associated_data),
                                                    static_cast<int>(associated_data.size())) != 1)
    return secrets_fail(SecretsError::decrypt());
  int written = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(body)) !=
        1)
      return secrets_fail(SecretsError::decrypt());
    written = len;
  }
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::array<std::uint8_t, TAG_SIZE> tag;
  std::copy(ciphertext.end() - TAG_SIZE, ciphertext.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE),
                          tag.data()) != 1)
    return secrets_fail(SecretsError::decrypt());
  std::uint8_t scratch[16];
  // Until this returns 1 the bytes in the buffer are unauthenticated and must not reach the
  // caller. With an empty body the scratch array supplies a valid pointer.
  if (EVP_DecryptFinal_ex(ctx.get(), body > 0 ? out.data() + written : scratch, &len) != 1) {
    secure_wipe(out.data(), out.size());
    return secrets_fail(SecretsError::decrypt());
  }
  return out;
}

SecretsResult<void> open_aead_part(const KeyBytes& key,
                                   std::span<const std::uint8_t> associated_data,
                                   std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> ciphertext, std::uint64_t first,
                                   std::span<std::uint8_t> out) {
  // Each refusal leaves through here, so the caller's buffer never keeps unverified plaintext or
  // its earlier content.
  auto fail = [&] {
    secure_wipe(out.data(), out.size());
    return secrets_fail(SecretsError::decrypt());
  };
  if (nonce.size() != NONCE_SIZE || ciphertext.size() < TAG_SIZE) return fail();
  const std::size_t body = ciphertext.size() - TAG_SIZE;
  // The order matters: the first test keeps body - first from wrapping. With a body of 10, first 8
  // and 3 bytes wanted, 3 > 2 refuses; first 10 with an empty part passes.
  if (first > body || out.size() > body - first) return fail();
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail();
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.span().data(), nonce.data(), nullptr) != 1)
    return fail();
  if (!associated_data.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, ptr(associated_data),
                                                    static_cast<int>(associated_data.size())) != 1)
    return fail();
  // The bytes outside the part, a piece at a time, into a buffer small
  // enough to stay in the cache (no larger than the largest piece, so a
  // small object wipes only what it used); wiped when released.
  constexpr std::size_t piece = 64 * 1024;
  SecretBytes scratch;
  // Decrypts ciphertext bytes [from, to), either into the caller's buffer or into scratch to be
  // dropped. The context's counter and running tag advance with each call, so ranges must follow
  // one another from 0 without gaps.
  auto decrypt = [&](std::size_t from, std::size_t to, std::uint8_t* into, bool keep) {
    while (from < to) {
      const std::size_t n = keep ? to - from : std::min(piece, to - from);
      // OpenSSL takes an int length, so a kept part goes in steps of at most 1 GiB.
      const int step = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
      if (!keep && scratch.size() < static_cast<std::size_t>(step))
        scratch.resize(static_cast<std::size_t>(step));
      std::uint8_t* target = keep ? into : scratch.data();
      if (EVP_DecryptUpdate(ctx.get(), target, &len, ciphertext.data() + from, step) != 1 ||
          len != step)
        return false;
      from += static_cast<std::size_t>(step);
      if (keep) into += step;
    }
    return true;
  };
  const std::size_t start = static_cast<std::size_t>(first);
  const std::size_t end = start + out.size();
  // The tag covers the whole ciphertext, so the bytes around the part are decrypted too. For a
  // body of 100, first 30 and 20 bytes wanted, the ranges are [0, 30), [30, 50) and [50, 100).
  if (!decrypt(0, start, nullptr, false) || !decrypt(start, end, out.data(), true) ||
      !decrypt(end, body, nullptr, false))
    return fail();
  std::array<std::uint8_t, TAG_SIZE> tag;
  std::copy(ciphertext.end() - TAG_SIZE, ciphertext.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE),
                          tag.data()) != 1)
    return fail();
  std::uint8_t rest[16];
  // The part already sits in the caller's buffer here, still unverified; a mismatch wipes it.
  if (EVP_DecryptFinal_ex(ctx.get(), rest, &len) != 1) return fail();
  return {};
}

}  // namespace td::secrets
