#pragma once
// The OAuth 2 authorization server of MCP clients, mounted at absolute
// paths on the management listener (tag `mcp`): the discovery documents,
// client registration, the authorization endpoint, the token and
// revocation endpoints, and the management operations of the consent page
// (authorization requests) and of grants.
//
// Every URL comes from server.public_url, never from the request. Client
// secrets ("tds_"), codes ("tdq_"), access ("tdo_") and refresh ("tdr_")
// tokens are kept only as SHA-256 digests and never logged. OAuth answers
// but the metadata carry Cache-Control: no-store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "td-api/error.hpp"
#include "td-api/http/router.hpp"
#include "td-core/api/auth.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-spec/objects/settings.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mcp {

inline constexpr std::int64_t ACCESS_TOKEN_SECONDS = 3600;
inline constexpr std::int64_t REFRESH_TOKEN_SECONDS = 2'592'000;
inline constexpr std::int64_t CODE_SECONDS = 120;

// server.public_url without its trailing "/" characters.
std::string public_base_url(std::string_view public_url);
// Whether the resource indicator, trailing "/" removed, is base + "/mcp".
bool is_mcp_endpoint_resource(std::string_view public_url, std::string_view resource);

// PKCE S256: a verifier of 43 to 128 bytes whose digest, base64url without
// padding, is the challenge.
bool verify_pkce_s256(std::string_view verifier, std::string_view challenge);

// Whether a redirect URI may be registered: at most 2,000 bytes, no
// control character, absolute, no fragment, https with a host, or http to
// localhost, 127.0.0.1 or [::1].
bool is_allowed_redirect_uri(std::string_view uri);

// The client id and secret of a Basic Authorization value, each read as
// one form value; none when the value is no such credential.
struct BasicCredential {
  std::string id;
  std::string secret;
};
std::optional<BasicCredential> read_basic_credential(std::string_view value);

// A token request's and a revocation's form body: each key's text is the
// member of that name, keys of other names are ignored. Fails with the
// reader's message ("duplicate field `k`", "missing field `grant_type`").
// The form's texts are read as the record's object, by these rules.
inline constexpr core::ReadOptions FORM_READING{.enum_text_only = true, .object_only = true};
td::Result<api::OAuthTokenRequest, std::string> read_token_form(std::string_view body);
td::Result<api::OAuthRevocation, std::string> read_revocation_form(std::string_view body);

// The tenant's assistant settings (and so its MCP switch) at its head
// revision; a tenant without them has the switch off.
td::Result<spec::AssistantSettings, ApiError> tenant_assistant_settings(
    const state::AppState& state, const core::Uuid& tenant_id);

http::Router mcp_oauth_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mcp
