/*
 * Signs browsers in through an OpenID Connect provider, in two requests. start_oidc_login stores a
 * pending record under the state value and sends the browser to the provider with a cookie that
 * holds the hash of that state. finish_oidc_login answers the callback: it spends the record,
 * matches the cookie, exchanges the code, verifies the ID token, brings the user, membership and
 * teams up to date, and then binds and opens a session. The stored record is what links the two
 * requests, as it carries the verifier, nonce, redirect URI and return path. Refused logins are
 * answered with redirects, database errors with an ApiError.
 */
#include "td-api/auth/login/oidc_login.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <openssl/crypto.h>

#include "td-api/auth/login/directory.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_read.hpp"
#include "td-core/log.hpp"
#include "td-core/record/core.hpp"
#include "td-core/time.hpp"
#include "td-core/unicode.hpp"
#include "td-store/identity.hpp"
#include "td-store/sessions.hpp"

namespace td::api::auth::login {

namespace {

using common::LoginErrorCode;

const log::Logger& logger() {
  static const log::Logger instance("td_api::login");
  return instance;
}

ApiError db_error(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

constexpr std::array<std::string_view, 4> OIDC_SCOPES = {"openid", "profile", "email", "groups"};

// Claims that OpenID Connect defines; a groups claim is never one of them.
constexpr std::array<std::string_view, 34> STANDARD_CLAIMS = {"iss",
                                                              "sub",
                                                              "aud",
                                                              "exp",
                                                              "iat",
                                                              "auth_time",
                                                              "nonce",
                                                              "acr",
                                                              "amr",
                                                              "azp",
                                                              "at_hash",
                                                              "c_hash",
                                                              "jti",
                                                              "nbf",
                                                              "sid",
                                                              "name",
                                                              "given_name",
                                                              "family_name",
                                                              "middle_name",
                                                              "nickname",
                                                              "preferred_username",
                                                              "profile",
                                                              "picture",
                                                              "website",
                                                              "email",
                                                              "email_verified",
                                                              "gender",
                                                              "birthdate",
                                                              "zoneinfo",
                                                              "locale",
                                                              "phone_number",
                                                              "phone_number_verified",
                                                              "address",
                                                              "updated_at"};

std::string browser_cookie(std::string_view public_url, std::string_view value,
                           std::int64_t max_age) {
  std::string cookie(OIDC_BROWSER_COOKIE);
  cookie += "=";
  cookie += value;
  // The path keeps the cookie to the OIDC routes. Lax is needed because the callback is a
  // top-level navigation from the provider's site, on which a Strict cookie would be left out.
  cookie += "; Path=/api/v1/auth/oidc; HttpOnly; SameSite=Lax; Max-Age=";
  cookie += std::to_string(max_age);
  if (public_url.starts_with("https://")) cookie += "; Secure";
  return cookie;
}

// Ties the callback to the browser that started the login: a callback link opened in another
// browser has no matching cookie. The cookie holds the SHA-256 of the state in hex, so the two are
// compared as hashes.
bool browser_holds_state(const http::Request& request, std::string_view state) {
  auto held = read_request_cookie(request.headers, OIDC_BROWSER_COOKIE);
  if (!held) return false;
  const std::string expected = core::sha256_hex(state);
  // CRYPTO_memcmp reads the given length from both sides, so the sizes must be equal first. Its
  // running time does not show where the first difference lies.
  return held->size() == expected.size() &&
         CRYPTO_memcmp(held->data(), expected.data(), expected.size()) == 0;
}

// Takes "name", then "preferred_username", then the subject. A claim that is not a string is
// passed over, but an empty string is taken as it is.
std::string display_name_of(const oidc::IdTokenClaims& claims) {
  for (const char* key : {"name", "preferred_username"}) {
    if (const auto* value = claims.claims.if_contains(key); value && value->is_string())
      return std::string(value->get_string());
  }
  return claims.sub;
}

const boost::json::value* custom_claim(const boost::json::object& claims, std::string_view name) {
  // If the configured groups claim is "email", for example, this gives null and the user gets no
  // groups, instead of a group named after the address.
  if (is_standard_claim(name)) return nullptr;
  return claims.if_contains(name);
}

LoginAnswer refuse(LoginErrorCode code) { return common::login_error_redirect(code); }

}  // namespace

bool is_standard_claim(std::string_view name) {
  return std::find(STANDARD_CLAIMS.begin(), STANDARD_CLAIMS.end(), name) != STANDARD_CLAIMS.end();
}

std::string validate_return_to(const std::optional<std::string>& return_to) {
  // The order matters: front() may only be called once the string is known not to be empty.
  if (!return_to || return_to->empty() || return_to->front() != '/') return "/";
  const std::string& path = *return_to;
  if (path.size() > 1 && path[1] == '/') return "/";
  // Must come before the loop. In valid UTF-8 the byte 0xc2 is always a lead byte, so the pair
  // test below cannot hit the middle of another character.
  if (!core::is_valid_utf8(path)) return "/";
  for (std::size_t i = 0; i < path.size(); ++i) {
    // char may be signed; without the cast, bytes from 0x80 up could be negative and look smaller
    // than 0x20.
    const auto c = static_cast<unsigned char>(path[i]);
    // Browsers treat a backslash as a slash and drop tabs and line breaks from a URL, so
    // "/\t/host" would turn into "//host", which names another host.
    if (c == '\\' || c < 0x20 || c == 0x7f) return "/";
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < path.size()) {
      // For example, C2 85 is refused, while C2 A0, the no-break space, passes.
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return "/";
    }
  }
  return path;
}

std::string oidc_redirect_uri(std::string_view public_url) {
  while (!public_url.empty() && public_url.back() == '/') public_url.remove_suffix(1);
  // An address of nothing but slashes leaves just the path.
  return std::string(public_url) + "/api/v1/auth/oidc/callback";
}

// Malformed JSON, a value that is not an object and a record that does not convert all give
// nullopt, which the callback treats like a missing pending login.
std::optional<OidcPending> parse_pending_login(std::string_view data) {
  auto value = core::read_json(data);
  if (!value || !value->is_object()) return std::nullopt;
  auto pending = core::from_json<OidcPending>(*value);
  if (!pending) return std::nullopt;
  return std::move(*pending);
}

// Names keep the order of the claim, and duplicates are not removed.
std::vector<std::string> claim_to_groups(const boost::json::value* claim) {
  std::vector<std::string> groups;
  if (!claim) return groups;
  if (claim->is_string()) {
    groups.emplace_back(claim->get_string());
  } else if (claim->is_array()) {
    for (const auto& item : claim->get_array())
      if (item.is_string()) groups.emplace_back(item.get_string());
  } else if (claim->is_object()) {
    for (const auto& member : claim->get_object()) groups.emplace_back(member.key());
  }
  return groups;
}

http::Response found_redirect(std::string_view location) {
  http::Response response;
  for (unsigned char c : location) {
    // c is unsigned, so UTF-8 bytes from 0x80 up pass. The 500 carries no location, and callers
    // that add cookies can tell it by its status.
    if ((c < 32 && c != '\t') || c == 127) {
      response.status = 500;
      return response;
    }
  }
  response.status = 302;
  response.headers.set("location", std::string(location));
  return response;
}

LoginAnswer start_oidc_login(LoginService& service, const OidcLoginQuery& query) {
  if (!service.oidc)
    return std::unexpected(make_api_error(404, "auth.oidc_disabled", "OIDC is not configured"));
  state::AppState& state = *service.state;
  OidcPending pending;
  // Checked before it is stored, so the callback can use the path from the record without checking
  // it again.
  pending.return_to = validate_return_to(query.return_to);
  pending.redirect_uri = oidc_redirect_uri(state.config.server.public_url);
  auto client = oidc::oidc_client(*service.oidc, pending.redirect_uri);
  if (!client) return std::unexpected(make_internal_error(client.error().message));
  const auto request = oidc::oidc_authorize_url(*client, OIDC_SCOPES);
  // The code exchange must present this verifier and the ID token must carry this nonce, so both
  // have to outlast the redirect in the stored record.
  pending.verifier = request.verifier;
  pending.nonce = request.nonce;

  const std::string json = core::to_json(pending);
  auto tx = store::begin_platform_tx(state.db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  const core::Timestamp expiry = core::now() + std::chrono::seconds(OIDC_PENDING_SECONDS);
  // Pending logins are kept through the same calls as web sessions; the prefix marks the key as a
  // pending login.
  if (auto saved = store::save_web_session(*tx, std::string(OIDC_PENDING_PREFIX) + request.state,
                                           store::Bytes(json.begin(), json.end()), expiry);
      !saved)
    return std::unexpected(db_error(saved.error()));
  // The commit comes before the redirect is built, so the row is there when the callback arrives.
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));

