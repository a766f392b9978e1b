/*
 * Serves the OAuth side of the MCP endpoint: discovery metadata, client registration,
 * authorization, tokens and revocation, and the consent and grant API. A client registers,
 * begin_authorization stores a pending request, approve_mcp_request puts the hash of a one-time
 * code on it, and exchange_code trades that code for a grant that refresh_tokens later renews.
 * These steps share their state through the database, while the registration throttle lives in the
 * process. Handlers that use the database run as blocking work, and they return failures as
 * finished responses.
 */
#include "td-api/mcp/oauth.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/login/throttle.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/auth/token_text.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/spec_tree.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mcp/url.hpp"
#include "td-api/mgmt/assistant/settings.hpp"
#include "td-api/openapi/body_forms.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/views/actors.hpp"
#include "td-api/views/mcp_grants.hpp"
#include "td-core/api/auth.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/types/role.hpp"
#include "td-core/unicode.hpp"
#include "td-core/web_url.hpp"
#include "td-store/identity.hpp"
#include "td-store/oauth.hpp"

namespace td::api::mcp {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using core::Uuid;

// One instance is made by mcp_oauth_routes and shared by its handlers, so registrations through
// that router count against the same throttle.
struct OAuthService {
  std::shared_ptr<state::AppState> state;
  // Registrations per client address, in this process.
  auth::login::LoginThrottle throttle;
};
using Service = std::shared_ptr<OAuthService>;

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, in UTF-8 0xC2
// then 0x80 to 0x9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// Codes, tokens and client secrets reach the store as this digest. The lookups below hash the
// presented text in the same way, so both sides must keep using this one function.
store::Bytes digest_bytes(std::string_view text) {
  const auto digest = core::sha256(text);
  return store::Bytes(digest.begin(), digest.end());
}

// Has no slash at its end, so that paths such as "/mcp" can be appended directly. It is also the
// issuer name, and must come out the same in the metadata and in the redirects.
std::string base_of(const state::AppState& state) {
  return public_base_url(state.config.server.public_url);
}

// --- answers -----------------------------------------------------------------

http::Response no_store_json_response(int status, const json::value& body) {
  http::Response response = http::json_response(status, core::to_json_text(body));
  // These bodies can hold a client secret or tokens, which no cache may keep.
  response.headers.set("cache-control", "no-store");
  return response;
}

// Without a description the member is left out of the body and not written as null.
http::Response oauth_error_response(int status, std::string_view error,
                                    std::optional<std::string_view> description) {
  json::object body;
  body["error"] = error;
  if (description) body["error_description"] = *description;
  return no_store_json_response(status, body);
}

http::Response invalid_grant_response(std::string_view description) {
  return oauth_error_response(400, "invalid_grant", description);
}

// A missing or malformed id, an unknown client and a wrong secret share this answer, so the caller
// cannot tell which of them it was.
http::Response invalid_client_response() {
  return oauth_error_response(401, "invalid_client", "unknown client or wrong secret");
}

// Problem documents are the error form of the consent and grant API, and of the authorization
// endpoint while the client is not yet known. The OAuth endpoints use them for database failures.
http::Response problem(const ApiError& error, const http::Request& request) {
  return server::api_error_response(error, request);
}

http::Response db_problem(const store::StoreError& error, const http::Request& request) {
  return problem(convert_db_error_to_api_error(error), request);
}

http::Response redirect_response(std::string location) {
  http::Response response;
  // 303 has the browser fetch the location with GET, whatever the method of the request was.
  response.status = 303;
  response.headers.set("location", std::move(location));
  return response;
}

// --- metadata ----------------------------------------------------------------

json::array strings(std::initializer_list<std::string_view> items) {
  json::array out;
  for (auto item : items) out.emplace_back(item);
  return out;
}

json::value resource_metadata(const state::AppState& state) {
  const std::string base = base_of(state);
  json::object out;
  out["resource"] = base + "/mcp";
  out["authorization_servers"] = json::array{json::value(base)};
  out["scopes_supported"] = strings({"mcp"});
  out["bearer_methods_supported"] = strings({"header"});
  out["resource_name"] = "Taldrin";
  return out;
}

// Clients choose their flow from these lists, so they must match what the handlers accept:
// response type code and S256 in begin_authorization, the two grant types in exchange_mcp_token,
// the three methods in register_client.
json::value server_metadata(const state::AppState& state) {
  const std::string base = base_of(state);
  json::object out;
  out["issuer"] = base;
  out["authorization_endpoint"] = base + "/oauth/authorize";
  out["token_endpoint"] = base + "/oauth/token";
  out["registration_endpoint"] = base + "/oauth/register";
  out["revocation_endpoint"] = base + "/oauth/revoke";
  out["response_types_supported"] = strings({"code"});
  out["grant_types_supported"] = strings({"authorization_code", "refresh_token"});
  out["code_challenge_methods_supported"] = strings({"S256"});
  out["token_endpoint_auth_methods_supported"] =
      strings({"none", "client_secret_post", "client_secret_basic"});
  out["revocation_endpoint_auth_methods_supported"] =
      strings({"none", "client_secret_post", "client_secret_basic"});
  out["scopes_supported"] = strings({"mcp"});
  // Promises the `iss` parameter on authorization responses. The error redirect, the approval and
  // the denial each add it; a new kind of redirect has to do so too.
  out["authorization_response_iss_parameter_supported"] = true;
  return out;
}

// --- registration ------------------------------------------------------------

// The registration body (api::OAuthClientRegistration): members of other
// names are ignored, and null counts as absent for the optional ones.
using ClientRegistration = api::OAuthClientRegistration;

// An absent name, an empty one and one made of white space all become "MCP client", so the consent
// page has a name to show.
std::string client_name_of(const std::optional<std::string>& given) {
  const std::string_view trimmed = given ? core::trim_white_space(*given) : std::string_view{};
  if (trimmed.empty()) return "MCP client";
  std::size_t pos = 0;
  // Counts code points and not bytes, so the cut does not fall inside a character. A name of 120
  // two-byte letters is cut to 100 letters, which are 200 bytes.
  for (int kept = 0; kept < 100 && pos < trimmed.size(); ++kept) core::next_code_point(trimmed, pos);
  return std::string(trimmed.substr(0, pos));
}

// Checks the body, the throttle and the metadata in that order and opens the transaction last, so
// a refused registration stores nothing. A confidential client gets its secret in this answer; the
// row holds just the hash.
http::Response register_client(OAuthService& service, const http::Request& request) {
  // The record reader's refusals name the member: "client_name: invalid
  // type: integer `5`, expected a string", "missing field `redirect_uris`".
  auto body = common::extract_json_body<ClientRegistration>(request);
  if (!body) return problem(body.error(), request);
  const auto& redirect_uris = body->redirect_uris;
  const auto& client_name = body->client_name;
  const auto& client_uri = body->client_uri;
  const auto& method = body->token_endpoint_auth_method;
  const auto& grant_types = body->grant_types;
  const auto& response_types = body->response_types;

  const auto address = auth::read_client_address(*service.state, request);
  // Asked after the body has been read, so a body that does not read is answered with its own
  // error before the throttle comes in.
  if (auto verdict = service.throttle.check_registration(address); verdict.refused) {
    http::Response refused = oauth_error_response(429, "temporarily_unavailable",
                                                  "too many registrations; try again later");
    refused.headers.set("retry-after", std::to_string(verdict.retry_after));
    return refused;
  }

  // all_of is true for an empty list, so emptiness needs its own test. One URI that is not allowed
  // refuses the whole registration.
  const bool uris_ok =
      !redirect_uris.empty() && redirect_uris.size() <= 10 &&
      std::all_of(redirect_uris.begin(), redirect_uris.end(),
                  [](const std::string& uri) { return is_allowed_redirect_uri(uri); });
  if (!uris_ok)
    return oauth_error_response(400, "invalid_redirect_uri",
                                "redirect_uris: 1 to 10 https URLs, or http to localhost");
  // A client that names no method becomes a confidential one and is given a secret. A public
  // client has to ask for "none".
  const std::string auth_method = method.value_or("client_secret_basic");
  if (auth_method != "none" && auth_method != "client_secret_post" &&
      auth_method != "client_secret_basic")
    return oauth_error_response(
        400, "invalid_client_metadata",
        "token_endpoint_auth_method: one of none, client_secret_post, client_secret_basic");
  if (api::has_unsupported_grant_type(grant_types) ||
      api::has_unsupported_response_type(response_types)) {
    const api::OAuthErrorAnswer answer = api::invalid_client_metadata_answer();
    return oauth_error_response(static_cast<int>(answer.status), answer.body.error,
                                answer.body.error_description);
  }

  const std::string name = client_name_of(client_name);
  // A client URI that is not kept does not refuse the registration; the client is stored without
  // one.
  const std::optional<std::string> kept_uri = api::keep_https_client_uri(client_uri);
  // Both are set or both stay empty. A client without a hash is a public one, and
  // authenticate_mcp_client then asks it for no secret.
  std::optional<std::string> secret;
  std::optional<store::Bytes> secret_hash;
  if (auth_method != "none") {
    secret = auth::generate_prefixed_token("tds_");
    secret_hash = digest_bytes(*secret);
  }
  const Uuid id = Uuid::v7();
  auto tx = store::begin_platform_tx(service.state->db);
  if (!tx) return db_problem(tx.error(), request);
  auto row = store::insert_oauth_client(*tx, id, name, kept_uri, redirect_uris, secret_hash);
  if (!row) return db_problem(row.error(), request);
  // Committed before the answer is built, so no client_id is handed out for a row that was not
  // saved.
  if (auto done = tx->commit(); !done) return db_problem(done.error(), request);

  // Filled from the stored row and not from the request, so the client learns the values that
  // hold, such as a shortened name.
  json::object out;
  out["client_id"] = row->id.to_string();
  // Whole seconds since 1970, the form RFC 7591 asks for.
  out["client_id_issued_at"] = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(row->created_at.time_since_epoch())
          .count());
  if (secret) {
    out["client_secret"] = *secret;
    // In RFC 7591 a 0 here means that the secret does not expire. The member is required whenever
    // a secret is issued.
    out["client_secret_expires_at"] = 0;
  }
  out["client_name"] = row->name;
  if (row->client_uri) out["client_uri"] = *row->client_uri;
  json::array uris;
  for (const auto& uri : row->redirect_uris) uris.emplace_back(uri);
  out["redirect_uris"] = std::move(uris);
  // The same two lists for each client, whatever it asked for, since they state what this server
  // grants.
  out["grant_types"] = strings({"authorization_code", "refresh_token"});
  out["response_types"] = strings({"code"});
  out["token_endpoint_auth_method"] = auth_method;
  return no_store_json_response(201, out);
}

