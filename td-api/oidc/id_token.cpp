/*
 * Verifies an ID token in its compact three-part form and returns its claims. verify_id_token
 * splits the token, decodes the header, lets choose_key pick the provider's key and checks the
 * signature; only then is the payload parsed, so claims are read from signed bytes alone. Issuer,
 * audiences, times, nonce and subject follow, and the first failure ends the call through refuse.
 * No state is kept between calls: keys, expected values and the current time come in with the
 * IdTokenCheck.
 */
#include "td-api/oidc/id_token.hpp"

#include <cmath>

#include <openssl/crypto.h>
#include <boost/json/value.hpp>

#include "td-api/audiences.hpp"
#include "td-core/encoding.hpp"
#include "td-core/json_read.hpp"

namespace td::api::oidc {

namespace {

// The unexpected value converts to a Result of any type, so the helpers and verify_id_token can
// all return it directly.
std::unexpected<Error> refuse(std::string message) {
  return fail("oidc.id_token", std::move(message));
}

Result<boost::json::object> decode_part(std::string_view part, std::string_view what) {
  auto bytes = core::base64url_decode(part);
  if (!bytes) return refuse("ID token " + std::string(what) + " is not base64url");
  const std::string text(bytes->begin(), bytes->end());
  // The header passes through here before any signature has been checked, so the nesting limit
  // also bounds input that nobody has vouched for.
  auto json = core::read_json(text, {.max_depth = 32});
  if (!json || !json->is_object())
    return refuse("ID token " + std::string(what) + " is not a JSON object");
  return std::move(json->as_object());
}

// A missing member and one that is not a string look the same here. Where the difference matters,
// as with kid and azp, the caller also asks contains. The view points into the object, which must
// outlive it.
std::optional<std::string_view> text_member(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string_view(it->value().get_string());
}

// A NumericDate: seconds since the epoch, integer or not.
std::optional<double> time_member(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end()) return std::nullopt;
  const auto& v = it->value();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  // Non-finite numbers count as missing. A comparison with NaN is false, so a NaN expiry would
  // otherwise never be found expired.
  if (v.is_double() && std::isfinite(v.get_double())) return v.get_double();
  return std::nullopt;
}

bool equal_secret(std::string_view a, std::string_view b) {
  // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both. Its running
  // time does not depend on where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A token that names a key gets that key or a refusal, with no fallback to another. A token
// without a kid is accepted only if exactly one key has its algorithm: with one RS256 and one
// ES256 key, an ES256 token gets the latter. The returned pointer refers into keys, which must
// stay alive while it is used.
Result<const SigningKey*> choose_key(const boost::json::object& header, std::string_view alg,
                                     std::span<const SigningKey> keys) {
  if (auto kid = text_member(header, "kid")) {
    for (const auto& key : keys)
      if (key.kid && *key.kid == *kid) {
        if (key.alg != alg)
          return refuse("ID token key " + std::string(*kid) + " is not an " + std::string(alg) +
                        " key");
        return &key;
      }
    return refuse("ID token key " + std::string(*kid) + " is unknown");
  }
  // A kid of another type must not pass for a missing one, or the token would reach the search by
  // algorithm below.
  if (header.contains("kid")) return refuse("ID token kid is not a string");
  const SigningKey* only = nullptr;
  for (const auto& key : keys) {
    if (key.alg != alg) continue;
    if (only != nullptr) return refuse("ID token names no key and the provider has several");
    only = &key;
  }
  if (only == nullptr)
    return refuse("ID token names no key and the provider has no " + std::string(alg) + " key");
  return only;
}

}  // namespace

Result<IdTokenClaims> verify_id_token(std::string_view token, const IdTokenCheck& check) {
  const std::size_t first = token.find('.');
  // If there is no first dot, npos is passed on, since npos + 1 would wrap to 0. "abc.def" leaves
  // second at npos and "a.b.c.d" has a third dot, so both are refused.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return refuse("ID token is not a signed JWT");
  const std::string_view header_part = token.substr(0, first);
  const std::string_view payload_part = token.substr(first + 1, second - first - 1);
  const std::string_view signature_part = token.substr(second + 1);

  auto header = decode_part(header_part, "header");
  if (!header) return std::unexpected(header.error());
  const auto alg = text_member(*header, "alg");
  if (!alg) return refuse("ID token header has no alg");
  if (*alg != "RS256" && *alg != "ES256")
    return refuse("ID token algorithm " + std::string(*alg) + " is not accepted");
  // No extension is implemented here, and JWS demands that a token be refused when a critical one
  // is not understood.
  if (header->contains("crit")) return refuse("ID token header has critical extensions");
  auto key = choose_key(*header, *alg, check.keys);
  if (!key) return std::unexpected(key.error());
  auto signature = core::base64url_decode(signature_part);
  if (!signature) return refuse("ID token signature is not base64url");
  // The signature covers the encoded header and payload as they arrived, with the dot between
  // them. Encoding the decoded JSON again could give other bytes.
  const std::string_view signing_input = token.substr(0, second);
  if (!verify_jws_signature(
          **key, signing_input,
          std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size())))
    return refuse("ID token signature does not verify");

