/*
 * Tests sealing and opening against each other under random keys, not against fixed vectors. Round
 * trips fix the sizes and content, and then single bits of a sealed value are flipped to show that
 * each input is authenticated. Partial opening is compared with the matching slice of the
 * plaintext, and its buffer must be zero after a refusal. A last test covers moving, copying and
 * wiping SecretText.
 */
#include "td-secrets/aead.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace td::secrets {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Aead, SealOpenRoundTrip) {
  const KeyBytes key = random_key();
  const Bytes aad = bytes_of("tenant/owner");
  // The empty text seals to the 16 tag bytes alone, which takes the branches that skip the body.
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
  // Key, text and associated data are equal, so only the nonce can make the results differ. Two
  // random 12-byte nonces collide with negligible chance.
  auto a = seal_aead(key, {}, as_bytes("same"));
  auto b = seal_aead(key, {}, as_bytes("same"));
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
}

TEST(Aead, AnyChangedByteIsRefused) {
  const KeyBytes key = random_key();
  const Bytes aad = bytes_of("associated");
  const auto sealed = seal_aead(key, aad, as_bytes("secret!"));
  // Kind and text are both compared, so a refusal must look the same whichever input was wrong.
  auto refused = [&](const KeyBytes& k, const Bytes& a, const Bytes& n, const Bytes& c) {
    auto r = open_aead(k, a, n, c);
    return !r && r.error().kind == SecretsError::Kind::Decrypt &&
           r.error().text() == "decryption failed";
  };
  // "secret!" seals to 23 bytes: 0 to 6 are the body, 7 to 22 the tag.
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
  // Dropping the associated data altogether must fail just as changing it does.
  EXPECT_TRUE(refused(key, {}, sealed.nonce, sealed.ciphertext));
  // Truncated: shorter than the tag, and a nonce of the wrong length.
  EXPECT_TRUE(refused(key, aad, sealed.nonce,
                      Bytes(sealed.ciphertext.begin(), sealed.ciphertext.begin() + 15)));
  EXPECT_TRUE(
      refused(key, aad, Bytes(sealed.nonce.begin(), sealed.nonce.end() - 1), sealed.ciphertext));
  // 13 bytes whose first 12 are right: the length must match exactly, not merely suffice.
  Bytes longer_nonce = sealed.nonce;
  longer_nonce.push_back(0);
  EXPECT_TRUE(refused(key, aad, longer_nonce, sealed.ciphertext));
}

// Parts of an object larger than the pieces the rest of it is decrypted
// in, at its ends, across a piece's edge and whole; each is the plaintext's
// bytes, and any change to the sealed bytes outside the part still refuses
// it and leaves the part's buffer wiped.
TEST(Aead, PartsOpenToTheirBytesAndCheckTheWhole) {
  const KeyBytes key = random_key();
  const Bytes aad = bytes_of("tenant/evidence/0");
  // 204807 bytes make three full 64 KiB pieces and a rest of 8199.
  std::string text(200 * 1024 + 7, '\0');
  // Neighbouring bytes differ by 16 or 17 modulo 256, so a part read one byte off does not match.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>((i * 131) >> 3);
  const auto sealed = seal_aead(key, aad, as_bytes(text));
  struct Part {
    std::size_t first;
    std::size_t count;
  };
  const std::size_t n = text.size();
  // The part at 65533 covers bytes 65533 to 65542, on both sides of the first piece's edge. The
  // one at n is empty, so the whole body passes through scratch and only the tag decides.
  for (const auto& [first, count] : std::vector<Part>{{0, 0},
                                                      {0, 1},
                                                      {0, n},
                                                      {n - 1, 1},
                                                      {n, 0},
                                                      {64 * 1024 - 3, 10},
                                                      {100 * 1024, n - 100 * 1024},
                                                      {5, 3 * 64 * 1024}}) {
    SCOPED_TRACE(::testing::Message() << first << "+" << count);
    Bytes out(count, 0xee);
    auto opened = open_aead_part(key, aad, sealed.nonce, sealed.ciphertext, first, out);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(std::string(out.begin(), out.end()), text.substr(first, count));

    // The first, middle and last body bytes, then the last tag byte at 204822. For a small part
    // most of these lie outside it, yet each must refuse it.
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1, n + TAG_SIZE - 1}) {
      Bytes tampered = sealed.ciphertext;
      tampered[at] ^= 0x01;
      // The nonzero filler lets the zeros expected below prove that the buffer was wiped.
      Bytes wiped(count, 0xee);
      auto refused = open_aead_part(key, aad, sealed.nonce, tampered, first, wiped);
      ASSERT_FALSE(refused) << at;
      EXPECT_EQ(refused.error().kind, SecretsError::Kind::Decrypt);
      EXPECT_EQ(wiped, Bytes(count, 0)) << at;
    }
  }
  // A part past the end, and the refusals of a whole open.
  for (const auto& [first, count] : std::vector<Part>{{n, 1}, {n - 2, 3}, {n + 1, 0}}) {
    Bytes out(count, 0xee);
    EXPECT_FALSE(open_aead_part(key, aad, sealed.nonce, sealed.ciphertext, first, out));
    EXPECT_EQ(out, Bytes(count, 0));
  }
  // The three calls below share this buffer. The wrong key fails only at the tag check, after
  // bytes were written, so the final comparison shows that they were wiped.
  Bytes out(4, 0xee);
  EXPECT_FALSE(open_aead_part(random_key(), aad, sealed.nonce, sealed.ciphertext, 0, out));
  EXPECT_FALSE(open_aead_part(key, {}, sealed.nonce, sealed.ciphertext, 0, out));
  EXPECT_FALSE(open_aead_part(key, aad, Bytes(sealed.nonce.begin(), sealed.nonce.end() - 1),
                              sealed.ciphertext, 0, out));
  // 15 bytes cannot hold a tag, so this is refused by length, with an empty span to wipe.
  EXPECT_FALSE(open_aead_part(key, aad, sealed.nonce, Bytes(15, 0), 0, std::span<std::uint8_t>()));
  EXPECT_EQ(out, Bytes(4, 0));
}

TEST(SecretText, WipesOnMoveAndKeepsValue) {
  SecretText a("short");
  SecretText b(std::move(a));
  EXPECT_EQ(b.view(), "short");
  // Reading the moved-from object is deliberate: the move must leave no text behind in it.
  EXPECT_TRUE(a.empty());
  SecretText c;
  c = b;
  EXPECT_EQ(c.view(), "short");
  c.wipe();
  EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace td::secrets