// --- authorization endpoint --------------------------------------------------

std::optional<std::string> form_value(const FormPairs& pairs, std::string_view key) {
  // The pairs come from parse_form_unique, which refuses repeated names, so the first match is the
  // sole one. A parameter that is present but empty gives an empty string, not nullopt.
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

// Sends the browser back to the client with an error. The caller must first have matched
// redirect_uri against the client's registered ones, as this function sends the browser wherever
// it is told.
http::Response redirect_authorization_error(std::string_view issuer,
                                            const std::optional<std::string>& state,
                                            std::string_view redirect_uri, std::string_view error,
                                            std::string_view description) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"error", std::string(error)},
      {"error_description", std::string(description)},
      {"iss", std::string(issuer)}};
  // The client compares `state` with the one it sent. When it sent none, or an empty one, the
  // parameter is left out.
  if (state && !state->empty()) pairs.emplace_back("state", *state);
  auto location = build_client_redirect(redirect_uri, pairs);
  // If the parameters cannot be joined to the URI, the browser goes to the bare URI.
  return redirect_response(location.value_or(std::string(redirect_uri)));
}

// Works in two stages. Until the client and its redirect URI are known, errors are shown in the
// browser; after that they travel to the client by redirect. Moving a check across that border
// changes who gets to see its error.
http::Response begin_authorization(OAuthService& service, const http::Request& request) {
  auto query = parse_form_unique(request.query);
  if (!query) {
    // A browser shows it; no client is known to send it back to.
    http::Response refused =
        http::text_response(400, "Failed to deserialize query string: " + query.error().message);
    refused.plain_by_design = true;
    return refused;
  }
  const auto client_text = form_value(*query, "client_id");
  const ApiError unknown_client = make_api_error(400, "oauth.invalid_client", "unknown client_id");
  // A missing id and one that is not a UUID end like an unknown client, without a query to the
  // database.
  const auto client_id = client_text ? Uuid::parse(*client_text) : std::nullopt;
  if (!client_id) return problem(unknown_client, request);
  auto tx = store::begin_platform_tx(service.state->db);
  if (!tx) return db_problem(tx.error(), request);
  auto client = store::find_oauth_client_by_id(*tx, *client_id);
  // The lookup has two layers: the outer result tells of a database failure, the inner optional of
  // a client that does not exist.
  if (!client) return db_problem(client.error(), request);
  if (!*client) return problem(unknown_client, request);
  const auto& uris = (*client)->redirect_uris;
  std::string redirect_uri;
  if (auto given = form_value(*query, "redirect_uri")) {
    if (std::find(uris.begin(), uris.end(), *given) == uris.end())
      return problem(make_api_error(400, "oauth.invalid_redirect_uri",
                                    "redirect_uri is not registered for this client"),
                     request);
    redirect_uri = *given;
  } else if (uris.size() == 1) {
    // A request may leave redirect_uri out when there is a single registered one, since nothing is
    // left to choose. With two or more it must name one.
    redirect_uri = uris.front();
  } else {
    return problem(make_api_error(400, "oauth.invalid_redirect_uri",
                                  "redirect_uri is not registered for this client"),
                   request);
  }
  const std::string issuer = base_of(*service.state);
  const auto state = form_value(*query, "state");
  // Compared as an optional, so a missing response_type is refused in the same way as a wrong one.
  if (form_value(*query, "response_type") != std::optional<std::string>("code"))
    return redirect_authorization_error(issuer, state, redirect_uri, "unsupported_response_type",
                                        "response_type must be code");
  const auto challenge = form_value(*query, "code_challenge");
  // An S256 challenge is a SHA-256 digest in base64url: 32 bytes make 43 characters. A missing
  // method is refused as well, where PKCE itself would take it to mean plain.
  if (!challenge || form_value(*query, "code_challenge_method") != std::optional<std::string>("S256") ||
      challenge->size() < 43 || challenge->size() > 128)
    return redirect_authorization_error(issuer, state, redirect_uri, "invalid_request",
                                        "PKCE with code_challenge_method S256 is required");
  // `resource` may be left out, but a given one has to name this server's endpoint, so that no
  // token is asked for on behalf of another server.
  if (auto resource = form_value(*query, "resource");
      resource && !is_mcp_endpoint_resource(service.state->config.server.public_url, *resource))
    return redirect_authorization_error(issuer, state, redirect_uri, "invalid_target",
                                        "resource is not this server's MCP endpoint");
  // Keeps what later steps need: the redirect URI and the state for the way back, the challenge
  // for exchange_code. It uses the transaction in which the client was looked up.
  auto id = store::create_oauth_request(*tx, *client_id, redirect_uri, state, *challenge);
  if (!id) return db_problem(id.error(), request);
  if (auto done = tx->commit(); !done) return db_problem(done.error(), request);
  // Nothing is granted yet. The consent page gets just the id of the stored request and loads the
  // rest through get_mcp_request.
  return redirect_response(issuer + "/connect?request=" + id->to_string());
}

// --- client authentication and tokens ----------------------------------------

using ClientResult = td::Result<store::OAuthClientRecord, http::Response>;

