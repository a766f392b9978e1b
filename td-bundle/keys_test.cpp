/*
 * Exercises key parsing, key files and signature checks with key pairs from TestSigningKey, which
 * supplies the PEM text, the raw key, the id and the signatures to compare with. The refusal tests
 * are tables of input and exact message, so a changed wording or a changed order of checks shows
 * up as a failure.
 */
#include "td-bundle/keys.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/bundle_builder.hpp"

namespace td::bundle {
namespace {

using td::testing::TestSigningKey;

// Throws on a parse failure because GoogleTest's ASSERT macros cannot be used in a function that
// returns a value.
TrustedKey trusted(const TestSigningKey& key) {
  auto parsed = parse_public_key_pem(key.public_pem());
  if (!parsed) throw std::runtime_error(parsed.error().message());
  return *parsed;
}

TEST(PublicKeyPem, AcceptsCommentsCrLfAndBrokenLines) {
  TestSigningKey key;
  std::string pem = key.public_pem();
  auto parsed = parse_public_key_pem(pem);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(std::string(parsed->bytes.begin(), parsed->bytes.end()), key.raw_public());
  EXPECT_EQ(key_id(*parsed), key.key_id());

  // A leading comment, CR LF line ends, the base64 over three lines.
  std::string body = pem.substr(pem.find('\n') + 1);
  // Cuts off the end marker and leaves the base64 line alone, so it can be broken up anew below.
  body = body.substr(0, body.find('\n'));
  // The pieces cover characters 0 to 9, 10 to 29 and 30 to the end, so nothing is lost or doubled;
  // the extra space and tab must vanish in decoding.
  std::string odd = "# the bundle signing key\r\n-----BEGIN PUBLIC KEY-----\r\n" + body.substr(0, 10) +
                    "\r\n" + body.substr(10, 20) + "\r\n \t" + body.substr(30) +
                    "\r\n-----END PUBLIC KEY-----\r\ntrailing words\n";
  auto again = parse_public_key_pem(odd);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *parsed);
}

TEST(PublicKeyPem, Refusals) {
  // A P-256 SubjectPublicKeyInfo.
  const std::string p256 =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7\n"
      "Yfps5mliLmDyn7Z5A/4QCLi8maQa6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==\n"
      "-----END PUBLIC KEY-----\n";
  const std::string cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // The inputs stop at different steps: a missing begin marker, a missing end marker, undecodable
  // base64, or a decoded block of the wrong shape. The block of 16 base64 characters decodes to 12
  // bytes, short of the 44 required, so its length alone refuses it.
  const std::vector<Case> cases = {
      {p256, "key: not an Ed25519 public key"},
      {cert, "key: no -----BEGIN PUBLIC KEY----- block"},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n", "key: no -----END PUBLIC KEY----- line"},
      {"-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n",
       "key: not an Ed25519 public key"},
      {"-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
       "-----END PUBLIC KEY-----\n",
       "key: invalid base64 in the PUBLIC KEY block"},
  };
  for (const auto& c : cases) {
    auto r = parse_public_key_pem(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(PublicKeyFile, ReadsAFileAndNamesAMissingOne) {
  TestSigningKey key;
  // The key id in the name keeps runs with different keys out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("td-keys-" + key.key_id());
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(dir / "k.pem") << key.public_pem();
  auto loaded = load_public_key_file(dir / "k.pem");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(key_id(*loaded), key.key_id());
  auto missing = load_public_key_file(dir / "none.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, BundleError::Kind::Io);
  EXPECT_EQ(missing.error().message(), (dir / "none.pem").string() + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(VerifySignature, TriesEveryKeyAndGivesTheVerifyingKeysId) {
  TestSigningKey first;
  TestSigningKey second;
  std::vector<TrustedKey> keys = {trusted(first), trusted(second)};
  const std::string message = R"({"format":1})";
  // The id is a made-up one that should match neither key, so both are tried in list order: the
  // first fails and the second verifies.
  SignatureFile sig{"ed25519", "0123456789abcdef", td::testing::bundle_base64(second.sign(message))};
  auto id = verify_bundle_signature(keys, message, sig);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, second.key_id());
  sig.key_id = first.key_id();  // names the wrong key: still verifies with the second
  // A failure would turn into the empty string here, which can never equal a 16-digit id, so the
  // comparison still fails as it should.
  EXPECT_EQ(verify_bundle_signature(keys, message, sig).value_or(""), second.key_id());
  EXPECT_EQ(key_id(keys[0]).size(), 16u);
}

TEST(VerifySignature, Refusals) {
  TestSigningKey key;
  TestSigningKey other;
  std::vector<TrustedKey> keys = {trusted(key)};
  const std::string message = "manifest";
  // A 64-byte signature takes 88 base64 characters, the last two being padding; the table cuts
  // those off to get 86 characters, which strict decoding refuses.
  const std::string good = td::testing::bundle_base64(key.sign(message));
  struct Case {
    // Each case carries its own key list so that an empty list can be tried as well.
    std::vector<TrustedKey> keys;
    std::string message;
    SignatureFile sig;
    std::string error;
  };
  // The algorithm name is compared exactly, so a capital E is enough for a refusal. "AAAA" is
  // valid base64 for 3 bytes, so it passes decoding, fails the 64-byte length test for the key and
  // ends in the same message as a wrong signature. The added space shows that the message must
  // match to the byte.
  const std::vector<Case> cases = {
      {keys, message, {"Ed25519", "k", good}, "signature: unsupported signature algorithm \"Ed25519\""},
      {keys, message, {"ed25519", "k", "not base64!"}, "signature: signature is not base64"},
      {keys, message, {"ed25519", "k", good.substr(0, good.size() - 2)}, "signature: signature is not base64"},
      {keys, message + " ", {"ed25519", "k", good},
       "signature: no trusted key verifies the signature (signed by key k)"},
      {keys, message, {"ed25519", "k", td::testing::bundle_base64(other.sign(message))},
       "signature: no trusted key verifies the signature (signed by key k)"},
      {keys, message, {"ed25519", "k", "AAAA"},
       "signature: no trusted key verifies the signature (signed by key k)"},
      {{}, message, {"ed25519", "k", good},
       "signature: no trusted key verifies the signature (signed by key k)"},
  };
  for (const auto& c : cases) {
    auto r = verify_bundle_signature(c.keys, c.message, c.sig);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace td::bundle
