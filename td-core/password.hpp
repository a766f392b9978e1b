#pragma once
// Password hashing with Argon2id (version 0x13), stored as PHC strings:
//   $argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>
// Every hash gets a fresh random 16-byte salt; verification reads the
// parameters back from the string, so stored hashes outlive a change of the
// defaults.

#include <cstdint>
#include <string>
#include <string_view>

#include "td-core/result.hpp"

namespace td::core {

struct Argon2Params {
  std::uint32_t memory_kib = 19456;
  std::uint32_t iterations = 2;
  std::uint32_t parallelism = 1;
};

inline constexpr std::size_t PASSWORD_SALT_BYTES = 16;
inline constexpr std::size_t PASSWORD_HASH_BYTES = 32;

// The PHC string of the password, or the hash library's message.
Result<std::string> hash_password(std::string_view password, const Argon2Params& params = {});

// True when the password matches; false when it does not. A string that is
// not an Argon2id PHC string fails with the hash library's message.
Result<bool> verify_password(std::string_view password, std::string_view phc);

}  // namespace td::core