// Finds the client from a Basic header or from the form fields and checks its secret. The error
// side is a finished response, which the callers return as it is. It works in the caller's
// transaction and leaves the commit to the caller.
ClientResult authenticate_mcp_client(store::Tx& tx, const http::Request& request,
                                     const std::optional<std::string>& form_id,
                                     const std::optional<std::string>& form_secret) {
  std::optional<std::string> id = form_id;
  std::optional<std::string> secret = form_secret;
  if (auto header = request.headers.get("authorization")) {
    // A header of another scheme, or one that does not read, is passed over and the form values
    // stand. A readable one replaces both id and secret, so the two are not mixed from different
    // sources.
    if (auto basic = read_basic_credential(*header)) {
      id = std::move(basic->id);
      secret = std::move(basic->secret);
    }
  }
  const auto client_id = id ? Uuid::parse(*id) : std::nullopt;
  if (!client_id) return std::unexpected(invalid_client_response());
  auto client = store::find_oauth_client_by_id(tx, *client_id);
  if (!client) return std::unexpected(db_problem(client.error(), request));
  if (!*client) return std::unexpected(invalid_client_response());
  // A client without a stored hash is public and passes with its id alone; what ties it to its
  // code is the PKCE verifier checked in exchange_code. A confidential client that sends no secret
  // fails here, before the comparison.
  if ((*client)->secret_hash &&
      (!secret || !store::oauth_client_secret_matches(**client, *secret)))
    return std::unexpected(invalid_client_response());
  // The first star opens the result, the second the optional; both were checked above.
  return std::move(**client);
}

// The plain texts go into the answer and the digests into the store. They are made together, so
// each digest belongs to the text next to it.
struct TokenPair {
  std::string access;
  std::string refresh;
  store::Bytes access_hash;
  store::Bytes refresh_hash;
};

TokenPair mint_mcp_token_pair() {
  TokenPair pair{auth::generate_prefixed_token("tdo_"), auth::generate_prefixed_token("tdr_"), {},
                 {}};
  pair.access_hash = digest_bytes(pair.access);
  pair.refresh_hash = digest_bytes(pair.refresh);
  return pair;
}

// To be called after the grant is committed: it hands out the plain tokens, which would match no
// row otherwise.
http::Response tokens_answer(const TokenPair& pair) {
  json::object out;
  out["access_token"] = pair.access;
  out["token_type"] = "Bearer";
  // The same constant sets access_expires_at in the stored grant, so the client's idea of the
  // lifetime agrees with the server's.
  out["expires_in"] = ACCESS_TOKEN_SECONDS;
  out["refresh_token"] = pair.refresh;
  out["scope"] = "mcp";
  return no_store_json_response(200, out);
}

// The form reader's refusal as it is: plain text, neither an OAuth error
// nor a problem document.
http::Response form_refusal(int status, std::string text) {
  http::Response refused = http::text_response(status, std::move(text));
  // Marks the plain text as intended, since other refusals here are JSON.
  refused.plain_by_design = true;
  return refused;
}