  http::Response response = found_redirect(request.url);
  // The provider gets the state itself in the URL, the browser's cookie only its hash. The cookie
  // and the stored row have the same lifetime.
  response.headers.add(
      "set-cookie", browser_cookie(state.config.server.public_url, core::sha256_hex(request.state),
                                   OIDC_PENDING_SECONDS));
  return response;
}

LoginAnswer finish_oidc_login(LoginService& service, const http::Request& request,
                              const OidcCallbackQuery& query) {
  if (!service.oidc) return refuse(LoginErrorCode::oidc_failed);
  state::AppState& state = *service.state;
  const Auth& auth = state.config.auth;

  // The pending login is spent before anything else, whatever follows.
  std::optional<OidcPending> pending;
  // Loading and deleting share one transaction that commits even when the provider reported an
  // error or the cookie turns out not to match. A later callback with the same state finds
  // nothing.
  if (query.state) {
    const std::string id = std::string(OIDC_PENDING_PREFIX) + *query.state;
    auto tx = store::begin_platform_tx(state.db);
    if (!tx) return std::unexpected(db_error(tx.error()));
    auto data = store::load_web_session(*tx, id);
    if (!data) return std::unexpected(db_error(data.error()));
    // A missing row and an unreadable one both leave pending empty and end as oidc_expired below.
    if (*data)
      pending = parse_pending_login(
          std::string_view(reinterpret_cast<const char*>((*data)->data()), (*data)->size()));
    if (auto deleted = store::delete_web_session(*tx, id); !deleted)
      return std::unexpected(db_error(deleted.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  }
  // Tested after the record is spent but before it is judged, so a refusal by the provider is
  // reported as such even when the pending login is gone.
  if (query.error) {
    logger().info("OIDC login refused by the identity provider", {{"error", *query.error}});
    return refuse(LoginErrorCode::oidc_refused);
  }
  // pending is set only when the query has a state, and || stops at the first true side, so the
  // state is not dereferenced when it is absent.
  if (!pending || !browser_holds_state(request, *query.state))
    return refuse(LoginErrorCode::oidc_expired);
  if (!query.code) return refuse(LoginErrorCode::oidc_failed);

  oidc::IdTokenClaims claims;
  {
    // The cause goes to the log, while the browser sees only the general oidc_failed code.
    const auto failed = [](std::string_view message) {
      logger().warn("OIDC callback failed", {{"error", message}});
      return refuse(LoginErrorCode::oidc_failed);
    };
    // Uses the stored redirect URI, not the current configuration: the exchange must repeat the
    // one from the authorization request, and the public URL may have changed since.
    auto client = oidc::oidc_client(*service.oidc, pending->redirect_uri);
    if (!client) return failed(client.error().message);
    auto tokens = oidc::exchange_code(*client, *query.code, pending->verifier);
    if (!tokens) return failed(tokens.error().message);
    // The nonce ties the token to this one login, so a token issued for another login is turned
    // down.
    auto verified = oidc::verify_client_id_token(*client, tokens->id_token.view(), pending->nonce,
                                                 std::chrono::system_clock::now());
    if (!verified) return failed(verified.error().message);
    claims = std::move(*verified);
  }
  // Comes before the user transaction, so an unverified address creates or changes no user.
  if (auth.require_verified_email && !claims.email_verified) {
    logger().info("OIDC login refused: email address not verified", {{"subject", claims.sub}});
    return found_redirect("/verify-email");
  }

  // Holds the user, the administrator flag and, with an active tenant, the membership, teams and
  // audit event. The refusals below return without a commit.
  auto tx = store::begin_platform_tx(state.db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  std::optional<std::string_view> email;
  if (claims.email) email = *claims.email;
  auto upserted = store::upsert_oidc_user(*tx, auth.oidc_issuer.value_or(""), claims.sub, email,
                                          display_name_of(claims));
  if (!upserted) return std::unexpected(db_error(upserted.error()));
  store::UserRecord user = std::move(*upserted);
  // With an empty list the stored flag is left alone. Otherwise the list decides both ways: a
  // subject that is not on it loses the flag at its next login.
  if (!auth.platform_admins.empty()) {
    const bool admin = std::any_of(auth.platform_admins.begin(), auth.platform_admins.end(),
                                   [&](const Id& id) { return id.text == claims.sub; });
    if (admin != user.platform_admin) {
      if (auto set = store::set_user_platform_admin(*tx, user.id, admin); !set)
        return std::unexpected(db_error(set.error()));
      // choose_login_binding reads the flag from this copy, so the copy has to follow the stored
      // change.
      user.platform_admin = admin;
    }
  }
  if (user.disabled_at) return refuse(LoginErrorCode::account_disabled);

  // With an active installation tenant the user's transaction commits
  // before the binding, which a transaction of its own decides.
  std::optional<store::Tx> second;
  auto tenant = find_installation_tenant(*tx);
  if (!tenant) return std::unexpected(db_error(tenant.error()));
  if (*tenant && (*tenant)->state == core::TenantState::active) {
    const core::Uuid tenant_id = (*tenant)->id;
    if (auto scoped = store::scope_tx_to_tenant(*tx, tenant_id); !scoped)
      return std::unexpected(db_error(scoped.error()));
    if (auto added = store::add_tenant_member(*tx, tenant_id, user.id, "oidc"); !added)
      return std::unexpected(db_error(added.error()));
    // Read back after the add because disabled_at decides. A disabled member is stopped here even
    // as a platform administrator, although choose_login_binding alone would go on to grant the
    // platform.
    auto member = store::find_tenant_member(*tx, tenant_id, user.id);
    if (!member) return std::unexpected(db_error(member.error()));
    if (!*member || (*member)->disabled_at) return refuse(LoginErrorCode::account_disabled);
    // An absent claim or a standard one gives an empty list, and the team sync still runs with it.
    const auto groups = claim_to_groups(custom_claim(claims.claims, auth.groups_claim));
    if (auto synced = store::sync_oidc_group_teams(*tx, tenant_id, user.id, groups); !synced)
      return std::unexpected(db_error(synced.error()));
    boost::json::array names;
    for (const auto& group : groups) names.emplace_back(group);
    boost::json::object details;
    details["groups"] = std::move(names);
    // Shares the transaction with the membership and team changes, so the event is stored only
    // together with them. Its details look like {"groups": ["ops", "dev"]}.
    if (auto audited = audit_user_login(*tx, tenant_id, user.id, std::move(details)); !audited)
      return std::unexpected(std::move(audited.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
    // An address the provider did not verify could be anyone's: it links
    // nothing, or it would inherit the directory entry's teams.
    const std::optional<std::string> verified_email =
        claims.email_verified ? claims.email : std::nullopt;
    // Runs between the two transactions: the membership is already committed, and the one that
    // decides the binding has not begun.
    link_oidc_user_to_directories(state, tenant_id, user.id, verified_email, claims.claims);
    auto next = store::begin_platform_tx(state.db);
    if (!next) return std::unexpected(db_error(next.error()));
    second.emplace(std::move(*next));
  }
  // Without an active tenant the first transaction is still open and holds the uncommitted user,
  // so the binding continues in it. Otherwise it has been committed and the second takes over.
  store::Tx& binding_tx = second ? *second : *tx;

  auto binding = choose_login_binding(binding_tx, user);
  if (!binding) {
    // A user with neither a membership nor the administrator flag is sent to the login error page
    // instead of getting a bare 401. Other errors pass through.
    if (binding.error().status == 401) return refuse(LoginErrorCode::account_disabled);
    return std::unexpected(std::move(binding.error()));
  }
  if (auto touched = store::touch_user_last_login(binding_tx, user.id); !touched)
    return std::unexpected(db_error(touched.error()));
  // Has to come before create_web_session, which opens a transaction of its own and could not see
  // a user that is still uncommitted.
  if (auto done = binding_tx.commit(); !done) return std::unexpected(db_error(done.error()));
  auto session = create_web_session(state, user.id, *binding);
  if (!session) return std::unexpected(std::move(session.error()));
  const std::string target =
      binding->kind == PrincipalScope::Kind::none ? std::string("/choose") : pending->return_to;
  http::Response response = found_redirect(target);
  // If the target was refused, the 500 answer goes out without the session cookie.
  if (response.status == 302) response.headers.add("set-cookie", session->cookie);
  return response;
}

}  // namespace td::api::auth::login
