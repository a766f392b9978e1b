#pragma once
// Verification of an OpenID Connect ID token: signature with the
// provider's keys, issuer, audience, expiry and nonce.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "td-api/config/auth.hpp"
#include "td-api/oidc/jwks.hpp"
#include "td-core/result.hpp"

namespace td::api::oidc {

// How far the clocks of the provider and the server may disagree when
// expiry, issue and not-before times are checked.
inline constexpr std::chrono::seconds ID_TOKEN_LEEWAY{60};

struct IdTokenCheck {
  std::string_view issuer;     // exactly as the provider's document gives it
  std::string_view client_id;  // must be among the audiences
  // Further audiences the token may name (`auth.oidc_audiences`).
  std::span<const Id> trusted_audiences;
  std::span<const SigningKey> keys;
  std::string_view nonce;
  std::chrono::system_clock::time_point now;
};

struct IdTokenClaims {
  std::string sub;
  std::optional<std::string> email;
  bool email_verified = false;  // only a claim that is the JSON true
  boost::json::object claims;   // the whole payload, in the token's order
};

// Every refusal has the code "oidc.id_token" and says what failed ("ID
// token signature does not verify", "ID token expired", ...). Accepted
// algorithms: RS256 and ES256; "none" and every other one are refused.
Result<IdTokenClaims> verify_id_token(std::string_view token, const IdTokenCheck& check);

}  // namespace td::api::oidc