// A form body of the record T, refused as the HTTP layer's form reader
// refuses it (415, 422 plain text).
template <class T>
td::Result<T, http::Response> read_form_body(const http::Request& request,
                                             td::Result<T, std::string> (*read)(std::string_view)) {
  // A missing header reads as an empty type and ends in the 415 below.
  const auto type = request.headers.get("content-type");
  std::string_view media = type.value_or("");
  // Cuts off parameters: "application/x-www-form-urlencoded; charset=utf-8" is accepted. With no
  // semicolon, find gives npos and the whole text stays.
  media = media.substr(0, media.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  std::string lowered(media);
  // Media types do not depend on case. The inner cast is needed because tolower is undefined for
  // negative values, which a plain char can have.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered != "application/x-www-form-urlencoded")
    return std::unexpected(form_refusal(
        415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"));
  auto form = read(request.body);
  if (!form)
    return std::unexpected(form_refusal(422, "Failed to deserialize form body: " + form.error()));
  return std::move(*form);
}

// Uses two transactions on purpose. The first takes the code and commits before the checks that
// may refuse it, so a code is spent by the first attempt, even one with a wrong verifier. The
// second stores the grant. Joining them would bring the code back whenever a later check fails.
http::Response exchange_code(OAuthService& service, const http::Request& request, store::Tx tx,
                             const store::OAuthClientRecord& client,
                             const api::OAuthTokenRequest& form, const TokenPair& pair,
                             core::Timestamp now) {
  const auto& code = form.code;
  if (!code) return oauth_error_response(400, "invalid_request", "code is required");
  auto taken = store::take_oauth_request_by_code_hash(tx, digest_bytes(*code));
  if (!taken) return db_problem(taken.error(), request);
  std::optional<store::OAuthRequestRecord> row = std::move(*taken);
  if (row) {
    // A request that nobody approved is treated as if the code were unknown.
    if (!row->approved_at) {
      row.reset();
    } else if (*row->approved_at < now) {
      // Reached when the approval lies before `now`; an approval time equal to or after it counts
      // as fresh. The age is cut to whole seconds, so a code is still good at exactly CODE_SECONDS
      // and fails from the next full second on.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *row->approved_at);
      if (age.count() > CODE_SECONDS) row.reset();
    }
  }
  // The code is used up from here on, whatever follows.
  if (auto done = tx.commit(); !done) return db_problem(done.error(), request);
  // The code of another client gets the same answer as an unknown one, and by now it is used up.
  if (!row || row->client_id != client.id)
    return invalid_grant_response("unknown, used or expired code");
  // The URI stored by begin_authorization is what counts; a form that names a different one is
  // refused.
  if (const auto& given = form.redirect_uri; given && *given != row->redirect_uri)
    return invalid_grant_response("redirect_uri differs from the authorization request");
  const auto& verifier = form.code_verifier;
  // Shows that the caller is the one who began the authorization: it alone knows the text behind
  // the challenge. A missing verifier fails like a wrong one.
  if (!verifier || !verify_pkce_s256(*verifier, row->code_challenge))
    return invalid_grant_response("code_verifier does not match");
  // Both ids are dereferenced below, so they have to be present from here on.
  if (!row->tenant_id || !row->user_id) return invalid_grant_response("the request was not approved");
  // The first transaction ended with its commit, so the grant needs a new one.
  auto second = store::begin_platform_tx(service.state->db);
  if (!second) return db_problem(second.error(), request);
  // The user was a member when approving but may have left the tenant since, so membership is read
  // again before tokens exist.
  auto member = store::is_active_tenant_member(*second, *row->tenant_id, *row->user_id);
  if (!member) return db_problem(member.error(), request);
  if (!*member) return invalid_grant_response("the user is no longer a member");
  // The roles are those chosen at approval; absent ones stand for all of the user's. Both expiry
  // times count from the same `now` that the code's age was measured with.
  store::NewOAuthGrant grant{.id = Uuid::v7(),
                             .tenant_id = *row->tenant_id,
                             .client_id = client.id,
                             .user_id = *row->user_id,
                             .roles = row->roles,
                             .access_hash = pair.access_hash,
                             .access_expires_at = now + std::chrono::seconds(ACCESS_TOKEN_SECONDS),
                             .refresh_hash = pair.refresh_hash,
                             .refresh_expires_at =
                                 now + std::chrono::seconds(REFRESH_TOKEN_SECONDS)};
  if (auto inserted = store::insert_oauth_grant(*second, grant); !inserted)
    return db_problem(inserted.error(), request);
  if (auto touched = store::touch_oauth_client(*second, client.id); !touched)
    return db_problem(touched.error(), request);
  // The new grant and the client's touched record are saved together, and the tokens are sent
  // after that, so a failed commit leaves the client without tokens that do not work.
  if (auto done = second->commit(); !done) return db_problem(done.error(), request);
  return tokens_answer(pair);
}

// Renews a grant in place: the same row gets new digests and new expiry times for both tokens.
// Unlike exchange_code it needs one transaction, as nothing has to stay used up when a check
// fails.
http::Response refresh_tokens(const http::Request& request, store::Tx tx,
                              const store::OAuthClientRecord& client,
                              const api::OAuthTokenRequest& form, const TokenPair& pair,
                              core::Timestamp now) {
  const auto& refresh = form.refresh_token;
  if (!refresh) return oauth_error_response(400, "invalid_request", "refresh_token is required");
  const store::Bytes presented = digest_bytes(*refresh);
  auto grant = store::find_oauth_grant_by_refresh_hash(tx, presented);
  if (!grant) return db_problem(grant.error(), request);
  // Another client's token gets the same answer as an unknown one, so a refresh token is of use to
  // its own client alone.
  if (!*grant || (*grant)->client_id != client.id)
    return invalid_grant_response("unknown or expired refresh token");
  // Read at each refresh, so a user who has left the tenant gets no further tokens.
  auto member = store::is_active_tenant_member(tx, (*grant)->tenant_id, (*grant)->user_id);
  if (!member) return db_problem(member.error(), request);
  if (!*member) return invalid_grant_response("the user is no longer a member");
  // Only the refresh that still finds its own token in the row rotates it:
  // a refresh token works once, also when two refreshes race.
  auto rotated = store::rotate_oauth_grant_tokens(
      tx, (*grant)->id, presented, pair.access_hash,
      now + std::chrono::seconds(ACCESS_TOKEN_SECONDS), pair.refresh_hash,
      now + std::chrono::seconds(REFRESH_TOKEN_SECONDS));
  if (!rotated) return db_problem(rotated.error(), request);
  // 0 rows means that a rival refresh replaced the digest between the lookup and this update. The
  // return leaves the transaction uncommitted and the pair minted for this request unused.
  if (*rotated != 1) return invalid_grant_response("unknown or expired refresh token");
  if (auto done = tx.commit(); !done) return db_problem(done.error(), request);
  return tokens_answer(pair);
}

// Does what both grant types have in common, then hands the transaction over. The form is read
// first, since a refusal of it needs no database, and the client is authenticated before the grant
// type is looked at.
http::Response exchange_mcp_token(OAuthService& service, const http::Request& request) {
  auto form = read_form_body(request, &read_token_form);
  if (!form) return std::move(form.error());
  if (const auto& resource = form->resource;
      resource && !is_mcp_endpoint_resource(service.state->config.server.public_url, *resource))
    return oauth_error_response(400, "invalid_target",
                                "resource is not this server's MCP endpoint");
  auto tx = store::begin_platform_tx(service.state->db);
  if (!tx) return db_problem(tx.error(), request);
  auto client = authenticate_mcp_client(*tx, request, form->client_id, form->client_secret);
  if (!client) return std::move(client.error());
  // Taken once, so that the code's age and both expiry times refer to the same moment.
  const core::Timestamp now = core::now();
  // Made before the grant type is known; if the request is refused later, the pair is dropped
  // without having been stored.
  const TokenPair pair = mint_mcp_token_pair();
  const std::string& grant_type = form->grant_type;
  if (grant_type == "authorization_code")
    return exchange_code(service, request, std::move(*tx), *client, *form, pair, now);
  if (grant_type == "refresh_token")
    return refresh_tokens(request, std::move(*tx), *client, *form, pair, now);
  return oauth_error_response(400, "unsupported_grant_type", "authorization_code or refresh_token");
}

// Deletes the whole grant and not a single token, so the access token and the refresh token end
// together. The answer is 200 also when no grant was found, as RFC 7009 asks: the client's aim, a
// token that does not work, is met either way.
http::Response revoke_mcp_token(OAuthService& service, const http::Request& request) {
  auto form = read_form_body(request, &read_revocation_form);
  if (!form) return std::move(form.error());
  auto tx = store::begin_platform_tx(service.state->db);
  if (!tx) return db_problem(tx.error(), request);
  auto client = authenticate_mcp_client(*tx, request, form->client_id, form->client_secret);
  if (!client) return std::move(client.error());
  auto grant = store::find_oauth_grant_by_token_hash(*tx, digest_bytes(form->token));
  if (!grant) return db_problem(grant.error(), request);
  // A grant of another client is left alone, and the caller is not told that it exists.
  if (*grant && (*grant)->client_id == client->id) {
    if (auto deleted = store::delete_oauth_grant(*tx, (*grant)->id); !deleted)
      return db_problem(deleted.error(), request);
  }
  if (auto done = tx->commit(); !done) return db_problem(done.error(), request);
  http::Response ok;
  ok.status = 200;
  ok.headers.set("cache-control", "no-store");
  return ok;
}

// --- consent requests --------------------------------------------------------

ApiError request_not_found() { return make_not_found_error("authorization request"); }

// Consent is a person's decision, so callers without a session, such as API tokens, get this
// answer.
ApiError not_signed_in() {
  return make_api_error(403, "authz.denied", "authorizing an MCP client needs a signed-in user");
}

ApiError mcp_disabled() {
  return make_api_error(403, "mcp.disabled",
                        "MCP clients are off in this tenant (the assistant Settings' mcp)");
}

// The request and its client as copies, usable after the transaction that read them has ended.
struct Pending {
  store::OAuthRequestRecord request;
  store::OAuthClientRecord client;
};

// Used by the three consent handlers. It reads in a short transaction of its own, so the row can
// be gone by the time a caller acts on it; approve_mcp_request therefore checks the number of rows
// it changed.
td::Result<Pending, ApiError> load_pending_mcp_request(const state::AppState& state,
                                                       const Uuid& id) {
  auto tx = store::begin_platform_tx(state.db);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto row = store::find_pending_oauth_request(*tx, id);
  if (!row) return std::unexpected(convert_db_error_to_api_error(row.error()));
  if (!*row) return std::unexpected(request_not_found());
  auto client = store::find_oauth_client_by_id(*tx, (*row)->client_id);
  if (!client) return std::unexpected(convert_db_error_to_api_error(client.error()));
  // A request whose client no longer exists cannot be completed, so it is answered as if the
  // request itself were missing.
  if (!*client) return std::unexpected(request_not_found());
  if (auto done = tx->commit(); !done)
    return std::unexpected(convert_db_error_to_api_error(done.error()));
  return Pending{std::move(**row), std::move(**client)};
}

}  // namespace

namespace {

// Turns a form into a record by way of JSON: "token=abc" becomes {"token":"abc"} and is then read
// under the FORM_READING rules. Errors come back as bare text, which read_form_body puts behind
// its own prefix.
template <core::Record T>
td::Result<T, std::string> read_form_record(std::string_view body) {
  auto form = parse_form_unique(body);
  if (!form) return std::unexpected(form.error().message);
  json::object fields;
  // Repeated names were refused by the parser, so no value overwrites another here. Values enter
  // as strings, even those that look like numbers.
  for (auto& [key, value] : *form) fields[key] = json::string(value);
  auto record = core::from_json<T>(json::value(std::move(fields)), FORM_READING);
  if (!record) return std::unexpected(record.error().message);
  return std::move(*record);
}

}  // namespace

td::Result<api::OAuthTokenRequest, std::string> read_token_form(std::string_view body) {
  return read_form_record<api::OAuthTokenRequest>(body);
}

td::Result<api::OAuthRevocation, std::string> read_revocation_form(std::string_view body) {
  return read_form_record<api::OAuthRevocation>(body);
}

// The tenant's MCP switch, read from its head spec tree.
td::Result<spec::AssistantSettings, ApiError> tenant_assistant_settings(
    const state::AppState& state, const Uuid& tenant_id) {
  // Opened for the given tenant and finished before the settings are read from the tree, so
  // callers can open their own transaction afterwards.
  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto tree = common::load_head_spec_tree(*tx, tenant_id);
  if (!tree) return std::unexpected(convert_db_error_to_api_error(tree.error()));
  if (auto done = tx->commit(); !done)
    return std::unexpected(convert_db_error_to_api_error(done.error()));
  return mgmt::assistant::read_assistant_settings(*tree);
}

namespace {

// nullopt stands for a missing id as well as for one that is no UUID; the handlers answer both
// with bad_path_id.
std::optional<Uuid> path_id(const http::Request& request) {
  auto text = request.path_param("id");
  return text ? Uuid::parse(*text) : std::nullopt;
}

http::Response bad_path_id(const http::Request& request) {
  (void)request;
  return common::path_rejection("id", "UUID parsing failed");
}

http::Response tenant_refusal(const ApiError& error, const http::Request& request) {
  return problem(error, request);
}

// Its members have to match those that tenant_ref_schema describes.
json::value tenant_ref_json(const store::TenantRecord& tenant) {
  json::object out;
  out["id"] = tenant.id.to_string();
  out["slug"] = tenant.slug;
  out["display_name"] = tenant.display_name;
  return out;
}

json::array roles_json(const std::vector<auth::Role>& roles) {
  json::array out;
  for (auto role : roles) out.emplace_back(core::enum_text(role));
  return out;
}

// Gives the consent page what the user decides on. The tenant and the roles come from the session,
// not from the request, which belongs to no tenant until it is approved.
http::Response get_mcp_request(OAuthService& service, http::Request& request) {
  auto auth = auth::build_tenant_context(request, service.state, false);
  if (!auth) return tenant_refusal(auth.error(), request);
  const auto id = path_id(request);
  if (!id) return bad_path_id(request);
  if (!auth->principal.session) return problem(not_signed_in(), request);
  auto pending = load_pending_mcp_request(*service.state, *id);
  if (!pending) return problem(pending.error(), request);
  // A tenant with MCP switched off is not refused here: the page gets `enabled` as false and can
  // explain it. The refusal comes in approve_mcp_request.
  auto settings = tenant_assistant_settings(*service.state, auth->tenant_id());
  if (!settings) return problem(settings.error(), request);
  json::object out;
  out["id"] = pending->request.id.to_string();
  out["client_name"] = pending->client.name;
  out["client_uri"] =
      pending->client.client_uri ? json::value(*pending->client.client_uri) : json::value(nullptr);
  // Shows just the host, which tells the user where the browser will go without the rest of the
  // URI.
  out["redirect_host"] = url_host(pending->request.redirect_uri);
  out["tenant"] = tenant_ref_json(auth->tenant);
  out["roles"] = roles_json(auth::collect_sorted_roles(*auth));
  out["enabled"] = settings->mcp;
  // Ten minutes after creation: a request made at 12:00:00 shows 12:10:00.
  out["expires_at"] = core::format_rfc3339(pending->request.created_at + std::chrono::seconds(600));
  return http::json_response(200, core::to_json_text(out));
}

// A JSON body and not a 303, because the consent page makes this call itself and then sends the
// browser on.
http::Response redirect_answer(std::string location) {
  json::object out;
  out["redirect"] = std::move(location);
  return http::json_response(200, core::to_json_text(out));
}

// Checks the session, the tenant's switch and the roles, then approves the request and answers
// with the client's redirect URI. The code appears in plain text in that URI alone; the database
// gets its digest, by which exchange_code finds the request again.
http::Response approve_mcp_request(OAuthService& service, http::Request& request) {
  auto auth = auth::build_tenant_context(request, service.state, false);
  if (!auth) return tenant_refusal(auth.error(), request);
  const auto id = path_id(request);
  if (!id) return bad_path_id(request);
  // An empty body reads as {}; the record reader's refusals name the member:
  // "roles[1]: unknown variant `reader`, expected one of `viewer`, ...".
  auto body = common::extract_json_body<api::McpApproval>(request);
  if (!body) return problem(body.error(), request);
  // No list means all of the user's roles and is stored as absent, which is not the same as a list
  // naming them.
  const std::optional<std::vector<std::string>> roles = api::role_names(body->roles);
  if (!auth->principal.session) return problem(not_signed_in(), request);
  auto settings = tenant_assistant_settings(*service.state, auth->tenant_id());
  if (!settings) return problem(settings.error(), request);
  // Checked on the server at the moment of approval, as the switch may have changed since the page
  // was shown.
  if (!settings->mcp) return problem(mcp_disabled(), request);
  const auto held = auth::collect_sorted_roles(*auth);
  if (roles) {
    for (const auto& role : *roles) {
      // Dereferenced without a test: this relies on the body reader having refused unknown role
      // names above. If that check is loosened, `parsed` can be empty here.
      const auto parsed = core::enum_from_text<auth::Role>(role);
      // The user can pass on the roles they hold and no others. One that is not held refuses the
      // whole approval, where dropping it would leave the client with fewer roles than asked for.
      if (std::find(held.begin(), held.end(), *parsed) == held.end())
        return problem(make_api_error_with_detail(403, "authz.denied",
                                                  "you do not hold the role " + role),
                       request);
    }
  }
  auto pending = load_pending_mcp_request(*service.state, *id);
  if (!pending) return problem(pending.error(), request);
  const std::string code = auth::generate_prefixed_token("tdq_");
  // The approval and its audit event commit together: an approval is never
  // left without its record.
  auto tx = auth::open_tenant_transaction(*auth);
  if (!tx) return problem(tx.error(), request);
  // The approval is written under the platform scope, though the transaction is the tenant's. The
  // last argument, true, confines the setting to this transaction, so it does not stay on the
  // connection.
  if (auto scoped = tx->execute("SELECT set_config('taldrin.scope', 'platform', true)"); !scoped)
    return db_problem(scoped.error(), request);
  auto changed = store::approve_oauth_request(*tx, *id, auth->tenant_id(), auth->principal.id(),
                                              roles, digest_bytes(code));
  if (!changed) return db_problem(changed.error(), request);
  // The request was loaded in an earlier transaction and may have gone since. Returning here drops
  // the open transaction, so no audit event is written.
  if (*changed != 1) return problem(request_not_found(), request);
  // Taken back before the audit event is appended, so that the wider scope covers the approval and
  // nothing after it.
  if (auto scoped = tx->execute("SELECT set_config('taldrin.scope', '', true)"); !scoped)
    return db_problem(scoped.error(), request);
  json::object details;
  details["client"] = pending->client.name;
  if (roles) {
    json::array list;
    for (const auto& role : *roles) list.emplace_back(role);
    details["roles"] = std::move(list);
  } else {
    // Null in the audit event records that the client got all of the user's roles.
    details["roles"] = nullptr;
  }
  // Takes over the transaction and commits it, so the approval becomes final at this point. A
  // failure here means that no code is handed out.
  auto recorded = common::append_audit_and_commit(std::move(*tx), *auth, "mcp.authorize",
                                                  "mcp_client", pending->client.id,
                                                  std::move(details));
  if (!recorded) return problem(recorded.error(), request);
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"code", code}, {"iss", base_of(*service.state)}};
  // Returned just as the client sent it, so that it can match the answer to its own request.
  if (pending->request.state) pairs.emplace_back("state", *pending->request.state);
  auto location = build_client_redirect(pending->request.redirect_uri, pairs);
  // The URI passed is_allowed_redirect_uri at registration, so a failure points to stored data and
  // not to the caller; hence an internal error.
  if (!location) return problem(make_internal_error("stored redirect URI does not read"), request);
  return redirect_answer(std::move(*location));
}

// Deletes the pending request, so it cannot be approved afterwards, and sends the browser back
// with an error. The tenant's MCP switch is not asked, so a user can turn a request down while MCP
// is off.
http::Response deny_mcp_request(OAuthService& service, http::Request& request) {
  auto auth = auth::build_tenant_context(request, service.state, false);
  if (!auth) return tenant_refusal(auth.error(), request);
  const auto id = path_id(request);
  if (!id) return bad_path_id(request);
  if (!auth->principal.session) return problem(not_signed_in(), request);
  auto pending = load_pending_mcp_request(*service.state, *id);
  if (!pending) return problem(pending.error(), request);
  auto tx = store::begin_platform_tx(service.state->db);
  if (!tx) return db_problem(tx.error(), request);
  if (auto deleted = store::delete_oauth_request(*tx, *id); !deleted)
    return db_problem(deleted.error(), request);
  if (auto done = tx->commit(); !done) return db_problem(done.error(), request);
  // access_denied is the OAuth code for a user who said no. The state goes along as it does on
  // approval, so the client can tell which of its requests ended.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"error", "access_denied"}, {"iss", base_of(*service.state)}};
  if (pending->request.state) pairs.emplace_back("state", *pending->request.state);
  auto location = build_client_redirect(pending->request.redirect_uri, pairs);
  if (!location) return problem(make_internal_error("stored redirect URI does not read"), request);
  return redirect_answer(std::move(*location));
}

// --- grants ------------------------------------------------------------------

http::Response list_mcp_grants(OAuthService& service, http::Request& request) {
  auto auth = auth::build_tenant_context(request, service.state, true);
  if (!auth) return tenant_refusal(auth.error(), request);
  auto tx = auth::open_tenant_transaction(*auth);
  if (!tx) return problem(tx.error(), request);
  // The result has two layers: a check that failed is an error, while a plain "no" just narrows
  // the list below.
  auto admin = auth::check_authz_allowed(*auth, auth::Action::tenant_admin, authz::AuthzResource::tenant_object());
  if (!admin) return problem(admin.error(), request);
  // Left empty for an admin, which lists the whole tenant; anyone else gets the grants they gave
  // themselves.
  std::optional<Uuid> only_user;
  if (!*admin) only_user = auth->principal.id();
  auto list = views::list_mcp_grant_views(*tx, auth->tenant_id(), only_user);
  if (!list) return problem(list.error(), request);
  if (auto done = tx->commit(); !done) return db_problem(done.error(), request);
  return http::json_response(200, core::to_json(*list));
}

// A user may end their own grants, an admin those of the whole tenant. The grant is looked up
// within the caller's tenant, so an id from another tenant is not found.
http::Response revoke_mcp_grant(OAuthService& service, http::Request& request) {
  auto auth = auth::build_tenant_context(request, service.state, true);
  if (!auth) return tenant_refusal(auth.error(), request);
  const auto id = path_id(request);
  if (!id) return bad_path_id(request);
  auto tx = auth::open_tenant_transaction(*auth);
  if (!tx) return problem(tx.error(), request);
  const ApiError not_found = make_api_error_with_detail(404, "not_found", "grant not found");
  auto grant = store::find_oauth_grant_in_tenant(*tx, auth->tenant_id(), *id);
  if (!grant) return db_problem(grant.error(), request);
  if (!*grant) return problem(not_found, request);
  if ((*grant)->user_id != auth->principal.id()) {
    auto admin = auth::check_authz_allowed(*auth, auth::Action::tenant_admin, authz::AuthzResource::tenant_object());
    // Answers as if the grant did not exist: a 403 would tell a user without the right that the id
    // is real. A check that could not be made ends in the same way.
    if (!admin || !*admin) return problem(not_found, request);
  }
  if (auto deleted = store::delete_oauth_grant(*tx, *id); !deleted)
    return db_problem(deleted.error(), request);
  // Keeps the client's name and the user in the audit event, since the row that held them is
  // deleted in this transaction.
  json::object details;
  details["client"] = (*grant)->client_name;
  details["user"] = (*grant)->user_id.to_string();
  // The deletion and its audit event share one commit, so if the event cannot be written the grant
  // stays.
  auto recorded = common::append_audit_and_commit(std::move(*tx), *auth, "mcp.revoke",
                                                  "mcp_grant", *id, std::move(details));
  if (!recorded) return problem(recorded.error(), request);
  http::Response done;
  done.status = 204;
  return done;
}

// --- descriptions ------------------------------------------------------------

using namespace openapi;

Schema string_list() { return ArraySchema{typed(Type::string), std::nullopt}; }

// Described as not required, because begin_authorization itself handles a missing parameter and
// answers with its own OAuth error or problem document.
Parameter query_text(std::string name, std::optional<std::string> description = std::nullopt) {
  Parameter p;
  p.name = std::move(name);
  p.location = ParameterLocation::query;
  p.required = false;
  p.description = std::move(description);
  p.schema = typed(Type::string);
  return p;
}

Parameter uuid_path(std::string description) {
  Parameter p = id_parameter();
  p.description = std::move(description);
  return p;
}

// The refusal of a caller that is no signed-in user: an API token.
Response signed_in_only() {
  return response_with("`authz.denied`: authorizing an MCP client needs a signed-in user, not an "
                       "API token.",
                       "application/problem+json", schema_ref("Problem"));
}

RequestBody content_body(std::string type, std::string_view component) {
  RequestBody body;
  body.content.set(std::move(type), Content{schema_ref(component)});
  body.required = true;
  return body;
}

void oauth_error_schema(NamedSchemas& out) {
  // The text is split after \xA7 because a hex escape takes in the hex digits that follow it:
  // written as one literal, the 5 of "5.2" would become part of the escape.
  out.emplace_back("OAuthError",
                   object_of({{"error", typed(Type::string)},
                              {"error_description", or_null(Type::string), false}},
                             "An OAuth error response (RFC 6749 \xC2\xA7" "5.2)."));
}

// Describes the output of resource_metadata; a member added there has to be added here too.
void metadata_schemas(NamedSchemas& out) {
  out.emplace_back("OAuthResourceMetadata",
                   object_of({{"resource", typed(Type::string)},
                              {"authorization_servers", string_list()},
                              {"scopes_supported", string_list()},
                              {"bearer_methods_supported", string_list()},
                              {"resource_name", typed(Type::string)}},
                             "Protected resource metadata (RFC 9728)."));
}

// Mirrors server_metadata member by member, so the two have to change together.
void server_metadata_schemas(NamedSchemas& out) {
  out.emplace_back(
      "OAuthServerMetadata",
      object_of({{"issuer", typed(Type::string)},
                 {"authorization_endpoint", typed(Type::string)},
                 {"token_endpoint", typed(Type::string)},
                 {"registration_endpoint", typed(Type::string)},
                 {"revocation_endpoint", typed(Type::string)},
                 {"response_types_supported", string_list()},
                 {"grant_types_supported", string_list()},
                 {"code_challenge_methods_supported", string_list()},
                 {"token_endpoint_auth_methods_supported", string_list()},
                 {"revocation_endpoint_auth_methods_supported", string_list()},
                 {"scopes_supported", string_list()},
                 {"authorization_response_iss_parameter_supported", typed(Type::boolean)}},
                "Authorization server metadata (RFC 8414)."));
}

// A list that may also be null, for the members of a registration where null counts as absent.
Schema nullable_list() {
  return ArraySchema{.items = typed(Type::string), .description = std::nullopt, .or_null = true};
}

// A trailing false marks a member that may be missing. In the answer these are the secret with its
// expiry, which a public client does not get, and client_uri, which is left out when none was
// kept.
void registration_schemas(NamedSchemas& out) {
  out.emplace_back(
      "OAuthClientRegistration",
      object_of({{"redirect_uris", string_list()},
                 {"client_name", or_null(Type::string), false},
                 {"client_uri", or_null(Type::string), false},
                 {"token_endpoint_auth_method",
                  or_null(Type::string, std::nullopt,
                          "`none`, `client_secret_post` or `client_secret_basic` (default)."),
                  false},
                 {"grant_types", nullable_list(), false},
                 {"response_types", nullable_list(), false}}));
  out.emplace_back(
      "OAuthClient",
      object_of({{"client_id", typed(Type::string)},
                 {"client_id_issued_at", typed(Type::integer, "int64")},
                 {"client_secret",
                  with_text(typed(Type::string), "Only for a confidential client; shown once."),
                  false},
                 {"client_secret_expires_at", typed(Type::integer, "int64"), false},
                 {"client_name", typed(Type::string)},
                 {"client_uri", typed(Type::string), false},
                 {"redirect_uris", string_list()},
                 {"grant_types", string_list()},
                 {"response_types", string_list()},
                 {"token_endpoint_auth_method", typed(Type::string)}},
                "A registered client (RFC 7591 \u00a73.2.1)."));
  oauth_error_schema(out);
}

// Describes grant_type as the one required member. Whether code or refresh_token has to be there
// depends on the grant type, which this schema does not express; exchange_code and refresh_tokens
// check it.
void token_schemas(NamedSchemas& out) {
  ObjectSchema request = object_of(
      {{"grant_type", with_text(typed(Type::string), "`authorization_code` or `refresh_token`.")},
       {"code", or_null(Type::string), false},
       {"redirect_uri", or_null(Type::string), false},
       {"code_verifier", or_null(Type::string), false},
       {"refresh_token", or_null(Type::string), false},
       {"client_id", or_null(Type::string), false},
       {"client_secret", or_null(Type::string), false},
       {"resource", or_null(Type::string), false}});
  out.emplace_back("OAuthTokenRequest", std::move(request));
  out.emplace_back("OAuthTokens",
                   object_of({{"access_token", typed(Type::string)},
                              {"token_type", with_text(typed(Type::string), "`Bearer`.")},
                              {"expires_in", typed(Type::integer, "int64")},
                              {"refresh_token", typed(Type::string)},
                              {"scope", typed(Type::string)}}));
  oauth_error_schema(out);
  add_problem_schemas(out);
}

// The client fields may be missing because a client can send them in a Basic header instead.
void revocation_schemas(NamedSchemas& out) {
  out.emplace_back("OAuthRevocation", object_of({{"token", typed(Type::string)},
                                                 {"client_id", or_null(Type::string), false},
                                                 {"client_secret", or_null(Type::string), false}}));
  oauth_error_schema(out);
  add_problem_schemas(out);
}

void tenant_ref_schema(NamedSchemas& out) {
  out.emplace_back("TenantRef", object_of({{"id", typed(Type::string, "uuid")},
                                           {"slug", typed(Type::string)},
                                           {"display_name", typed(Type::string)}}));
}

// A list of roles; `or_null`: the type list array and null, the text on
// the property.
Schema role_list(std::optional<std::string> text, bool or_null) {
  return ArraySchema{schema_ref(core::enum_schema_name<core::Role>()), std::move(text), or_null};
}

// Covers the consent routes as a group: the pending request, the approval body and the redirect
// that approving and denying both return.
void request_schemas(NamedSchemas& out) {
  out.emplace_back(
      "McpRequest",
      object_of(
          {{"id", typed(Type::string, "uuid")},
           {"client_name", typed(Type::string)},
           {"client_uri", or_null(Type::string), false},
           {"redirect_host", with_text(typed(Type::string), "Where the browser goes back to.")},
           {"tenant", described_ref("TenantRef", "The tenant the client gets access to: the session's.")},
           {"roles", role_list("The roles the user can give the client: theirs.", false)},
           {"enabled", with_text(typed(Type::boolean),
                                 "Whether the tenant lets MCP clients connect (the assistant "
                                 "Settings'\n`mcp`); approving fails otherwise.")},
           {"expires_at", typed(Type::string)}},
          "An authorization request as the consent page shows it."));
  tenant_ref_schema(out);
  out.push_back(named_enum_schema<core::Role>());
  out.emplace_back("McpApproval",
                   object_of({{"roles",
                               role_list("The roles the client acts with, at most the user's; "
                                         "absent: all of\ntheirs.",
                                         true),
                               false}}));
  out.emplace_back("McpRedirect", object_of({{"redirect", typed(Type::string)}},
                                            "Where the consent page sends the browser."));
  add_problem_schemas(out);
}

// The role list may be missing here, which stands for a client that acts with all of the user's
// roles.
void grant_schemas(NamedSchemas& out) {
  out.emplace_back("McpGrantList", items_of("McpGrant"));
  out.emplace_back(
      "McpGrant",
      object_of({{"id", typed(Type::string, "uuid")},
                 {"client_id", typed(Type::string, "uuid")},
                 {"client_name", typed(Type::string)},
                 {"user", schema_ref("ActorRef")},
                 {"roles", role_list("The roles the user gave the client; absent: all of theirs.",
                                     false),
                  false},
                 {"created_at", typed(Type::string, "date-time")},
                 {"last_used_at", or_null(Type::string, "date-time"), false},
                 {"expires_at", with_text(typed(Type::string, "date-time"),
                                          "The grant ends unless the client refreshes it before.")}},
                "An MCP client's access as a user."));
  add_actor_ref_schemas(out);
  out.push_back(named_enum_schema<core::Role>());
  add_problem_schemas(out);
}

// The form reader's refusals, in plain text rather than OAuth errors.
Response form_refused() {
  return response_with("The body is not `application/x-www-form-urlencoded` (in plain text).",
                       "text/plain", typed(Type::string));
}
Response form_unread() {
  return response_with("The form does not read as the request (in plain text).", "text/plain",
                       typed(Type::string));
}

Response json_answer(std::string text, std::string_view component) {
  return response_with(std::move(text), "application/json", schema_ref(component));
}

// Turns a plain function into a coroutine handler whose body runs on the blocking pool, so that
// database calls do not hold up an executor thread. The inner lambda may refer to the request
// because the coroutine waits for it to end. The coroutine reads `service` and `body` from the
// lambda object, so the handler has to outlive the call.
template <class F>
http::Handler blocking(Service service, F body) {
  return [service, body](http::Request& request) -> asio::awaitable<http::Response> {
    co_return co_await state::run_blocking(*service->state->blocking,
                                           [&] { return body(*service, request); });
  };
}

}  // namespace

