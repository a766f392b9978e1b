/*
 * Checks the hashing functions against published digests and against one another. Fixed
 * hexadecimal strings pin the actual algorithm, while comparisons between overloads show that
 * bytes, text, one-shot and piecewise input agree.
 */
#include "td-core/hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-core/encoding.hpp"

namespace td::core {
namespace {

TEST(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256("abc")), sha256_hex("abc"));
  // A byte vector selects the span overload and the literal selects the text one, so both ways in
  // are covered.
  const Bytes bytes = {'a', 'b', 'c'};
  EXPECT_EQ(sha256(bytes), sha256("abc"));
  EXPECT_EQ(sha256_hex(bytes), sha256_hex("abc"));
}

TEST(Sha256, IncrementalEqualsOneShotAndStartsOverAfterFinish) {
  const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 h;
  // The 56 characters go in as pieces of 5, 20 and 31, so the pieces have unequal lengths.
  h.update(msg.substr(0, 5)).update(msg.substr(5, 20)).update(msg.substr(25));
  auto digest = h.finish();
  EXPECT_EQ(hex_encode(digest), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Nothing was added since the last finish(), so the result must be the digest of empty input.
  EXPECT_EQ(h.finish(), sha256(""));
  h.update(msg);
  // The move happens with data pending: the new object must take over the half-finished digest,
  // not just an empty hasher.
  Sha256 moved = std::move(h);
  EXPECT_EQ(moved.finish(), digest);
}

// RFC 4231's test cases 1 to 4, 6 and 7 (case 5 truncates the output),
// plus the empty key and message.
TEST(HmacSha256, MatchesPublishedVectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string mac;
  };
  // The 131-byte keys exceed SHA-256's 64-byte block, so HMAC hashes them first. The last row
  // reaches the branch of hmac_sha256() that substitutes a non-null pointer for an empty key.
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14"
       "\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // The message text labels a failure, since the loop runs all rows through one assertion.
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac) << c.data;
  }
}

}  // namespace
}  // namespace td::core
