/*
 * Logs in to a secret store over HTTP and then reads versions and values from it. The login picks
 * a flow by the configuration's variant, builds a client from the store's URL and returns a
 * session that owns that client with whatever later requests need. The two read functions choose
 * the store by the session's type, so a login has to come first, and a version read before the
 * value can be passed on to pin it. Requests go through one helper that caps the answer's size;
 * the bodies then go to the answer readers, whose short failure texts are prefixed with the step
 * or path.
 */
#include "td-api/connections/secret_source_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "td-api/connections/secret_source_answers.hpp"
#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"

namespace td::api::connections {

namespace {

// Failures found in these functions get this one code. Errors from building the client or from
// checking the response already have their own form and are passed on unchanged.
ApiError unavailable(std::string detail) {
  return make_validation_error_with_detail("connection.unavailable", std::move(detail), {});
}

// A JSON text literal in a wiped buffer.
void append_json_text(core::WipedText& out, std::string_view text) {
  // Quoting escapes what would end the literal: a credential a"b is sent as "a\"b". The quoted
  // copy sits in an ordinary string, so its bytes are overwritten once they have been appended.
  std::string quoted = core::to_json_text(boost::json::value(text));
  out.append(quoted);
  core::wipe_memory(quoted.data(), quoted.size());
}

// The answer's body when the status is 2xx and the body fits.
ApiResult<core::HttpResponse> send(const CheckedOutbound& http, const core::HttpRequest& request,
                                   std::string_view context) {
  // The request is copied because the caller's is const and the cap has to be set on it. The cap
  // replaces any the caller had set, and is 1048576 bytes.
  core::HttpRequest bounded = request;
  bounded.max_body = SECRET_SOURCE_ANSWER_LIMIT;
  return check_outbound_response(http.client.send(bounded), context);
}

std::string with_context(std::string_view context, std::string_view cause) {
  return fmt::format("{}: {}", context, cause);
}

std::vector<core::HttpHeaderRef> vault_headers(const VaultSession& s) {
  std::vector<core::HttpHeaderRef> headers{{"X-Vault-Token", s.token.view()}};
  // An unset namespace leaves the header out altogether instead of sending it empty.
  if (s.namespace_) headers.push_back({"X-Vault-Namespace", *s.namespace_});
  return headers;
}

// Gives a header value such as Token token="abc". The access token goes in unescaped: the login
// asks for it in base64, an alphabet without quotes. Callers keep the result in a local, since the
// header they send holds a view of it.
core::WipedText conjur_authorization(const ConjurSession& s) {
  core::WipedText out("Token token=\"");
  out.append(s.access_token.view()).append("\"");
  return out;
}

// `name`=`value` form-encoded (RFC 3986 unreserved bytes kept).
core::WipedText form_field(std::string_view name, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The name is copied without escaping, so it must consist of unreserved bytes, as "jwt" does.
  core::WipedText out(name);
  out.append("=");
  for (const char c : value) {
    // A plain char may be signed. Without the cast a byte above 0x7F would be negative, and the
    // shift below would index outside the digit table.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out.append(std::string_view(&c, 1));
    } else {
      // The high half of the byte gives the first digit and the low half the second: "+" is 0x2B,
      // so indexes 2 and 11 give "%2B". Left bare, a form decoder would turn it into a space.
      const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(std::string_view(escaped, 3));
    }
  }
  return out;
}

// ---- Vault ---------------------------------------------------------------------------------

ApiResult<SourceSession> vault_login(const SecretSourceEnvironment& env, const VaultConfig& config,
                                     std::string_view credential) {
  auto http = build_secret_source_client(env, config.url, config.ca_pem);
  if (!http) return std::unexpected(std::move(http.error()));
  // Each branch below adds two members and sets the mount, and the brace is closed after them. An
  // AppRole login gives {"role_id":"r","secret_id":"s"}; the other two methods give "role" and
  // "jwt".
  core::WipedText body("{");
  std::string_view mount;
  if (const auto* approle = std::get_if<VaultAppRole>(&config.auth.method)) {
    body.append("\"role_id\":");
    append_json_text(body, approle->role_id);
    body.append(",\"secret_id\":");
    append_json_text(body, credential);
    mount = approle->mount;
  } else if (const auto* jwt = std::get_if<VaultJwt>(&config.auth.method)) {
    body.append("\"role\":");
    append_json_text(body, jwt->role);
    body.append(",\"jwt\":");
    append_json_text(body, credential);
    mount = jwt->mount;
  } else {
    // This takes the one method left. A further method added to the variant without a branch of
    // its own would end up here and throw std::bad_variant_access.
    const auto& kubernetes = std::get<VaultKubernetes>(config.auth.method);
    // The connection's credential is not used for this method. The token file is read anew at each
    // login, so a token replaced on disk is picked up, and a failure returns before any request is
    // sent.
    auto token = read_service_account_token(kubernetes.token_path, env.token_paths);
    if (!token) return std::unexpected(std::move(token.error()));
    body.append("\"role\":");
    append_json_text(body, kubernetes.role);
    body.append(",\"jwt\":");
    append_json_text(body, token->view());
    mount = kubernetes.mount;
  }
  body.append("}");

  // This mount is the auth method's. With "approle" the request goes to v1/auth/approle/login
  // below the configured URL.
  const std::string_view texts[] = {"v1/auth", mount, "login"};
  const auto url = outbound_endpoint_url(http->url, texts);
  std::vector<core::HttpHeaderRef> headers{{"Content-Type", "application/json"}};
  if (config.namespace_) headers.push_back({"X-Vault-Namespace", *config.namespace_});
  auto answer = send(*http, {.method = "POST", .url = url.buffer(), .headers = headers,
                             .body = body.view()},
                     "vault login");
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A 2xx status is not enough for a login: an answer without a token text fails here.
  auto token = read_vault_client_token(answer->body.view());
  if (!token) return std::unexpected(unavailable(with_context("vault login", token.error())));
  // The session keeps config.mount, the mount secrets are read from, and not the login's local
  // mount. The client is moved into the session, so it can't be used here afterwards.
  return SourceSession(VaultSession{std::move(*http), std::move(*token), config.mount,
                                    config.namespace_});
}

ApiResult<std::optional<std::string>> vault_version(const VaultSession& s,
                                                    const SourcedPath& secret) {
  // The KV engine keeps version numbers under "metadata" and values under "data", so the same
  // secret path is asked for in two places. With mount "kv" and path "apps/db" this is
  // v1/kv/metadata/apps/db.
  const std::string_view texts[] = {"v1", s.mount, "metadata", secret.path};
  const auto url = outbound_endpoint_url(s.http.url, texts);
  auto answer = send(s.http, {.url = url.buffer(), .headers = vault_headers(s)}, secret.path);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // An answer that parses but names no usable integer gives a successful none, and the value is
  // then read without a version. Just a reader's error becomes a failure.
  auto version = read_vault_current_version(answer->body.view());
  if (!version) return std::unexpected(unavailable(with_context(secret.path, version.error())));
  return std::move(*version);
}

ApiResult<core::WipedText> vault_value(const VaultSession& s, const SourcedPath& secret,
                                       const std::optional<std::string>& version) {
  const std::string_view texts[] = {"v1", s.mount, "data", secret.path};
  auto url = outbound_endpoint_url(s.http.url, texts);
  // Pinning the version makes the value match the number read earlier, even when a newer one was
  // stored in between. Without the parameter Vault answers with the latest.
  if (version) url.params().append({"version", *version});
  auto answer = send(s.http, {.url = url.buffer(), .headers = vault_headers(s)}, secret.path);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The key is optional in SourcedPath because the other stores return a single value per path.
  // Vault returns an object of members, from which one has to be named.
  if (!secret.key)
    return std::unexpected(unavailable(with_context(secret.path, "a Vault source needs a key")));
  auto value = read_vault_value(answer->body.view(), *secret.key);
  if (!value) return std::unexpected(unavailable(with_context(secret.path, value.error())));
  return std::move(*value);
}

// ---- Conjur ------------------------------------------------------------------------------

ApiResult<SourceSession> conjur_login(const SecretSourceEnvironment& env,
                                      const CyberArkConfig& config, const ConjurFlavor& conjur,
                                      std::string_view credential) {
  auto http = build_secret_source_client(env, config.url, config.ca_pem);
  if (!http) return std::unexpected(std::move(http.error()));
  const std::vector<core::HttpHeaderRef> base64{{"Accept-Encoding", "base64"}};
  // Starting as a failure covers a configuration with neither a login name nor a JWT service: no
  // branch runs, nothing is sent, and this error is returned.
  Result<core::HttpResponse, ApiError> answer = std::unexpected(unavailable("conjur: no login"));
  if (conjur.login) {
    const std::string_view texts[] = {"authn", conjur.account};
    auto url = outbound_endpoint_url(http->url, texts);
    // The login name must stay one segment. "host/app-1" becomes host%2Fapp-1, between the account
    // and "authenticate"; as two segments it would be a different route.
    url = append_one_segment(url, *conjur.login);
    url.segments().push_back("authenticate");
    // The credential is the whole body, with no JSON or form around it.
    answer = send(*http, {.method = "POST", .url = url.buffer(), .headers = base64,
                          .body = credential},
                  "conjur login");
  } else if (conjur.jwt_service) {
    // The JWT login takes its proof from the token file and ignores the connection's credential.
    auto token = read_service_account_token(conjur.token_path, env.token_paths);
    if (!token) return std::unexpected(std::move(token.error()));
    const std::string_view texts[] = {"authn-jwt", *conjur.jwt_service, conjur.account,
                                      "authenticate"};
    const auto url = outbound_endpoint_url(http->url, texts);
    const core::WipedText body = form_field("jwt", token->view());
    // The form login needs a content type besides the base64 request, so the shared const list is
    // copied and extended.
    auto headers = base64;
    headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    answer = send(*http, {.method = "POST", .url = url.buffer(), .headers = headers,
                          .body = body.view()},
                  "conjur login");
  }
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The whole body is the access token. It is moved, not copied, into the reader.
  auto token = read_conjur_text(std::move(answer->body));
  if (!token) return std::unexpected(unavailable(with_context("conjur login", token.error())));
  return SourceSession(ConjurSession{std::move(*http), std::move(*token), conjur.account});
}

boost::urls::url conjur_variable_url(const ConjurSession& s, std::string_view area,
                                     std::string_view path) {
  const std::string_view texts[] = {area, s.account, "variable"};
  // A variable's id may contain slashes and is appended as one segment: "prod/db/pw" ends the URL
  // as variable/prod%2Fdb%2Fpw.
  return append_one_segment(outbound_endpoint_url(s.http.url, texts), path);
}

ApiResult<std::optional<std::string>> conjur_version(const ConjurSession& s,
                                                     const SourcedPath& secret) {
  const auto url = conjur_variable_url(s, "resources", secret.path);
  // The header holds a view of this text, so it must be a named local that lives until the request
  // is done.
  const core::WipedText authorization = conjur_authorization(s);
  const std::vector<core::HttpHeaderRef> headers{{"Authorization", authorization.view()}};
  auto answer = send(s.http, {.url = url.buffer(), .headers = headers}, secret.path);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto version = read_conjur_version(answer->body.view());
  if (!version) return std::unexpected(unavailable(with_context(secret.path, version.error())));
  return std::move(*version);
}

ApiResult<core::WipedText> conjur_value(const ConjurSession& s, const SourcedPath& secret,
                                        const std::optional<std::string>& version) {
  auto url = conjur_variable_url(s, "secrets", secret.path);
  if (version) url.params().append({"version", *version});
  const core::WipedText authorization = conjur_authorization(s);
  const std::vector<core::HttpHeaderRef> headers{{"Authorization", authorization.view()}};
  auto answer = send(s.http, {.url = url.buffer(), .headers = headers}, secret.path);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The body is the secret value itself, so a final newline the store sends stays part of it.
  auto value = read_conjur_text(std::move(answer->body));
  if (!value) return std::unexpected(unavailable(with_context(secret.path, value.error())));
  return std::move(*value);
}

// ---- Central Credential Provider -----------------------------------------------------------

ApiResult<core::WipedText> ccp_value(const CcpSession& s, const SourcedPath& secret) {
  // The first slash splits the path and later ones belong to the object: "Safe1/folder/item" asks
  // for Safe "Safe1" and Object "folder/item". A path without a slash fails before any request.
  const auto slash = secret.path.find('/');
  if (slash == std::string::npos)
    return std::unexpected(unavailable(with_context(secret.path, "a CCP path is Safe/Object")));
  const std::string_view texts[] = {"AIMWebService/api/Accounts"};
  auto url = outbound_endpoint_url(s.http.url, texts);
  // This is a reference into the URL, so each append changes the URL itself and also escapes what
  // a query can't hold as it is.
  auto params = url.params();
  params.append({"AppID", s.app_id});
  params.append({"Safe", std::string_view(secret.path).substr(0, slash)});
  params.append({"Object", std::string_view(secret.path).substr(slash + 1)});
  // No token header is sent. The provider gets the application id in the query, and the client
  // certificate, when there is one, was set on the client at login.
  auto answer = send(s.http, {.url = url.buffer()}, secret.path);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = read_ccp_content(answer->body.view());
  if (!value) return std::unexpected(unavailable(with_context(secret.path, value.error())));
  return std::move(*value);
}

}  // namespace