std::string public_base_url(std::string_view public_url) {
  while (!public_url.empty() && public_url.back() == '/') public_url.remove_suffix(1);
  return std::string(public_url);
}

bool is_mcp_endpoint_resource(std::string_view public_url, std::string_view resource) {
  while (!resource.empty() && resource.back() == '/') resource.remove_suffix(1);
  return resource == public_base_url(public_url) + "/mcp";
}

bool verify_pkce_s256(std::string_view verifier, std::string_view challenge) {
  // The length range of RFC 7636. It is checked before the hash is computed.
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  const auto digest = core::sha256(verifier);
  const std::string encoded = core::base64url_encode(std::span<const std::uint8_t>(digest));
  // The lengths are compared first, because CRYPTO_memcmp reads the given number of bytes from
  // both sides. Its time does not depend on where the texts differ, unlike that of ==.
  return encoded.size() == challenge.size() &&
         CRYPTO_memcmp(encoded.data(), challenge.data(), encoded.size()) == 0;
}

bool is_allowed_redirect_uri(std::string_view uri) {
  if (uri.size() > api::kMaxClientUriBytes || has_control_character(uri)) return false;
  auto url = core::parse_web_url(uri);
  if (!url || url->fragment || !url->host) return false;
  if (url->scheme == "https") return !url->host->empty();
  if (url->scheme == "http")
    return *url->host == "localhost" || *url->host == "127.0.0.1" || *url->host == "[::1]";
  return false;
}

