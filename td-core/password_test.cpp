/*
 * Checks the shape of the hash string, the round trip through verify_password and the failure
 * messages. The expected messages are the Argon2 library's own wording, passed through unchanged.
 */
#include "td-core/password.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace td::core {
namespace {

// Base64 carries 6 bits a character: 128 salt bits need 22 characters and 256 hash bits need 43.
TEST(Password, HashIsAnArgon2idPhcStringWithTheDefaultCost) {
  auto phc = hash_password("correct horse battery");
  ASSERT_TRUE(phc) << phc.error().message;
  // 16 salt bytes and 32 hash bytes in unpadded base64.
  EXPECT_TRUE(std::regex_match(
      *phc,
      std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *phc;
  EXPECT_EQ(verify_password("correct horse battery", *phc), Result<bool>(true));
  EXPECT_EQ(verify_password("correct horse batter", *phc), Result<bool>(false));
  EXPECT_EQ(verify_password("", *phc), Result<bool>(false));
}

// With equal passwords and parameters, just the salt can make the strings differ.
TEST(Password, EveryHashGetsItsOwnSalt) {
  auto a = hash_password("same password");
  auto b = hash_password("same password");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(verify_password("same password", *b), Result<bool>(true));
}

// The cost differs from the defaults and verify_password is not told it, so success shows that it
// came from the string.
TEST(Password, VerifiesWithTheParametersOfTheStoredString) {
  auto cheap = hash_password("pässwörd ☃", {.memory_kib = 64, .iterations = 1, .parallelism = 1});
  ASSERT_TRUE(cheap) << cheap.error().message;
  EXPECT_TRUE(cheap->starts_with("$argon2id$v=19$m=64,t=1,p=1$")) << *cheap;
  EXPECT_EQ(verify_password("pässwörd ☃", *cheap), Result<bool>(true));
}

TEST(Password, RefusesWhatIsNotAHashOrCannotBeComputed) {
  auto r = verify_password("x", "not a hash");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Decoding failed");
  // An argon2i string is not accepted as argon2id.
  r = verify_password("x",
                      "$argon2i$v=19$m=64,t=1,p=1$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG");
  EXPECT_FALSE(r);

  // One KiB is below the library's minimum memory.
  auto h = hash_password("x", {.memory_kib = 1, .iterations = 1, .parallelism = 1});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "Memory cost is too small");
}

}  // namespace
}  // namespace td::core
