/*
 * Answers the discovery, key set and token requests of an OpenID Connect client and signs ID
 * tokens with the private halves of the keys it publishes. The constructor installs one handler,
 * which reads document_changes, jwks_status, token_error and id_token afresh on each request, so a
 * test sets them before the request they are meant to affect. Tokens from sign() can be checked
 * against /realm/jwks because both use the same process-wide keys, and good_claims() takes its iss
 * from issuer(), as the discovery document does.
 */
#include "testing/fake_oidc.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "td-core/encoding.hpp"
#include "testing/jws_keys.hpp"

namespace td::testing {

namespace {

std::string b64url(std::string_view bytes) { return core::base64url_encode(bytes); }

}  // namespace

struct FakeOidcProvider::Keys : JwsKeys {};

// Key generation is slow: every provider of a test process signs with the
// same keys.
const FakeOidcProvider::Keys& FakeOidcProvider::shared_keys() {
  // Built on the first call and kept until the process ends, so the pointer each provider holds
  // needs no ownership.
  static const Keys keys;
  return keys;
}

FakeOidcProvider::FakeOidcProvider() : keys_(&shared_keys()) {
  // The handler captures this, so it must not run once the provider is gone.
  http_.set_handler([this](const SeenRequest& request) {
    // Routing ignores the query: /realm/jwks?x=1 is served as /realm/jwks. Without a '?' find
    // gives npos and substr keeps the whole target.
    const std::string path = request.target.substr(0, request.target.find('?'));
    Answer answer;
    answer.headers.emplace_back("Content-Type", "application/json");
    if (path == "/realm/.well-known/openid-configuration") {
      boost::json::object doc{{"issuer", issuer()},
                              {"authorization_endpoint", issuer() + "/authorize?tenant=x"},
                              {"token_endpoint", issuer() + "/token"},
                              {"jwks_uri", issuer() + "/jwks"},
                              {"response_types_supported", boost::json::array{"code"}}};
      // Applied after the defaults, so a test can replace or drop any member, the issuer included.
      // Null means removal and so cannot itself be sent as a value.
      for (const auto& [name, value] : document_changes) {
        if (value.is_null())
          doc.erase(name);
        else
          doc[name] = value;
      }
      answer.body = boost::json::serialize(doc);
    } else if (path == "/realm/jwks") {
      if (jwks_status) {
        answer.status = *jwks_status;
        return answer;
      }
      boost::json::array keys;
      keys.push_back({{"kty", "RSA"},
                      {"kid", RSA_KID},
                      {"use", "sig"},
                      {"alg", "RS256"},
                      {"n", b64url(key_param(keys_->rsa.get(), OSSL_PKEY_PARAM_RSA_N))},
                      {"e", b64url(key_param(keys_->rsa.get(), OSSL_PKEY_PARAM_RSA_E))}});
      // A P-256 JWK needs x and y as exactly 32 bytes each, leading zeros included, hence the
      // length given for both.
      keys.push_back({{"kty", "EC"},
                      {"kid", EC_KID},
                      {"crv", "P-256"},
                      {"x", b64url(key_param(keys_->ec.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32))},
                      {"y", b64url(key_param(keys_->ec.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))}});
      // Keys a client must pass over: an encryption key and an unknown type.
      keys.push_back({{"kty", "RSA"},
                      {"kid", "enc-1"},
                      {"use", "enc"},
                      {"n", b64url(key_param(keys_->rsa.get(), OSSL_PKEY_PARAM_RSA_N))},
                      {"e", b64url(key_param(keys_->rsa.get(), OSSL_PKEY_PARAM_RSA_E))}});
      keys.push_back({{"kty", "OKP"}, {"kid", "okp-1"}, {"crv", "Ed25519"}, {"x", "AA"}});
      answer.body = boost::json::serialize(boost::json::object{{"keys", keys}});
    } else if (path == "/realm/token" && request.method == "POST") {
      // An error takes precedence over id_token when both are set.
      if (token_error) {
        answer.status = token_error->first;
        answer.body = boost::json::serialize(boost::json::object{{"error", token_error->second}});
        return answer;
      }
      boost::json::object body{{"access_token", "at-1"}, {"token_type", "Bearer"}};
      if (id_token) body["id_token"] = *id_token;
      answer.body = boost::json::serialize(body);
    } else {
      answer.status = 404;
      answer.body = "{}";
    }
    return answer;
  });
}

FakeOidcProvider::~FakeOidcProvider() = default;

std::string FakeOidcProvider::issuer() const { return http_.url("/realm"); }

// Takes the path from the root, such as "/realm/token", and compares it whole; query and method do
// not matter.
std::size_t FakeOidcProvider::count(std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : http_.requests())
    if (r.target.substr(0, r.target.find('?')) == path) ++n;
  return n;
}

std::string FakeOidcProvider::sign(const boost::json::object& claims,
                                   boost::json::object header) const {
  // A missing or non-string alg reads as empty here, which selects no key, while the header keeps
  // what the caller gave.
  const std::string alg = header.contains("alg") && header["alg"].is_string()
                              ? std::string(header["alg"].get_string())
                              : "";
  if (!header.contains("typ")) header["typ"] = "JWT";
  // With no kid the algorithm picks it, and an algorithm other than these two leaves it out. A kid
  // given by the caller stays, even one the key set does not hold.
  if (!header.contains("kid")) {
    if (alg == "RS256") header["kid"] = RSA_KID;
    if (alg == "ES256") header["kid"] = EC_KID;
  } else if (header["kid"].is_null()) {
    header.erase("kid");
  }
  // The signature covers these exact bytes, so the header must be final by now.
  const std::string input =
      b64url(boost::json::serialize(header)) + "." + b64url(boost::json::serialize(claims));
  std::string signature;
  if (alg == "RS256") signature = jws_signature(keys_->rsa.get(), false, input);
  if (alg == "ES256") signature = jws_signature(keys_->ec.get(), true, input);
  return input + "." + b64url(signature);
}

boost::json::object FakeOidcProvider::good_claims(std::string_view client_id,
                                                  std::string_view nonce) const {
  // JWT dates are whole seconds since the epoch: an iat of 1000 goes with an exp of 4600.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return {{"iss", issuer()},           {"sub", "user-1"},
          {"aud", client_id},          {"iat", now},
          {"exp", now + 3600},         {"nonce", nonce},
          {"email", "u@example.test"}, {"email_verified", true}};
}

}  // namespace td::testing
