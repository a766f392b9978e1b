/*
 * Runs the login flow against an OpenID Connect provider. OidcState discovers the provider's
 * document and keys once, caches them and carries each outbound call through the egress check.
 * oidc_client binds that metadata to a redirect URI; oidc_authorize_url then produces the URL
 * together with the state, nonce and verifier, which the caller must keep until the login returns.
 * exchange_code needs that same verifier to redeem the code, and verify_client_id_token needs the
 * same nonce to check the resulting token.
 */
#include "td-api/oidc/client.hpp"

#include <fstream>
#include <sstream>

#include <openssl/rand.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "td-api/outbound.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_read.hpp"
#include "td-core/unicode.hpp"
#include "td-core/url.hpp"

namespace td::api::oidc {

namespace {

// Discovery documents, key sets and token answers are small.
constexpr std::size_t MAX_ANSWER = 1 << 20;

// The argument counts random bytes, not characters of the result. A failing generator throws
// instead of returning an error, so no login goes ahead with predictable values.
std::string random_text(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1)
    throw std::runtime_error("the random generator failed");
  return core::base64url_encode(buffer);
}

// application/x-www-form-urlencoded: everything but the unreserved
// characters percent-encoded.
void form_encode(std::string_view text, core::WipedText::String& out) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Working on the unsigned value keeps the shift below within 0 to 15 for bytes from 0x80 up. A
    // space (0x20) becomes "%20" rather than "+", and 0xE9 becomes "%E9".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0x0f];
    }
  }
}

// Only the value is encoded; the name is written as it stands, so it must consist of characters
// that need no encoding, as the literals used here do.
void form_field(core::WipedText& body, std::string_view name, std::string_view value) {
  if (!body.empty()) body.append("&");
  body.append(name);
  body.append("=");
  form_encode(value, body.str());
}

// A member of another type counts as absent, so a numeric "issuer" is reported the same way as a
// missing one.
std::optional<std::string> text_member(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

Result<boost::json::object> json_object(std::string_view text, std::string_view what) {
  auto doc = core::read_json(text, {.max_depth = 32});
  if (!doc) return fail(std::string(what) + ": " + doc.error().message());
  if (!doc->is_object()) return fail(std::string(what) + " is not a JSON object");
  return std::move(doc->as_object());
}

std::unexpected<Error> discovery_failed(const std::string& cause) {
  return fail("oidc.discovery", "OIDC discovery: " + cause);
}

Result<std::string> fetch(const OidcState& state, const std::string& url, std::string_view what) {
  OutboundRequest request;
  request.url = url;
  request.headers.emplace_back("Accept", "application/json");
  auto answer = state.oidc_outbound_call(request);
  if (!answer) return fail(std::string(what) + ": " + answer.error().message);
  // Exactly 200 is required; another success status such as 204 is refused as well, since a
  // document is expected in the body.
  if (answer->status != 200)
    return fail(std::string(what) + " answered " + core::http_status_text(answer->status));
  return std::string(answer->body.view());
}

}  // namespace

Result<std::optional<OidcSettings>> oidc_settings_from(const Auth& auth) {
  if (!auth.oidc_enabled()) return std::optional<OidcSettings>();
  OidcSettings settings;
  settings.issuer = *auth.oidc_issuer;
  settings.client_id = auth.oidc_client_id->text;
  settings.audiences = auth.oidc_audiences;
  if (auth.oidc_client_secret_file) {
    const auto& path = *auth.oidc_client_secret_file;
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("config.auth", "oidc_client_secret_file: cannot read " + path.string());
    core::WipedText content;
    char buffer[512];
    // The last, shorter read sets the stream's fail state but still delivers bytes, which the
    // gcount test catches. A file of 700 bytes arrives as 512 and then 188; the next read yields 0
    // and ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
      content.append(std::string_view(buffer, static_cast<std::size_t>(in.gcount())));
    // The stack buffer still holds part of the secret after the loop, so it is cleared explicitly.
    core::wipe_memory(buffer, sizeof buffer);
    // Trimming keeps a final newline, which editors often add, out of the secret. The result is a
    // view into content, so it must be used before content goes out of scope.
    const auto secret = core::trim_white_space(content.view());
    if (secret.empty())
      return fail("config.auth", "oidc_client_secret_file: " + path.string() + " is empty");
    settings.client_secret.emplace(secret);
  }
  return std::optional<OidcSettings>(std::move(settings));
}

OidcState::OidcState(OidcSettings settings, std::vector<IpNetwork> egress_deny,
                     std::chrono::milliseconds timeout)
    : settings_(std::move(settings)), egress_deny_(std::move(egress_deny)), timeout_(timeout) {}