  auto payload = decode_part(payload_part, "payload");
  if (!payload) return std::unexpected(payload.error());
  const auto& claims = *payload;

  const auto iss = text_member(claims, "iss");
  if (!iss || *iss != check.issuer) return refuse("ID token issuer is not the provider");

  // The claim may be a single string or an array. If it is missing or of another type the list
  // stays empty, which ends in the refusal for a token not meant for this client.
  std::vector<std::string_view> audiences;
  if (auto it = claims.find("aud"); it != claims.end()) {
    if (it->value().is_string()) {
      audiences.push_back(it->value().get_string());
    } else if (it->value().is_array()) {
      for (const auto& a : it->value().get_array()) {
        if (!a.is_string()) return refuse("ID token audience is not text");
        audiences.push_back(a.get_string());
      }
    }
  }
  // Two rules hold together: each audience is either this client or a trusted one, and this client
  // is among them. With partner-app trusted, ["taldrin", "partner-app"] passes for taldrin, but
  // "partner-app" alone does not.
  bool ours = false;
  const TrustedAudiences trusted(check.trusted_audiences);
  for (const auto a : audiences) {
    if (a == check.client_id) {
      ours = true;
    } else if (!trusted(a)) {
      return refuse("ID token audience " + std::string(a) + " is not trusted");
    }
  }
  if (!ours) return refuse("ID token is not meant for this client");
  if (claims.contains("azp")) {
    const auto azp = text_member(claims, "azp");
    if (!azp || *azp != check.client_id) return refuse("ID token was issued to another party");
  }

  const double now = std::chrono::duration<double>(check.now.time_since_epoch()).count();
  const double leeway = static_cast<double>(ID_TOKEN_LEEWAY.count());
  const auto exp = time_member(claims, "exp");
  if (!exp) return refuse("ID token has no expiry");
  // With exp at 1000 and the leeway of 60 seconds the token still passes at 1060 and is refused
  // just after.
  if (now > *exp + leeway) return refuse("ID token expired");
  const auto iat = time_member(claims, "iat");
  if (!iat) return refuse("ID token has no issue time");
  if (*iat > now + leeway) return refuse("ID token is issued in the future");
  // Optional, but once present it has to be a usable number; text here is refused and not ignored.
  if (claims.contains("nbf")) {
    const auto nbf = time_member(claims, "nbf");
    if (!nbf || *nbf > now + leeway) return refuse("ID token is not valid yet");
  }

  const auto nonce = text_member(claims, "nonce");
  if (!nonce || !equal_secret(*nonce, check.nonce)) return refuse("ID token nonce does not match");

  const auto sub = text_member(claims, "sub");
  if (!sub || sub->empty()) return refuse("ID token has no subject");

  IdTokenClaims out;
  out.sub = std::string(*sub);
  if (auto email = text_member(claims, "email")) out.email = std::string(*email);
  if (auto it = claims.find("email_verified"); it != claims.end())
    out.email_verified = it->value().is_bool() && it->value().get_bool();
  // Moved last, because sub, email and the other views taken above point into this payload.
  out.claims = std::move(*payload);
  return out;
}

}  // namespace td::api::oidc
