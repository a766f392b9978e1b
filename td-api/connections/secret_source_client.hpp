#pragma once
// Talking to a secret store for one run: the client bound to the store's
// checked addresses, the token files logins read, the login to Vault,
// Conjur or the Central Credential Provider, and per Secret the version
// at the source and the value.
//
// Every failure is 422: "egress.denied", or "connection.unavailable" with
// a detail naming the step or the path and the cause (a transport error,
// or the status and its reason). Details never hold a token, a credential
// or anything the store answered.
//
// Everything here blocks: run it on the blocking pool with no transaction
// open.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/url/url.hpp>

#include "td-api/config/ip.hpp"
#include "td-api/connections/secret_sources.hpp"
#include "td-api/outbound.hpp"
#include "td-core/http_client.hpp"

namespace td::api::connections {

inline constexpr std::chrono::seconds SECRET_SOURCE_TIMEOUT{20};
// Token files are short; a longer file is no token.
inline constexpr std::size_t TOKEN_FILE_LIMIT = 64 * 1024;

// What a login may use of the server: the egress deny list and the token
// files besides the service-account token that the configuration allows.
struct SecretSourceEnvironment {
  std::span<const IpNetwork> egress_deny;
  std::span<const std::string> token_paths;
};

// The client for `url` with `ca_pem` trusted besides the system's roots
// and, when given, the client certificate (PEM, certificate and key).
ApiResult<CheckedOutbound> build_secret_source_client(
    const SecretSourceEnvironment& env, std::string_view url,
    const std::optional<std::string>& ca_pem,
    const std::optional<core::WipedText>& client_certificate = std::nullopt);

// The file's text without surrounding white space. Only the
// service-account token and the listed files are read, and only up to
// TOKEN_FILE_LIMIT bytes; anything else fails as "service account token
// {path}: {cause}".
ApiResult<core::WipedText> read_service_account_token(std::string_view path,
                                                      std::span<const std::string> allowed);

// One Secret as the store is asked for it.
struct SourcedPath {
  std::string path;
  std::optional<std::string> key;
};

struct VaultSession {
  CheckedOutbound http;
  core::WipedText token;
  std::string mount;
  std::optional<std::string> namespace_;
};
struct ConjurSession {
  CheckedOutbound http;
  core::WipedText access_token;
  std::string account;
};
struct CcpSession {
  CheckedOutbound http;
  std::string app_id;
};
using SourceSession = std::variant<VaultSession, ConjurSession, CcpSession>;

// Logs in with the connection's credential (the empty text where a login
// sends one and the connection has none).
ApiResult<SourceSession> login_secret_source(const SecretSourceEnvironment& env,
                                             const SecretSourceConfig& config,
                                             const std::optional<core::WipedText>& credential);

// The version of the path's value at the store: Vault's current version,
// Conjur's highest; none for the Central Credential Provider, or where the
// store names none.
ApiResult<std::optional<std::string>> read_source_version(const SourceSession& session,
                                                          const SourcedPath& secret);

// The value, at `version` when one is known.
ApiResult<core::WipedText> read_source_value(const SourceSession& session,
                                             const SourcedPath& secret,
                                             const std::optional<std::string>& version);

// `base` with `text` as one path segment: "/" inside it is sent as %2F,
// and a text of "." or ".." is sent percent-encoded, never as a step.
boost::urls::url append_one_segment(const boost::urls::url_view& base, std::string_view text);

}  // namespace td::api::connections
