#pragma once
// Public keys of JSON Web Keys and the check of a JWS signature with them:
// RS256 with RSA keys and ES256 with P-256 keys.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>
#include <boost/json/object.hpp>

#include "td-core/result.hpp"

namespace td::core {

struct SigningKey {
  std::optional<std::string> kid;
  std::string alg;  // the algorithm the key serves: "RS256" or "ES256"
  std::shared_ptr<EVP_PKEY> key;
};

// The public key of an RSA JWK (`n`, `e`).
Result<std::shared_ptr<EVP_PKEY>> jwk_rsa_key(const boost::json::object& jwk);
// The public key of a P-256 JWK (`x`, `y`); the point must lie on the curve.
Result<std::shared_ptr<EVP_PKEY>> jwk_ec_key(const boost::json::object& jwk);

// Whether `signature` (the decoded JWS signature) signs `signing_input`
// ("{header}.{payload}" as sent) with the key under its algorithm.
bool verify_jws_signature(const SigningKey& key, std::string_view signing_input,
                          std::string_view signature);

}  // namespace td::core
