#pragma once
// The server's OpenID Connect client (authorization code flow with PKCE):
// provider discovery, cached once per process; the authorization request;
// the code exchange; the ID token's verification.
//
// Calls to the provider block (name lookups, HTTP): run them on the
// blocking pool, never while a transaction is held. Every call to the
// provider passes the egress check.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-api/config/auth.hpp"
#include "td-api/config/ip.hpp"
#include "td-api/oidc/id_token.hpp"
#include "td-api/oidc/jwks.hpp"
#include "td-core/http_client.hpp"
#include "td-core/result.hpp"

namespace td::api::oidc {

struct OidcSettings {
  std::string issuer;
  std::string client_id;
  std::vector<Id> audiences;
  std::optional<core::WipedText> client_secret;
};

// The settings of `auth`, or none when OpenID Connect is not configured
// (issuer or client id missing). The client secret is the content of
// `oidc_client_secret_file` without surrounding white space. Failures:
// "reading {path}: {cause}" for a file that does not read (a directory
// included) or is not UTF-8, and "oidc_client_secret_file: {path} is
// empty".
Result<std::optional<OidcSettings>> oidc_settings_from(const Auth& auth);

// What discovery found: the provider's document and signing keys.
struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::optional<std::string> token_endpoint;
  std::vector<SigningKey> keys;
};

struct OutboundRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  core::WipedText body;
};

class OidcState {
 public:
  OidcState(OidcSettings settings, std::vector<IpNetwork> egress_deny,
            std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const OidcSettings& settings() const { return settings_; }

  // The provider's metadata, discovered by the first call that needs it
  // and then kept for the life of the process. Concurrent first callers
  // wait for one discovery; a failed one leaves nothing behind, so the
  // next call tries again. Failures read "OIDC discovery: {cause}".
  Result<std::shared_ptr<const ProviderMetadata>> metadata();

  // The single path to the provider: the URL's destination passes the
  // egress check (so does a redirect's target), any status is an answer.
  Result<core::HttpResponse> oidc_outbound_call(const OutboundRequest& request) const;

 private:
  Result<std::shared_ptr<const ProviderMetadata>> discover() const;

  OidcSettings settings_;
  std::vector<IpNetwork> egress_deny_;
  std::chrono::milliseconds timeout_;
  std::mutex discovery_mutex_;
  std::atomic<std::shared_ptr<const ProviderMetadata>> metadata_;
};

// A client for one login: the provider's metadata, the client's
// credentials and the redirect URI.
struct OidcClient {
  OidcState* state = nullptr;
  std::shared_ptr<const ProviderMetadata> metadata;
  std::string redirect_uri;
};

// Failures: discovery's, and "redirect URI: {parser message}" for a
// redirect URI that is not an absolute URL.
Result<OidcClient> oidc_client(OidcState& state, std::string_view redirect_uri);

struct AuthorizationRequest {
  std::string url;
  std::string state;     // 16 random bytes, unpadded base64url (22 characters)
  std::string nonce;     // the same
  std::string verifier;  // 32 random bytes, unpadded base64url (43 characters)
};

// The PKCE challenge of a verifier: unpadded base64url of its SHA-256.
std::string pkce_challenge(std::string_view verifier);

// The authorization endpoint with response_type, client_id, state,
// code_challenge, code_challenge_method (S256), redirect_uri, scope (each
// scope once, "openid" always among them) and nonce, in this order.
AuthorizationRequest oidc_authorize_url(const OidcClient& client,
                                        std::span<const std::string_view> scopes);

struct TokenResponse {
  core::WipedText id_token;
};

// Redeems the code at the token endpoint (grant authorization_code, the
// PKCE verifier, the client's redirect URI; with a client secret the client
// authenticates with HTTP Basic, otherwise it sends its client_id).
// Failures: "the provider has no token endpoint", the transport's,
// "token endpoint answered {status}[: {error}]", "token answer is not a
// JSON object" and "no id_token".
Result<TokenResponse> exchange_code(const OidcClient& client, std::string_view code,
                                    std::string_view verifier);

// The ID token checked against the client's provider, client id, trusted
// audiences and the login's nonce (see verify_id_token).
Result<IdTokenClaims> verify_client_id_token(const OidcClient& client, std::string_view id_token,
                                             std::string_view nonce,
                                             std::chrono::system_clock::time_point now);

}  // namespace td::api::oidc
