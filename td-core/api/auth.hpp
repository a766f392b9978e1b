#pragma once
// Sign-in, session choice and the records of the MCP authorization server:
// what its clients register and what a user approves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/types/role.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// Password sign-in with a local account.
struct LocalLogin {
  // Refusals never quote what these fields were given.
  static constexpr std::string_view SECRET_FIELDS[] = {"password"};
  std::string username;
  std::string password;

  static constexpr auto describe() {
    return core::record<LocalLogin>("LocalLogin", {},
                                    core::field("username", &LocalLogin::username),
                                    core::field("password", &LocalLogin::password));
  }
};

// Binds a new session to a tenant or to the platform; the handler wants
// exactly one of the two.
struct SessionChoice {
  std::optional<core::Uuid> tenant;
  bool platform = false;

  static constexpr auto describe() {
    return core::record<SessionChoice>(
        "SessionChoice", {.strict = true}, core::field("tenant", &SessionChoice::tenant),
        core::field("platform", &SessionChoice::platform).defaulted());
  }
};

// Where the identity provider sends the browser back. A missing code, a
// stale state or an error are the handler's refusals, not reading errors.
struct OidcCallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;

  static constexpr auto describe() {
    return core::record<OidcCallbackQuery>("OidcCallbackQuery", {},
                                           core::field("code", &OidcCallbackQuery::code),
                                           core::field("state", &OidcCallbackQuery::state),
                                           core::field("error", &OidcCallbackQuery::error));
  }
};

// Dynamic client registration of an MCP client; further client metadata
// (logo, contacts, ...) is skipped.
struct OAuthClientRegistration {
  std::vector<std::string> redirect_uris;
  std::optional<std::string> client_name;
  std::optional<std::string> client_uri;
  std::optional<std::string> token_endpoint_auth_method;
  std::optional<std::vector<std::string>> grant_types;
  std::optional<std::vector<std::string>> response_types;

  static constexpr auto describe() {
    using R = OAuthClientRegistration;
    return core::record<R>(
        "OAuthClientRegistration", {}, core::field("redirect_uris", &R::redirect_uris),
        core::field("client_name", &R::client_name), core::field("client_uri", &R::client_uri),
        core::field("token_endpoint_auth_method", &R::token_endpoint_auth_method),
        core::field("grant_types", &R::grant_types),
        core::field("response_types", &R::response_types));
  }
};

// The form of a token request; form keys of other names are ignored.
struct OAuthTokenRequest {
  std::string grant_type;  // "authorization_code" or "refresh_token"
  std::optional<std::string> code;
  std::optional<std::string> redirect_uri;
  std::optional<std::string> code_verifier;
  std::optional<std::string> refresh_token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> resource;

  static constexpr auto describe() {
    using R = OAuthTokenRequest;
    return core::record<R>(
        "OAuthTokenRequest", {}, core::field("grant_type", &R::grant_type),
        core::field("code", &R::code), core::field("redirect_uri", &R::redirect_uri),
        core::field("code_verifier", &R::code_verifier),
        core::field("refresh_token", &R::refresh_token), core::field("client_id", &R::client_id),
        core::field("client_secret", &R::client_secret), core::field("resource", &R::resource));
  }
};

// The form of a token revocation; form keys of other names (the token
// type hint among them) are ignored.
struct OAuthRevocation {
  std::string token;  // an access or a refresh token of the client
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;

  static constexpr auto describe() {
    using R = OAuthRevocation;
    return core::record<R>("OAuthRevocation", {}, core::field("token", &R::token),
                           core::field("client_id", &R::client_id),
                           core::field("client_secret", &R::client_secret));
  }
};

// A user's consent to a pending MCP authorization request.
struct McpApproval {
  std::optional<std::vector<core::Role>> roles;

  static constexpr auto describe() {
    return core::record<McpApproval>("McpApproval", {}, core::field("roles", &McpApproval::roles));
  }
};

// The registration answer. A public client has no secret.
struct OAuthClient {
  std::string client_id;
  std::int64_t client_id_issued_at = 0;  // seconds since the Unix epoch
  std::optional<std::string> client_secret;
  std::optional<std::int64_t> client_secret_expires_at;
  std::string client_name;
  std::optional<std::string> client_uri;
  std::vector<std::string> redirect_uris;
  std::vector<std::string> grant_types;
  std::vector<std::string> response_types;
  std::string token_endpoint_auth_method;

  static constexpr auto describe() {
    using R = OAuthClient;
    return core::record<R>(
        "OAuthClient", {}, core::field("client_id", &R::client_id),
        core::field("client_id_issued_at", &R::client_id_issued_at),
        core::field("client_secret", &R::client_secret).omit_absent(),
        core::field("client_secret_expires_at", &R::client_secret_expires_at).omit_absent(),
        core::field("client_name", &R::client_name),
        core::field("client_uri", &R::client_uri).omit_absent(),
        core::field("redirect_uris", &R::redirect_uris),
        core::field("grant_types", &R::grant_types),
        core::field("response_types", &R::response_types),
        core::field("token_endpoint_auth_method", &R::token_endpoint_auth_method));
  }
};

// ---------------------------------------------------------------------------
// Checks of a client's registration metadata

inline constexpr std::size_t kMaxClientUriBytes = 2000;

// The client URI when it starts with "https://" (byte for byte) and is at
// most 2,000 bytes; otherwise it is dropped without an error.
std::optional<std::string> keep_https_client_uri(const std::optional<std::string>& uri);

// Only "authorization_code" and "refresh_token" grants and the "code"
// response type are served; an absent or empty list has nothing else.
bool has_unsupported_grant_type(const std::optional<std::vector<std::string>>& grant_types);
bool has_unsupported_response_type(const std::optional<std::vector<std::string>>& response_types);

// The body of an OAuth error answer; such answers carry
// `cache-control: no-store`.
struct OAuthError {
  std::string error;
  std::string error_description;

  static constexpr auto describe() {
    return core::record<OAuthError>(
        "OAuthError", {}, core::field("error", &OAuthError::error),
        core::field("error_description", &OAuthError::error_description));
  }
};

inline constexpr std::string_view kOAuthErrorCacheControl = "no-store";

struct OAuthErrorAnswer {
  unsigned status = 400;
  OAuthError body;
};

// The one answer to unsupported grant or response types.
OAuthErrorAnswer invalid_client_metadata_answer();

// The names under which an approval stores its roles, in the given order.
std::optional<std::vector<std::string>> role_names(
    const std::optional<std::vector<core::Role>>& roles);

}  // namespace td::api
