/*
 * Holds the server address, one HTTP client and the connector credential, and turns each API
 * operation into one blocking request. At start, build_upstream_client reads and tries out the TLS
 * files, then makes the client. After that the public calls each fill a Call and hand it to
 * send_request, which adds the authorization and user-agent headers, sends once and copies the
 * answer into an UpstreamReply. Only enrollment brings its own token; the other calls fail without
 * touching the network until set_credential has run. The credential is the one member that
 * changes, so a shared mutex guards it while several threads call.
 */
#include "td-connector/upstream.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "td-connector/kube.hpp"
#include "td-core/file_read.hpp"
#include "td-core/json_write.hpp"

namespace td::connector {

namespace {

// Compared as a prefix, so a type with parameters such as "application/problem+json;
// charset=utf-8" still matches.
constexpr std::string_view kProblemType = "application/problem+json";

ConnectorError failure(std::string message, std::vector<std::string> causes = {}) {
  return ConnectorError{std::move(message), std::move(causes)};
}

// Accepts 0x20 to 0x7E and the tab; an empty text passes. CR and LF are refused, so a value that
// passes cannot end its header line early. The cast makes bytes from 0x80 up compare as 128 to 255
// whether or not char is signed.
bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// The whole file, kept in wiped memory: a key file passes through here.
ConnectorResult<core::WipedText> read_whole(const std::string& path) {
  // The path goes into the message and the system's reason into the causes, so callers can match
  // on the message alone.
  auto text = core::read_whole_secret_file(path);
  if (!text)
    return std::unexpected(failure(fmt::format("reading {}", path), {text.error().message()}));
  return std::move(*text);
}

// The headers of a pod's request that reach the server, in this order.
constexpr std::string_view kForwardedHeaders[] = {"content-type", "content-encoding", "user-agent",
                                                  "x-taldrin-artifact",
                                                  "x-taldrin-telemetry-version"};

}  // namespace

// Tells the server's own replies from those of something in between, such as a proxy's HTML page:
// a 502 with text/html is no answer, a 502 with a problem document is one.
bool is_answer(const UpstreamReply& reply) {
  if (reply.status >= 200 && reply.status <= 299) return true;
  return reply.content_type && reply.content_type->starts_with(kProblemType);
}

boost::json::value reply_json(const UpstreamReply& reply) {
  return read_json_or_null(reply.body.view());
}

ConnectorResult<core::HttpClientOptions> build_tls_http_client(
    const std::optional<std::string>& ca_file, const std::optional<std::string>& cert_file,
    const std::optional<std::string>& key_file) {
  core::HttpClientOptions options;
  // No overall limit: every request names its own.
  options.timeout = kSessionPollTimeout;
  // The server is reached through the proxy the pod's environment names,
  // if any.
  options.proxy = core::HttpProxy::environment;
  // Without a CA file no extra trust is set and the client's defaults apply.
  if (ca_file) {
    auto pem = read_whole(*ca_file);
    if (!pem) return std::unexpected(std::move(pem.error()));
    const std::string text(pem->view());
    // A cheap look for the marker catches a file with no certificate at all before the TLS library
    // sees it.
    if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return std::unexpected(failure(fmt::format("{} holds no PEM certificate", *ca_file)));
    // The bundle is checked now, so that a bad file stops the start.
    core::HttpClientOptions probe;
    // The probe client carries nothing but this CA, so a failure can be blamed on this file by
    // name.
    probe.extra_ca_pem = text;
    if (auto made = core::HttpClient::create(std::move(probe)); !made)
      return std::unexpected(
          failure(fmt::format("{} holds no PEM certificate", *ca_file), {made.error().message}));
    options.extra_ca_pem = text;
  }
  // Both or neither must be given; past this check a set cert_file means that key_file can be
  // dereferenced too.
  if (cert_file.has_value() != key_file.has_value())
    return std::unexpected(failure("a client certificate needs both the certificate and the key"));
  if (cert_file) {
    auto cert = read_whole(*cert_file);
    if (!cert) return std::unexpected(std::move(cert.error()));
    auto key = read_whole(*key_file);
    if (!key) return std::unexpected(std::move(key.error()));
    core::WipedText identity(cert->view());
    // The newline keeps the key's BEGIN line on a line of its own when the certificate file does
    // not end with one.
    identity.append("\n").append(key->view());
    core::HttpClientOptions probe;
    // The probe takes a copy because the identity is still needed for the real options. Creating
    // it also finds a key that does not belong to the certificate.
    probe.client_identity_pem = identity;
    if (auto made = core::HttpClient::create(std::move(probe)); !made)
      return std::unexpected(failure("the client certificate and key", {made.error().message}));
    options.client_identity_pem = std::move(identity);
  }
  return options;
}

ConnectorResult<std::shared_ptr<UpstreamClient>> build_upstream_client(
    std::string_view agent_url, const std::optional<std::string>& ca_file,
    const std::optional<TlsFiles>& tls) {
  // TlsFiles holds both paths, so either both optionals are set or neither is.
  auto options = build_tls_http_client(
      ca_file, tls ? std::optional(tls->cert) : std::nullopt,
      tls ? std::optional(tls->key) : std::nullopt);
  if (!options) return std::unexpected(std::move(options.error()));
  auto http = core::HttpClient::create(std::move(*options));
  if (!http) return std::unexpected(failure(http.error().message));
  while (agent_url.ends_with('/')) agent_url.remove_suffix(1);
  return std::make_shared<UpstreamClient>(std::string(agent_url), std::move(*http));
}

void UpstreamClient::set_credential(std::string_view credential) {
  // The copy is made before locking, so the exclusive lock covers only the move. Requests that
  // already took the old credential finish with it.
  core::WipedText text(credential);
  std::unique_lock lock(credential_mutex_);
  credential_ = std::move(text);
}

bool UpstreamClient::is_enrolled() const {
  std::shared_lock lock(credential_mutex_);
  return credential_.has_value();
}

// Hands out a copy made under the lock, so no caller holds the lock during a request that may last
// 40 seconds.
ConnectorResult<core::WipedText> UpstreamClient::current_credential() const {
  std::shared_lock lock(credential_mutex_);
  if (!credential_) return std::unexpected(failure("the connector is not enrolled yet"));
  return *credential_;
}

core::HttpRequest upstream_http_request(std::string_view method, std::string_view url,
                                        std::chrono::milliseconds timeout) {
  core::HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = timeout;
  request.connect_timeout = kConnectTimeout;
  return request;
}

ConnectorResult<UpstreamReply> UpstreamClient::send_request(const Call& call) const {
  std::optional<core::WipedText> credential;
  // Taken afresh for each request, so a replaced credential applies from the next call on.
  if (!call.bearer) {
    auto held = current_credential();
    if (!held) return std::unexpected(std::move(held.error()));
    credential = std::move(*held);
  }
  core::WipedText authorization("Bearer ");
  authorization.append(call.bearer ? *call.bearer : credential->view());

  // A named local, since the request refers to this text until send returns.
  const std::string url = base_url_ + call.path;
  core::HttpRequest request = upstream_http_request(call.method, url, call.timeout);
  request.headers.push_back({"authorization", authorization.view()});
  bool has_agent = false;
  for (const auto& [name, value] : call.headers) {
    request.headers.push_back({name, value});
    // The name is compared exactly, so callers must pass it in lower case; a second user-agent
    // would be added otherwise.
    has_agent = has_agent || name == "user-agent";
  }
  if (!has_agent) request.headers.push_back({"user-agent", kUpstreamUserAgent});
  request.body = call.body;

  auto answer = http_.send(request);
  if (!answer) return std::unexpected(failure(answer.error().message));
  UpstreamReply reply;
  reply.status = static_cast<std::uint16_t>(answer->status);
  // A type with other bytes counts as absent, so is_answer then rests on the status alone.
  if (auto type = answer->header("content-type"); type && visible_ascii(*type))
    reply.content_type = std::string(*type);
  reply.body = std::move(answer->body);
  return reply;
}

ConnectorResult<UpstreamReply> UpstreamClient::post_enrollment(
    std::string_view enrollment_token, const boost::json::value& record) const {
  // Call holds only a view of the body; this string must live until send_request returns.
  const std::string body = core::to_json_text(record);
  return send_request({.method = "POST",
                       .path = "/agent/v1/connector/enroll",
                       .bearer = enrollment_token,
                       .headers = {{"content-type", "application/json"}},
                       .body = body,
                       .timeout = kCallTimeout});
}

ConnectorResult<UpstreamReply> UpstreamClient::post_json(std::string_view path,
                                                         const boost::json::value& record) const {
  const std::string body = core::to_json_text(record);
  return send_request({.method = "POST",
                       .path = std::string(path),
                       .bearer = std::nullopt,
                       .headers = {{"content-type", "application/json"}},
                       .body = body,
                       .timeout = kCallTimeout});
}

ConnectorResult<UpstreamReply> UpstreamClient::get_path(std::string_view path) const {
  return send_request({.method = "GET",
                       .path = std::string(path),
                       .bearer = std::nullopt,
                       .headers = {},
                       .body = {},
                       .timeout = kCallTimeout});
}

ConnectorResult<UpstreamReply> UpstreamClient::poll_sessions() const {
  return send_request({.method = "GET",
                       .path = "/agent/v1/connector/sessions",
                       .bearer = std::nullopt,
                       .headers = {},
                       .body = {},
                       .timeout = kSessionPollTimeout});
}

ConnectorResult<UpstreamReply> UpstreamClient::fetch_vector_config(
    const core::Uuid& instance) const {
  return send_request({.method = "GET",
                       .path = "/agent/v1/connector/vector/config",
                       .bearer = std::nullopt,
                       .headers = {{"x-taldrin-instance", instance.to_string()}},
                       .body = {},
                       .timeout = kConfigFetchTimeout});
}

ConnectorResult<UpstreamReply> UpstreamClient::forward_vector_post(
    std::string_view kind, const core::Uuid& instance,
    const std::vector<std::pair<std::string, std::string>>& pod_headers,
    std::string_view body) const {
  // The instance comes from the argument. A pod's own x-taldrin-instance, authorization or cookie
  // header is not in the list and so is dropped.
  std::vector<std::pair<std::string, std::string>> headers{
      {"x-taldrin-instance", instance.to_string()}};
  // Walking the allowed names outside and the pod's headers inside fixes the order sent and takes
  // at most one value per name.
  for (const std::string_view name : kForwardedHeaders)
    for (const auto& [pod_name, value] : pod_headers)
      if (pod_name == name) {
        // The break applies even to a refused value: if the first content-type holds a control
        // byte, a second one is not tried and the header is left out.
        if (visible_ascii(value)) headers.emplace_back(name, value);
        break;
      }
  // When the pod sent a usable user-agent it is among these headers, and send_request then leaves
  // out the connector's own.
  return send_request({.method = "POST",
                       .path = fmt::format("/agent/v1/connector/vector/{}", kind),
                       .bearer = std::nullopt,
                       .headers = std::move(headers),
                       .body = body,
                       .timeout = kRelayPostTimeout});
}

}  // namespace td::connector
