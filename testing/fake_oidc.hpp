#pragma once
// A stand-in OpenID Connect provider on 127.0.0.1: discovery document,
// key set (one RSA and one P-256 key) and token endpoint, plus the signing
// of ID tokens (good ones and every kind of bad one) for tests.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "testing/fake_http.hpp"

namespace td::testing {

class FakeOidcProvider {
 public:
  static constexpr const char* RSA_KID = "rsa-1";
  static constexpr const char* EC_KID = "ec-1";

  FakeOidcProvider();
  ~FakeOidcProvider();

  // "http://127.0.0.1:{port}/realm": discovery at
  // "{issuer}/.well-known/openid-configuration".
  std::string issuer() const;

  // What the token endpoint answers: {"access_token", "token_type",
  // "id_token"} with this token, or without id_token when none; an error
  // status with {"error": ...} when `token_error` is set.
  std::optional<std::string> id_token;
  std::optional<std::pair<int, std::string>> token_error;
  // Changes to the discovery document (members replaced or, when null,
  // removed) and an error status for the key set.
  boost::json::object document_changes;
  std::optional<int> jwks_status;

  // Compact JWS of `claims` with the given header members: "alg" RS256
  // signs with the RSA key, ES256 with the P-256 key, anything else gets an
  // empty signature. The header's "kid" is the key's unless `header` sets
  // it (null removes it).
  std::string sign(const boost::json::object& claims, boost::json::object header) const;
  // Claims that pass for `client_id` and `nonce`: iss, sub "user-1", aud,
  // iat now, exp in an hour, nonce, email.
  boost::json::object good_claims(std::string_view client_id, std::string_view nonce) const;

  // Requests seen, by path.
  std::vector<SeenRequest> requests() const { return http_.requests(); }
  std::size_t count(std::string_view path) const;

 private:
  struct Keys;
  static const Keys& shared_keys();
  const Keys* keys_;
  FakeHttpServer http_;
};

}  // namespace td::testing