// Reads the id and secret from an Authorization value. nullopt says that there is no readable
// Basic credential, which is not an error by itself: authenticate_mcp_client then goes on with the
// form fields.
std::optional<BasicCredential> read_basic_credential(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  if (!value.starts_with("Basic ")) return std::nullopt;
  std::string_view rest = value.substr(6);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  auto decoded = core::base64_decode(rest);
  if (!decoded) return std::nullopt;
  const std::string text(decoded->begin(), decoded->end());
  if (!core::is_valid_utf8(text)) return std::nullopt;
  // The first colon divides the two, so a secret may hold further colons, while one inside the id
  // has to arrive encoded.
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // OAuth has clients form-encode both parts before joining them, so each is decoded after the
  // split. "abc:p%3Aq" gives the id "abc" and the secret "p:q"; decoding first could turn an
  // encoded colon into a divider.
  return BasicCredential{form_decode_value(std::string_view(text).substr(0, colon)),
                         form_decode_value(std::string_view(text).substr(colon + 1))};
}

// Builds the router with handlers, schemas and descriptions side by side. The handlers hold the
// service by shared pointer, so it lives as long as the routes do. Status codes and bodies are
// described by hand here and have to follow the handlers when those change.
http::Router mcp_oauth_routes(std::shared_ptr<state::AppState> state) {
  auto service = std::make_shared<OAuthService>();
  service->state = std::move(state);
  http::Router router;
  // Serves two paths. It builds its answer from the configuration without a database call, so it
  // is not wrapped in `blocking`.
  const auto metadata = [service](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::json_response(200, core::to_json_text(resource_metadata(*service->state)));
  };
  // The list with one empty requirement is how OpenAPI says that a route needs no authentication;
  // clients read this before they have a token.
  router.route("GET", "/.well-known/oauth-protected-resource/mcp",
               {.id = "getMcpResourceMetadata",
                .responses = {{"200", json_answer("Protected resource metadata of the MCP "
                                                  "endpoint (RFC 9728).",
                                                  "OAuthResourceMetadata")}},
                .security = std::vector<SecurityRequirement>{SecurityRequirement{}}},
               "mcp", metadata_schemas, metadata);
  router.route("GET", "/.well-known/oauth-protected-resource",
               {.id = "getResourceMetadata",
                .responses = {{"200", json_answer("The same, at the root for clients that look "
                                                  "there.",
                                                  "OAuthResourceMetadata")}},
                .security = std::vector<SecurityRequirement>{SecurityRequirement{}}},
               "mcp", metadata_schemas, metadata);
  router.route(
      "GET", "/.well-known/oauth-authorization-server",
      {.id = "getAuthorizationServerMetadata",
       .responses = {{"200", json_answer("Authorization server metadata (RFC 8414).",
                                         "OAuthServerMetadata")}},
       .security = std::vector<SecurityRequirement>{SecurityRequirement{}}},
      "mcp", server_metadata_schemas,
      [service](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::json_response(200, core::to_json_text(server_metadata(*service->state)));
      });
  {
    Response throttled = json_answer("Too many registrations from the client address; "
                                     "`Retry-After`.",
                                     "OAuthError");
    // Matches the retry-after header that register_client sets when the throttle refuses.
    throttled.headers["Retry-After"] = Header{typed(Type::integer, "int64")};
    router.route("POST", "/oauth/register",
                 {.id = "registerMcpClient",
                  .request_body = content_body("application/json", "OAuthClientRegistration"),
                  .responses = {{"201", json_answer("Registered.", "OAuthClient")},
                                {"400", json_answer("`invalid_redirect_uri` or "
                                                    "`invalid_client_metadata`.",
                                                    "OAuthError")},
                                {"429", std::move(throttled)}},
                  .security = std::vector<SecurityRequirement>{SecurityRequirement{}}},
                 "mcp", registration_schemas,
                 common::reading_json_body<ClientRegistration>(
                     blocking(service, [](OAuthService& s, http::Request& r) {
                       return register_client(s, r);
                     })));
  }
  {
    Response to_consent = bare_response("To the consent page (`/connect?request=\xE2\x80\xA6`), "
                                        "or back to the client with an `error`.");
    to_consent.headers["Location"] = Header{typed(Type::string)};
    // A query string that cannot be read (a parameter given twice) is
    // refused in plain text, before the client is known.
    Response refused = response_with(
        "`oauth.invalid_client`: `client_id` names no client; `oauth.invalid_redirect_uri`: "
        "`redirect_uri` is not one of the client's; or a query string that cannot be read (in "
        "plain text): the user is not sent back.",
        "application/problem+json", schema_ref("Problem"));
    // One status with two content types: begin_authorization answers an unreadable query in plain
    // text, the other refusals as problem documents.
    refused.content.set("text/plain", Content{typed(Type::string)});
    router.route(
        "GET", "/oauth/authorize",
        {.id = "authorizeMcpClient",
         .parameters = {query_text("response_type"), query_text("client_id"),
                        query_text("redirect_uri"), query_text("state"),
                        query_text("code_challenge"),
                        query_text("code_challenge_method", "`S256`."), query_text("scope"),
                        query_text("resource", "The MCP endpoint's URL (RFC 8707), if given.")},
         .responses = {{"303", std::move(to_consent)}, {"400", std::move(refused)}},
         .security = std::vector<SecurityRequirement>{SecurityRequirement{}}},
        "mcp", [](NamedSchemas& out) { add_problem_schemas(out); },
        blocking(service,
                 [](OAuthService& s, http::Request& r) { return begin_authorization(s, r); }));
  }
  // Open in the description because the client authenticates itself inside the request, by Basic
  // header or form fields, which authenticate_mcp_client checks.
  router.route(
      "POST", "/oauth/token",
      {.id = "mcpToken",
       .request_body = content_body("application/x-www-form-urlencoded", "OAuthTokenRequest"),
       .responses = {{"200", json_answer("Tokens.", "OAuthTokens")},
                     {"400", json_answer("`invalid_grant`, `invalid_request`, `invalid_target` or "
                                         "`unsupported_grant_type`.",
                                         "OAuthError")},
                     {"401", json_answer("`invalid_client`.", "OAuthError")},
                     {"415", form_refused()},
                     {"422", form_unread()}},
       .security = std::vector<SecurityRequirement>{SecurityRequirement{}}},
      "mcp", token_schemas,
      openapi::with_body_reading(
          blocking(service,
                   [](OAuthService& s, http::Request& r) { return exchange_mcp_token(s, r); }),
          openapi::body_reading<api::OAuthTokenRequest, FORM_READING>()));
  // No 404 is described, as a token that matches no grant is answered with 200 too.
  router.route(
      "POST", "/oauth/revoke",
      {.id = "revokeMcpToken",
       .request_body = content_body("application/x-www-form-urlencoded", "OAuthRevocation"),
       .responses = {{"200", bare_response("The grant holding the token is gone, if the client "
                                           "held one (RFC 7009).")},
                     {"401", json_answer("`invalid_client`.", "OAuthError")},
                     {"415", form_refused()},
                     {"422", form_unread()}},
       .security = std::vector<SecurityRequirement>{SecurityRequirement{}}},
      "mcp", revocation_schemas,
      openapi::with_body_reading(
          blocking(service,
                   [](OAuthService& s, http::Request& r) { return revoke_mcp_token(s, r); }),
          openapi::body_reading<api::OAuthRevocation, FORM_READING>()));
  router.route(
      "GET", "/api/v1/mcp/requests/{id}",
      {.id = "getMcpRequest",
       .parameters = {uuid_path("The request id from `/connect?request=`.")},
       .responses = {{"200", json_answer("The pending request.", "McpRequest")},
                     {"403", signed_in_only()},
                     {"404", response_ref(not_found_response().first)}},
       // Only a signed-in user authorizes a client: an API token is refused.
       .security = session_security("GET")},
      "mcp", request_schemas,
      blocking(service, [](OAuthService& s, http::Request& r) { return get_mcp_request(s, r); }));
  // The body is read as McpApproval, and an empty one counts as {}, so approving without naming
  // roles gives the client all of the user's.
  router.route(
      "POST", "/api/v1/mcp/requests/{id}/approve",
      {.id = "approveMcpRequest",
       .parameters = {uuid_path("The request id.")},
       .request_body = json_body("McpApproval"),
       .responses = {{"200", json_answer("Approved: the client's redirect URI with the code.",
                                         "McpRedirect")},
                     {"403", response_with("`mcp.disabled`: the tenant does not let MCP clients "
                                           "connect; `authz.denied`: a role the user does not "
                                           "hold, or the caller is no signed-in user (an API "
                                           "token).",
                                           "application/problem+json", schema_ref("Problem"))},
                     {"404", response_ref(not_found_response().first)}},
       .security = session_security("POST")},
      "mcp", request_schemas,
      common::reading_json_body<api::McpApproval>(blocking(
          service, [](OAuthService& s, http::Request& r) { return approve_mcp_request(s, r); })));
  // Takes no body: the request id in the path says everything that a denial needs.
  router.route(
      "POST", "/api/v1/mcp/requests/{id}/deny",
      {.id = "denyMcpRequest",
       .parameters = {uuid_path("The request id.")},
       .responses = {{"200", json_answer("Denied: the client's redirect URI with `access_denied`.",
                                         "McpRedirect")},
                     {"403", signed_in_only()},
                     {"404", response_ref(not_found_response().first)}},
       .security = session_security("POST")},
      "mcp", request_schemas,
      blocking(service, [](OAuthService& s, http::Request& r) { return deny_mcp_request(s, r); }));
  // Unlike the consent routes this one names no session security, and list_mcp_grants does not ask
  // for a session.
  router.route(
      "GET", "/api/v1/mcp/grants",
      {.id = "listMcpGrants",
       .responses = {{"200", json_answer("The caller's grants; an admin's: every grant of the "
                                         "tenant.",
                                         "McpGrantList")}}},
      "mcp", grant_schemas,
      blocking(service, [](OAuthService& s, http::Request& r) { return list_mcp_grants(s, r); }));
  // The 404 also stands for a grant of another user when the caller is no admin, so there is no
  // 403 to describe.
  router.route(
      "DELETE", "/api/v1/mcp/grants/{id}",
      {.id = "revokeMcpGrant",
       .parameters = {uuid_path("Grant id.")},
       .responses = {{"204", bare_response("Revoked: the client's tokens stop working.")},
                     {"404", response_ref(not_found_response().first)}}},
      "mcp", grant_schemas,
      blocking(service, [](OAuthService& s, http::Request& r) { return revoke_mcp_grant(s, r); }));
  return router;
}

}  // namespace td::api::mcp
