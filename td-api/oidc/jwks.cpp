/*
 * Turns a JSON Web Key Set into the keys that ID token signatures are checked with. Entries for
 * another use, type, curve or algorithm are skipped, while a supported key that cannot be built
 * fails the whole set. The algorithm of a kept key follows from its type, and choose_key compares
 * it with the token's. An empty list is a success.
 */
#include "td-api/oidc/jwks.hpp"

#include <openssl/evp.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/json_read.hpp"

namespace td::api::oidc {

namespace {

using core::jwk_ec_key;
using core::jwk_rsa_key;

std::optional<std::string_view> text_member(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string_view(it->value().get_string());
}

}  // namespace

Result<std::vector<SigningKey>> read_jwks(std::string_view json) {
  auto doc = core::read_json(json, {.max_depth = 16});
  if (!doc) return fail("oidc.jwks", "key set: " + doc.error().message());
  if (!doc->is_object()) return fail("oidc.jwks", "key set is not a JSON object");
  auto keys = doc->as_object().find("keys");
  if (keys == doc->as_object().end() || !keys->value().is_array())
    return fail("oidc.jwks", "key set has no keys array");
  std::vector<SigningKey> out;
  for (const auto& item : keys->value().as_array()) {
    if (!item.is_object()) continue;
    const auto& jwk = item.as_object();
    // A key without a use is kept; only a stated use other than signing rules it out.
    if (auto use = text_member(jwk, "use"); use && *use != "sig") continue;
    const auto kty = text_member(jwk, "kty").value_or("");
    const auto own_alg = text_member(jwk, "alg");
    SigningKey key;
    if (auto kid = text_member(jwk, "kid")) key.kid = std::string(*kid);
    if (kty == "RSA") {
      key.alg = "RS256";
      // Comes before the key is built, so a malformed key for another algorithm is skipped and
      // does not fail the set.
      if (own_alg && *own_alg != key.alg) continue;
      auto pkey = jwk_rsa_key(jwk);
      if (!pkey) return std::unexpected(pkey.error());
      // Exactly 2048 bits is enough.
      if (EVP_PKEY_get_bits(pkey->get()) < 2048) continue;
      key.key = std::move(*pkey);
    } else if (kty == "EC") {
      if (text_member(jwk, "crv").value_or("") != "P-256") continue;
      key.alg = "ES256";
      if (own_alg && *own_alg != key.alg) continue;
      auto pkey = jwk_ec_key(jwk);
      if (!pkey) return std::unexpected(pkey.error());
      key.key = std::move(*pkey);
    } else {
      continue;
    }
    out.push_back(std::move(key));
  }
  return out;
}

}  // namespace td::api::oidc
