/*
 * Turns the credential of a request into a Principal. A bearer token goes to the OAuth grant or
 * the API token lookup by its prefix, and without one the session cookie is used. The lookups run
 * in the caller's transaction and nothing here commits, so last-use stamps stay only if the caller
 * commits. Credentials that are unknown, expired or revoked get the same 401, a failed CSRF check
 * gets a 403, and store errors are converted. After success the caller's identity is attached to
 * the request for tracing.
 */
#include "td-api/auth/principal.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "td-api/http/scheme_words.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/server/request_task.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-store/credentials.hpp"
#include "td-store/request_auth.hpp"
#include "td-store/sessions.hpp"

namespace td::api::auth {

namespace {

// Accepts tab and bytes 32 to 126; DEL, other control bytes and everything from 128 up make the
// whole text unacceptable.
bool visible_ascii_or_tab(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// Folds ASCII letters only, independent of the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Text made only of blanks gives an empty view. Once a first character is found, the search for
// the last one cannot fail.
std::string_view trim(std::string_view s, std::string_view blanks) {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Lengths first, then every byte, without stopping at the first difference.
bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Tokens are looked up by their SHA-256 digest, so the store calls never receive the token text.
store::Bytes digest_bytes(std::string_view text) {
  const auto digest = core::sha256(text);
  return store::Bytes(digest.begin(), digest.end());
}

using Resolved = td::Result<Principal, ApiError>;

Resolved unauthenticated() { return std::unexpected(unauthenticated_error()); }
Resolved db_failure(const store::StoreError& error) {
  return std::unexpected(convert_db_error_to_api_error(error));
}

Resolved resolve_mcp_token(store::Tx& tx, const http::Request& request, std::string_view token) {
  // Tested before the lookup, so such a token on another route is refused without a query, even if
  // its grant exists.
  if (!accepts_mcp_token(request)) return unauthenticated();
  auto grant = store::find_oauth_grant_by_access_hash(tx, digest_bytes(token));
  if (!grant) return db_failure(grant.error());
  if (!*grant) return unauthenticated();
  auto user = store::find_user_by_id(tx, (*grant)->user_id);
  if (!user) return db_failure(user.error());
  if (!*user) return unauthenticated();
  // The stamp is set only once both the grant and its user are found; failing to set it fails the
  // request.
  if (auto touched = store::touch_oauth_grant(tx, (*grant)->id); !touched)
    return db_failure(touched.error());
  Principal p;
  p.user = std::move(**user);
  // Sets grant and leaves token unset. check_platform_action_allowed tells the two kinds of
  // credential apart by these fields.
  p.grant = (*grant)->id;
  p.allowed_roles = allowed_roles_from_texts((*grant)->roles);
  p.scope = PrincipalScope::of_tenant((*grant)->tenant_id);
  return p;
}

Resolved resolve_api_token(store::Tx& tx, std::string_view token) {
  // One clock reading both judges the expiry here and limits the last-use
  // stamp to a live token.
  const core::Timestamp now = core::now();
  auto row = store::find_and_touch_api_token(tx, digest_bytes(token), now);
  if (!row) return db_failure(row.error());
  if (!*row) return unauthenticated();
  store::ApiTokenCaller& t = **row;
  if (t.revoked_at) return unauthenticated();
  // A token whose expiry is this very instant still passes. An expired
  // one is refused as every other credential is, never saying why.
  if (t.expires_at && *t.expires_at < now) return unauthenticated();
  Principal p;
  p.user = std::move(t.user);
  p.token = t.token_id;
  p.allowed_roles = allowed_roles_from_texts(t.roles);
  // A token row without a tenant is a platform token.
  p.scope = t.tenant_id ? PrincipalScope::of_tenant(*t.tenant_id) : PrincipalScope::platform();
  return p;
}

Resolved resolve_session(store::Tx& tx, const http::Request& request) {
  auto cookie = read_request_cookie(request.headers, SESSION_COOKIE);
  if (!cookie) return unauthenticated();
  auto stored = store::load_web_session(tx, *cookie);
  if (!stored) return db_failure(stored.error());
  if (!*stored) return unauthenticated();
  const store::Bytes& bytes = **stored;
  auto data = read_session_data(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Stored data that does not read counts as not being signed in, not as a server error.
  if (!data) return unauthenticated();
  // The session cookie is sent by the browser on its own, so a method that may change something
  // must also carry the session's CSRF value. Method names are compared exactly: a lowercase "get"
  // is not exempt.
  if (!is_safe_method(request.method)) {
    // A missing header, or one with unacceptable bytes, is compared as empty text and so takes the
    // same path as a wrong value.
    std::string_view given;
    if (auto header = request.headers.get(CSRF_HEADER); header && visible_ascii_or_tab(*header))
      given = *header;
    if (!same_secret(given, data->csrf)) return std::unexpected(csrf_error());
  }
  auto user = store::find_user_by_id(tx, data->user);
  if (!user) return db_failure(user.error());
  if (!*user) return unauthenticated();
  Principal p;
  p.user = std::move(**user);
  // The tenant is looked at first. A session with neither a tenant nor the platform flag keeps the
  // default scope of Principal.
  if (data->tenant) {
    p.scope = PrincipalScope::of_tenant(*data->tenant);
  } else if (data->platform) {
    p.scope = PrincipalScope::platform();
  }
  // Moves the session data away, so it has to follow the reads of tenant and platform above.
  p.session = SessionCredential{std::move(*cookie), std::move(*data)};
  return p;
}

}  // namespace

ApiError unauthenticated_error() {
  return make_api_error(401, "auth.unauthenticated", "missing or invalid credentials");
}

ApiError csrf_error() { return make_api_error(403, "auth.csrf", "missing or wrong X-CSRF-Token"); }

// Text that is not JSON and JSON that does not fit SessionData both give nullopt; the caller
// cannot tell them apart.
std::optional<SessionData> read_session_data(std::string_view data) {
  auto value = core::read_json(data);
  if (!value) return std::nullopt;
  auto session = core::from_json<SessionData>(*value);
  if (!session) return std::nullopt;
  return std::move(*session);
}

// nullopt means that the request brings no token, and resolve_principal then turns to the cookie.
// An accepted scheme word followed only by blanks gives an empty string instead, which still
// counts as a token and is looked up. Blanks around the token are dropped.
std::optional<std::string> read_bearer_token(const http::Headers& headers) {
  auto value = headers.get("authorization");
  if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
  const auto space = value->find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = value->substr(0, space);
  if (std::ranges::none_of(http::CREDENTIAL_SCHEME_WORDS,
                           [&](std::string_view word) { return iequals(scheme, word); }))
    return std::nullopt;
  return std::string(trim(value->substr(space + 1), " \t"));
}

std::optional<std::string> read_request_cookie(const http::Headers& headers,
                                               std::string_view name) {
  for (std::string_view value : headers.get_all("cookie")) {
    // One unacceptable byte ends the whole search, even if a later cookie header holds the name.
    if (!visible_ascii_or_tab(value)) return std::nullopt;
    while (true) {
      const auto semi = value.find(';');
      const std::string_view piece = trim(value.substr(0, semi), " \t");
      const auto eq = piece.find('=');
      // The first match wins. The split is at the first equals sign, so "a=b=c" gives "b=c" for
      // the name a.
      if (eq != std::string_view::npos && piece.substr(0, eq) == name)
        return std::string(piece.substr(eq + 1));
      if (semi == std::string_view::npos) break;
      value.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

// nullopt stands for no role list, an empty vector for a list without a known role. Unknown texts
// are dropped, so a list of nothing but unknown roles stays an empty list and does not turn into
// an unlimited credential.
std::optional<std::vector<Role>> allowed_roles_from_texts(
    const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return std::nullopt;
  std::vector<Role> roles;
  for (const auto& text : *texts)
    if (auto role = core::enum_from_text<Role>(text)) roles.push_back(*role);
  return roles;
}

bool accepts_mcp_token(const http::Request& request) {
  const std::string_view path = request.path.empty() ? std::string_view("/") : request.path;
  // The path has to match exactly; a request on another path qualifies only through the McpCall
  // extension.
  return path == MCP_PATH || request.extensions.contains<McpCall>();
}

td::Result<Principal, ApiError> resolve_principal(store::Tx& tx, http::Request& request) {
  // Wrapped in a lambda so that the early returns of all three ways in meet at the recording step
  // below.
  Resolved resolved = [&]() -> Resolved {
    // A bearer token, valid or not, is the credential: the cookie is then
    // never consulted.
    if (auto token = read_bearer_token(request.headers)) {
      // The prefix alone decides; a token refused by one lookup is not tried with the other.
      if (token->starts_with(MCP_TOKEN_PREFIX)) return resolve_mcp_token(tx, request, *token);
      return resolve_api_token(tx, *token);
    }
    return resolve_session(tx, request);
  }();
  if (!resolved) return resolved;
  record_principal_on_span(
      request,
      resolved->scope.is_tenant() ? std::optional<Uuid>(resolved->scope.tenant) : std::nullopt,
      resolved->id());
  return resolved;
}

// The tenant is empty for each scope that is not a tenant. The flow name then shows "(platform)",
// while the spans get an empty string.
void record_principal_on_span(http::Request& request, const std::optional<Uuid>& tenant,
                              const Uuid& principal) {
  request.extensions.insert(CallerFields{tenant, principal});
  server::name_request_flow(server::request_credential(request),
                            {tenant ? tenant->to_string() : std::string("(platform)"), principal.to_string()});
  // The spans are optional; without them the request still carries its CallerFields.
  if (auto* spans = request.extensions.get<server::RequestSpansRef>())
    server::name_request_caller(*spans->spans, tenant ? tenant->to_string() : std::string(),
                                principal.to_string());
}

}  // namespace td::api::auth