Result<core::HttpResponse> OidcState::oidc_outbound_call(const OutboundRequest& request) const {
  // The check comes first and supplies the client that sends the request, so a refused destination
  // is not contacted for the request itself.
  auto checked = check_egress_allowed(egress_deny_, request.url, timeout_);
  if (!checked)
    return fail(checked.error().code, checked.error().detail.value_or(checked.error().title));
  core::HttpRequest http;
  http.method = request.method;
  http.url = request.url;
  for (const auto& [name, value] : request.headers) http.headers.push_back({name, value});
  // The body is passed as a view, not a copy; request has to stay unchanged until send returns.
  http.body = request.body.view();
  http.max_body = MAX_ANSWER;
  return checked->client.send(http);
}

Result<std::shared_ptr<const ProviderMetadata>> OidcState::metadata() {
  // The common path: once discovery has succeeded, callers read the shared pointer without taking
  // the mutex.
  if (auto cached = metadata_.load()) return cached;
  std::lock_guard lock(discovery_mutex_);
  // Looks again under the lock, because another caller may have finished discovery while this one
  // waited. Without it, each waiting caller would repeat the requests.
  if (auto cached = metadata_.load()) return cached;
  auto found = discover();
  if (!found) return found;
  // Reached only on success, so a failure is not cached. The pointed-to metadata is const, which
  // lets callers on several threads share it.
  metadata_.store(*found);
  return found;
}

Result<std::shared_ptr<const ProviderMetadata>> OidcState::discover() const {
  if (auto parsed = td::core::parse_absolute_uri(settings_.issuer); !parsed)
    return discovery_failed("issuer: " + parsed.error().message());
  std::string_view base = settings_.issuer;
  // One trailing slash is dropped so that the joined URL has no double slash. This affects the URL
  // alone; the issuer comparison below uses the configured text unchanged.
  if (base.ends_with('/')) base.remove_suffix(1);
  const std::string document_url = std::string(base) + "/.well-known/openid-configuration";
  auto text = fetch(*this, document_url, "provider document");
  if (!text) return discovery_failed(text.error().message);
  auto doc = json_object(*text, "provider document");
  if (!doc) return discovery_failed(doc.error().message);

  auto metadata = std::make_shared<ProviderMetadata>();
  auto issuer = text_member(*doc, "issuer");
  if (!issuer) return discovery_failed("provider document has no issuer");
  // An exact comparison: a configured issuer with a trailing slash does not match a document that
  // names it without one. Tokens are later checked against this issuer, so a document speaking for
  // another provider must not be accepted.
  if (*issuer != settings_.issuer)
    return discovery_failed("provider document names the issuer " + *issuer + ", not " +
                            settings_.issuer);
  metadata->issuer = std::move(*issuer);
  auto authorization = text_member(*doc, "authorization_endpoint");
  if (!authorization || !td::core::parse_absolute_uri(*authorization))
    return discovery_failed("provider document has no authorization_endpoint URL");
  metadata->authorization_endpoint = std::move(*authorization);
  // May stay empty without failing discovery; exchange_code reports the missing endpoint when it
  // needs it.
  metadata->token_endpoint = text_member(*doc, "token_endpoint");
  auto jwks_uri = text_member(*doc, "jwks_uri");
  if (!jwks_uri) return discovery_failed("provider document has no jwks_uri");
  // The address comes from the provider's document, yet fetch sends it through the same egress
  // check as the configured issuer.
  auto jwks_text = fetch(*this, *jwks_uri, "key set");
  if (!jwks_text) return discovery_failed(jwks_text.error().message);
  auto keys = read_jwks(*jwks_text);
  if (!keys) return discovery_failed(keys.error().message);
  metadata->keys = std::move(*keys);
  return std::shared_ptr<const ProviderMetadata>(std::move(metadata));
}

Result<OidcClient> oidc_client(OidcState& state, std::string_view redirect_uri) {
  auto metadata = state.metadata();
  if (!metadata) return std::unexpected(metadata.error());
  if (auto parsed = td::core::parse_absolute_uri(redirect_uri); !parsed)
    return fail("oidc.redirect_uri", "redirect URI: " + parsed.error().message());
  // The client holds a plain pointer to the state, which must outlive it, but shares ownership of
  // the metadata.
  return OidcClient{&state, std::move(*metadata), std::string(redirect_uri)};
}

