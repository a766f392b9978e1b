#pragma once
// Who is calling a management request: the credential it carries (an API
// token, an MCP access token, or a browser session with its CSRF token)
// turned into a Principal, the user or service account behind it, with the
// roles the credential allows and the tenant (or platform) it is bound to.
//
// Credentials fail without saying why: every missing, unknown, revoked or
// expired one is 401 "auth.unauthenticated". Secrets are looked up by their
// SHA-256 digest only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/error.hpp"
#include "td-api/observe.hpp"
#include "td-api/http/message.hpp"
#include "td-authz/principal.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"
#include "td-store/identity.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::auth {

using authz::Role;
using core::Uuid;

inline constexpr std::string_view SESSION_COOKIE = "td_session";
inline constexpr std::string_view CSRF_HEADER = "x-csrf-token";
inline constexpr std::string_view API_TOKEN_PREFIX = "tdk_";
inline constexpr std::string_view MCP_TOKEN_PREFIX = "tdo_";
inline constexpr std::string_view MCP_PATH = "/mcp";

// 401 "auth.unauthenticated" "missing or invalid credentials".
ApiError unauthenticated_error();
// 403 "auth.csrf" "missing or wrong X-CSRF-Token".
ApiError csrf_error();

// The document a browser session stores (web_session.data): read from an
// object or from an array of the five values in this order.
struct SessionData {
  Uuid user;
  std::optional<Uuid> tenant;
  bool platform = false;
  std::string csrf;
  core::Timestamp created{};

  friend bool operator==(const SessionData&, const SessionData&) = default;

  static constexpr auto describe() {
    using core::field;
    return core::record<SessionData>("SessionData", {}, field("user", &SessionData::user),
                                     field("tenant", &SessionData::tenant).defaulted(),
                                     field("platform", &SessionData::platform),
                                     field("csrf", &SessionData::csrf),
                                     field("created", &SessionData::created));
  }
};

// The stored bytes as one JSON value (white space may follow) holding a
// SessionData; nothing when they are anything else.
std::optional<SessionData> read_session_data(std::string_view data);

// Attached by the MCP endpoint to the management requests it makes
// in-process for a tool call; its id is the actor of their audit events.
struct McpCall {
  Uuid id;
};

// Where a principal works: one tenant, the platform (across tenants), or
// nowhere yet (a session that has chosen neither).
struct PrincipalScope {
  enum class Kind { tenant, platform, none };
  Kind kind = Kind::none;
  Uuid tenant{};  // for Kind::tenant

  static PrincipalScope of_tenant(const Uuid& id) { return {Kind::tenant, id}; }
  static PrincipalScope platform() { return {Kind::platform, {}}; }
  static PrincipalScope none() { return {}; }

  bool is_tenant() const { return kind == Kind::tenant; }
  friend bool operator==(const PrincipalScope&, const PrincipalScope&) = default;
};

struct SessionCredential {
  std::string id;  // the cookie value
  SessionData data;
};

// The caller of a request. Exactly one of session, token and grant is set.
struct Principal {
  store::UserRecord user;
  std::optional<SessionCredential> session;
  std::optional<Uuid> token;  // API token id
  std::optional<Uuid> grant;  // OAuth grant id of an MCP access token
  // The roles the credential allows; absent: every role (sessions, and
  // tokens or grants without a role list). Empty: none.
  std::optional<std::vector<Role>> allowed_roles;
  PrincipalScope scope;

  const Uuid& id() const { return user.id; }
  bool is_service() const { return user.kind == "service"; }
};

// The caller's ids as the request's log fields record them.
using CallerFields = api::CallerFields;

// The token of the first Authorization header with one of the
// CREDENTIAL_SCHEME_WORDS (td-api/http/scheme_words.hpp) in any case,
// trimmed of spaces and tabs; possibly empty.
std::optional<std::string> read_bearer_token(const http::Headers& headers);

// The value of the first cookie of that (case-sensitive) name, unchanged.
std::optional<std::string> read_request_cookie(const http::Headers& headers, std::string_view name);

// Role texts of a token or grant; those that are no role are dropped.
std::optional<std::vector<Role>> allowed_roles_from_texts(
    const std::optional<std::vector<std::string>>& texts);

// Whether a request may use an MCP access token: on exactly "/mcp" (an
// empty path counts as "/"), or when the MCP endpoint made it.
bool accepts_mcp_token(const http::Request& request);

// Resolves the request's credential in the caller's transaction (the
// tenant context passes a platform-scoped one) and stamps the credential's
// last use; records the caller on the request (CallerFields).
td::Result<Principal, ApiError> resolve_principal(store::Tx& tx, http::Request& request);

// Records the caller in the request's CallerFields extension and names it
// in the request's span.
void record_principal_on_span(http::Request& request, const std::optional<Uuid>& tenant,
                              const Uuid& principal);

}  // namespace td::api::auth
