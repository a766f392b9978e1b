#include "td-secrets/aead.hpp"

#include <gtest/gtest.h>

namespace td::secrets {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Aead, SealOpenRoundTrip) {
  const KeyBytes key = random_key();
  const Bytes aad = bytes_of("tenant/owner");
  for (std::string_view text : {"", "x", "a longer secret value with some bytes in it"}) {
    auto sealed = seal_aead(key, aad, as_bytes(text));
    EXPECT_EQ(sealed.nonce.size(), NONCE_SIZE);
    EXPECT_EQ(sealed.ciphertext.size(), text.size() + TAG_SIZE);
    auto opened = open_aead(key, aad, sealed.nonce, sealed.ciphertext);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
  }
}

TEST(Aead, EverySealHasAFreshNonce) {
  const KeyBytes key = random_key();
  auto a = seal_aead(key, {}, as_bytes("same"));
  auto b = seal_aead(key, {}, as_bytes("same"));
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
}

TEST(Aead, AnyChangedByteIsRefused) {
  const KeyBytes key = random_key();
  const Bytes aad = bytes_of("associated");
  const auto sealed = seal_aead(key, aad, as_bytes("secret!"));
  auto refused = [&](const KeyBytes& k, const Bytes& a, const Bytes& n, const Bytes& c) {
    auto r = open_aead(k, a, n, c);
    return !r && r.error().kind == SecretsError::Kind::Decrypt &&
           r.error().text() == "decryption failed";
  };
  for (std::size_t i = 0; i < sealed.ciphertext.size(); ++i) {  // body and tag
    Bytes c = sealed.ciphertext;
    c[i] ^= 0x01;
    EXPECT_TRUE(refused(key, aad, sealed.nonce, c)) << "ciphertext byte " << i;
  }
  for (std::size_t i = 0; i < sealed.nonce.size(); ++i) {
    Bytes n = sealed.nonce;
    n[i] ^= 0x80;
    EXPECT_TRUE(refused(key, aad, n, sealed.ciphertext)) << "nonce byte " << i;
  }
  for (std::size_t i = 0; i < aad.size(); ++i) {
    Bytes a = aad;
    a[i] ^= 0x01;
    EXPECT_TRUE(refused(key, a, sealed.nonce, sealed.ciphertext)) << "aad byte " << i;
  }
  EXPECT_TRUE(refused(random_key(), aad, sealed.nonce, sealed.ciphertext));
  EXPECT_TRUE(refused(key, {}, sealed.nonce, sealed.ciphertext));
  // Truncated: shorter than the tag, and a nonce of the wrong length.
  EXPECT_TRUE(refused(key, aad, sealed.nonce,
                      Bytes(sealed.ciphertext.begin(), sealed.ciphertext.begin() + 15)));
  EXPECT_TRUE(
      refused(key, aad, Bytes(sealed.nonce.begin(), sealed.nonce.end() - 1), sealed.ciphertext));
  Bytes longer_nonce = sealed.nonce;
  longer_nonce.push_back(0);
  EXPECT_TRUE(refused(key, aad, longer_nonce, sealed.ciphertext));
}

TEST(SecretText, WipesOnMoveAndKeepsValue) {
  SecretText a("short");
  SecretText b(std::move(a));
  EXPECT_EQ(b.view(), "short");
  EXPECT_TRUE(a.empty());
  SecretText c;
  c = b;
  EXPECT_EQ(c.view(), "short");
  c.wipe();
  EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace td::secrets