std::string pkce_challenge(std::string_view verifier) {
  const auto digest = core::sha256(verifier);
  return core::base64url_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

AuthorizationRequest oidc_authorize_url(const OidcClient& client,
                                        std::span<const std::string_view> scopes) {
  AuthorizationRequest out;
  out.state = random_text(16);
  out.nonce = random_text(16);
  out.verifier = random_text(32);
  std::vector<std::string_view> unique;
  // Seeding the list puts "openid" first and makes a caller's own "openid" a duplicate. Scopes
  // "email", "openid", "email" give "openid email".
  unique.push_back("openid");
  for (const auto s : scopes)
    if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
  std::string scope;
  for (const auto s : unique) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  boost::urls::url url(client.metadata->authorization_endpoint);
  // This is a view that edits url in place. Appending keeps query parameters the provider's
  // endpoint already has.
  auto params = url.params();
  params.append({"response_type", "code"});
  params.append({"client_id", client.state->settings().client_id});
  params.append({"state", out.state});
  // Only the challenge goes into the URL; the verifier stays in the result for the code exchange.
  params.append({"code_challenge", pkce_challenge(out.verifier)});
  params.append({"code_challenge_method", "S256"});
  params.append({"redirect_uri", client.redirect_uri});
  params.append({"scope", scope});
  params.append({"nonce", out.nonce});
  out.url = std::string(url.buffer());
  return out;
}

Result<TokenResponse> exchange_code(const OidcClient& client, std::string_view code,
                                    std::string_view verifier) {
  if (!client.metadata->token_endpoint)
    return fail("oidc.token", "the provider has no token endpoint");
  const auto& settings = client.state->settings();
  OutboundRequest request;
  request.method = "POST";
  request.url = *client.metadata->token_endpoint;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("Accept", "application/json");
  form_field(request.body, "grant_type", "authorization_code");
  form_field(request.body, "code", code);
  // The same string that oidc_authorize_url sent, since providers compare the two; use the same
  // redirect URI for both steps.
  form_field(request.body, "redirect_uri", client.redirect_uri);
  form_field(request.body, "code_verifier", verifier);
  core::WipedText basic;
  if (settings.client_secret) {
    core::WipedText pair;
    // Id and secret are encoded before they are joined, so the colon between them is the only one:
    // id "a:b" with secret "c d" gives "a%3Ab:c%20d" before base64.
    form_encode(settings.client_id, pair.str());
    pair.append(":");
    form_encode(settings.client_secret->view(), pair.str());
    basic.append("Basic ");
    basic.append(core::base64_encode(pair.view()));
    // This must remain the last header added, because the wipe after the call clears whichever
    // header is at the back.
    request.headers.emplace_back("Authorization", std::string(basic.view()));
  } else {
    form_field(request.body, "client_id", settings.client_id);
  }
  auto answer = client.state->oidc_outbound_call(request);
  if (!request.headers.empty() && settings.client_secret)
    core::wipe_memory(request.headers.back().second.data(), request.headers.back().second.size());
  if (!answer) return fail("oidc.token", "token endpoint: " + answer.error().message);
  // Parsed before the status is looked at, so that a refusal can quote the provider's "error"
  // member. On a refusal a body that is not JSON is ignored and the status alone is reported.
  auto doc = json_object(answer->body.view(), "token answer");
  if (answer->status != 200) {
    std::string message = "token endpoint answered " + core::http_status_text(answer->status);
    if (doc) {
      if (auto error = text_member(*doc, "error")) message += ": " + *error;
    }
    return fail("oidc.token", message);
  }
  if (!doc) return fail("oidc.token", doc.error().message);
  auto it = doc->find("id_token");
  // An empty string counts as missing, like a value of another type.
  if (it == doc->end() || !it->value().is_string() || it->value().get_string().empty())
    return fail("oidc.token", "no id_token");
  TokenResponse out;
  out.id_token = core::WipedText(std::string_view(it->value().get_string()));
  return out;
}

Result<IdTokenClaims> verify_client_id_token(const OidcClient& client, std::string_view id_token,
                                             std::string_view nonce,
                                             std::chrono::system_clock::time_point now) {
  const auto& settings = client.state->settings();
  // The issuer and keys come from the discovered metadata, the client id and audiences from the
  // settings. The caller supplies the time, so expiry can be checked against a chosen instant.
  return verify_id_token(id_token, {.issuer = client.metadata->issuer,
                                    .client_id = settings.client_id,
                                    .trusted_audiences = settings.audiences,
                                    .keys = client.metadata->keys,
                                    .nonce = nonce,
                                    .now = now});
}

}  // namespace td::api::oidc
