/*
 * Turns a password into a salted Argon2id string and checks a password against such a string.
 * Library return codes become a Result, in which a wrong password is an ordinary false and an
 * unusable string or parameter set is an error.
 */
#include "td-core/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

namespace td::core {

Result<std::string> hash_password(std::string_view password, const Argon2Params& params) {
  std::array<std::uint8_t, PASSWORD_SALT_BYTES> salt{};
  // RAND_bytes reports success as exactly 1; its failure codes include -1, so a truth test would
  // not do.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    return fail("the random source failed");
  // The length includes the terminating null and depends on the digits of the parameters, so both
  // calls need the same values.
  std::vector<char> encoded(argon2_encodedlen(params.iterations, params.memory_kib,
                                              params.parallelism, salt.size(), PASSWORD_HASH_BYTES,
                                              Argon2_id));
  const int rc = argon2id_hash_encoded(params.iterations, params.memory_kib, params.parallelism,
                                       password.data(), password.size(), salt.data(), salt.size(),
                                       PASSWORD_HASH_BYTES, encoded.data(), encoded.size());
  OPENSSL_cleanse(salt.data(), salt.size());
  if (rc != ARGON2_OK) return fail(argon2_error_message(rc));
  return std::string(encoded.data());
}

Result<bool> verify_password(std::string_view password, std::string_view phc) {
  const std::string encoded(phc);  // the library wants a terminated string
  const int rc = argon2id_verify(encoded.c_str(), password.data(), password.size());
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  return fail(argon2_error_message(rc));
}

}  // namespace td::core