boost::urls::url append_one_segment(const boost::urls::url_view& base, std::string_view text) {
  boost::urls::url out(base);
  auto segments = out.segments();
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  // Dots are not escaped when added as plain text, so "." and ".." would be read as steps in the
  // path. They are added through the encoded view, which takes text already escaped and does not
  // turn its percent sign into %25.
  if (text == ".")
    out.encoded_segments().push_back("%2E");
  else if (text == "..")
    out.encoded_segments().push_back("%2E%2E");
  else
    out.segments().push_back(text);
  return out;
}

ApiResult<CheckedOutbound> build_secret_source_client(
    const SecretSourceEnvironment& env, std::string_view url,
    const std::optional<std::string>& ca_pem,
    const std::optional<core::WipedText>& client_certificate) {
  // Every login gets its client from this call, so the deny list, the 20-second timeout and the
  // extra root apply before a credential is sent.
  return check_egress_allowed(env.egress_deny, url, SECRET_SOURCE_TIMEOUT, ca_pem,
                              client_certificate);
}

ApiResult<core::WipedText> read_service_account_token(std::string_view path,
                                                      std::span<const std::string> allowed) {
  auto refuse = [&](std::string_view cause) {
    return std::unexpected(unavailable(fmt::format("service account token {}: {}", path, cause)));
  };
  // The path is compared as text, not resolved: another spelling of a listed file, with "/./" in
  // it for example, is refused.
  if (path != SERVICE_ACCOUNT_TOKEN_PATH &&
      std::find(allowed.begin(), allowed.end(), path) == allowed.end())
    return refuse("not a token file the server configuration allows");
  // A string_view need not end in a null byte, which open() requires.
  const std::string name(path);
  // O_CLOEXEC keeps the descriptor from programs the server starts, and O_NOCTTY keeps a terminal
  // named by the path from becoming the controlling one.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return refuse(std::strerror(errno));
  core::WipedText text;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; the read is tried again.
      if (errno == EINTR) continue;
      // close() may change errno, so the cause is saved first.
      const int failure = errno;
      ::close(fd);
      core::wipe_memory(buffer, sizeof buffer);
      return refuse(std::strerror(failure));
    }
    if (n == 0) break;
    text.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    // The size is checked after each piece, so at most 4096 bytes beyond the limit are held. A
    // file of exactly 65536 bytes passes.
    if (text.size() > TOKEN_FILE_LIMIT) {
      ::close(fd);
      core::wipe_memory(buffer, sizeof buffer);
      return refuse(fmt::format("longer than {} bytes", TOKEN_FILE_LIMIT));
    }
  }
  ::close(fd);
  core::wipe_memory(buffer, sizeof buffer);
  if (!core::is_valid_utf8(text.view())) return refuse("not UTF-8 text");
  // The trimmed view points into the local text, so it is copied into a buffer of its own before
  // that text goes away.
  return core::WipedText(core::trim_white_space(text.view()));
}

