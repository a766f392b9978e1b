#pragma once
// The signing keys of an OpenID Connect provider (its JSON Web Key Set)
// and the check of a JWS signature with them. Only what ID tokens need:
// RS256 with RSA keys of at least 2048 bits and ES256 with P-256 keys.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/jws.hpp"
#include "td-core/result.hpp"

namespace td::api::oidc {

using core::SigningKey;
using core::verify_jws_signature;

// The usable signing keys of a key set document. Keys of other types,
// curves or uses ("enc"), RSA keys under 2048 bits and keys whose own
// "alg" is another algorithm are left out; a malformed key of a supported
// type fails the whole set, as does a document without a "keys" array.
Result<std::vector<SigningKey>> read_jwks(std::string_view json);

}  // namespace td::api::oidc
