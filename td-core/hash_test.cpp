#include "td-core/hash.hpp"

#include <gtest/gtest.h>

#include "td-core/encoding.hpp"

namespace td::core {
namespace {

TEST(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256("abc")), sha256_hex("abc"));
  const Bytes bytes = {'a', 'b', 'c'};
  EXPECT_EQ(sha256(bytes), sha256("abc"));
  EXPECT_EQ(sha256_hex(bytes), sha256_hex("abc"));
}

TEST(Sha256, IncrementalEqualsOneShotAndStartsOverAfterFinish) {
  const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 h;
  h.update(msg.substr(0, 5)).update(msg.substr(5, 20)).update(msg.substr(25));
  auto digest = h.finish();
  EXPECT_EQ(hex_encode(digest), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(h.finish(), sha256(""));
  h.update(msg);
  Sha256 moved = std::move(h);
  EXPECT_EQ(moved.finish(), digest);
}

}  // namespace
}  // namespace td::core