ApiResult<SourceSession> login_secret_source(const SecretSourceEnvironment& env,
                                             const SecretSourceConfig& config,
                                             const std::optional<core::WipedText>& credential) {
  const std::string_view given = credential ? credential->view() : std::string_view();
  if (const auto* vault = std::get_if<VaultConfig>(&config)) return vault_login(env, *vault, given);
  const auto& cyberark = std::get<CyberArkConfig>(config);
  if (const auto* conjur = std::get_if<ConjurFlavor>(&cyberark.flavor.method))
    return conjur_login(env, cyberark, *conjur, given);
  const auto& ccp = std::get<CcpFlavor>(cyberark.flavor.method);
  // The Central Credential Provider has no login request. Its credential is the client
  // certificate, so it goes into the client and the session is ready without asking the store.
  auto http = build_secret_source_client(env, cyberark.url, cyberark.ca_pem, credential);
  if (!http) return std::unexpected(std::move(http.error()));
  return SourceSession(CcpSession{std::move(*http), ccp.app_id});
}

ApiResult<std::optional<std::string>> read_source_version(const SourceSession& session,
                                                          const SourcedPath& secret) {
  if (const auto* vault = std::get_if<VaultSession>(&session)) return vault_version(*vault, secret);
  if (const auto* conjur = std::get_if<ConjurSession>(&session))
    return conjur_version(*conjur, secret);
  // None is a success here: the caller goes on to read the value and has to compare the values
  // themselves.
  return std::optional<std::string>();
}

ApiResult<core::WipedText> read_source_value(const SourceSession& session,
                                             const SourcedPath& secret,
                                             const std::optional<std::string>& version) {
  if (const auto* vault = std::get_if<VaultSession>(&session))
    return vault_value(*vault, secret, version);
  if (const auto* conjur = std::get_if<ConjurSession>(&session))
    return conjur_value(*conjur, secret, version);
  // The provider's request has no place for a version, so the argument is dropped.
  return ccp_value(std::get<CcpSession>(session), secret);
}

}  // namespace td::api::connections
