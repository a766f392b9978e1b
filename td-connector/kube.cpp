/*
 * Turns calls on a namespace's objects into HTTPS requests to the Kubernetes API server and sorts
 * the answers into a body, an expected "nothing", or an error. from_directory gathers address, CA
 * and namespace once and keeps only the token's path. Each operation then runs through send, which
 * attaches a freshly read token and hands back whatever status arrived. The callers judge that
 * status: get and delete_object accept 404, while the writing calls share body_or_conflict and
 * accept 409. Errors name the path, so a log line shows which object was meant.
 */
#include "td-connector/kube.hpp"

#include <cstring>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "td-core/file_read.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"

namespace td::connector {

namespace {

constexpr std::chrono::seconds kRequestTimeout{30};

ConnectorError failure(std::string message, std::vector<std::string> causes = {}) {
  return ConnectorError{std::move(message), std::move(causes)};
}

// The whole file, or the system's reason it cannot be read.
td::Result<std::string, std::string> read_file(const std::string& path) {
  // The file is read in one go, and only the text of the system's error is kept, which callers put
  // in the causes of their own message.
  auto text = core::read_whole_file(path);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Shared by create, replace and apply. An empty optional means 409 only: a 2xx answer whose body
// was not JSON still gives a filled optional, holding JSON null. Callers must therefore test
// has_value(), not the value inside. A failure from send passes through unchanged, since it
// already names the request.
ConnectorResult<std::optional<boost::json::value>> body_or_conflict(std::string_view path,
                                                                    ConnectorResult<KubeReply> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (is_success(r->status)) return std::optional<boost::json::value>(std::move(r->body));
  if (r->status == 409) return std::optional<boost::json::value>();
  return std::unexpected(kube_status_error(path, r->status, r->body));
}

}  // namespace

// Folding a parse failure into null lets send report the status even when the body is, say, an
// HTML error page.
boost::json::value read_json_or_null(std::string_view bytes) {
  auto doc = core::read_json(bytes);
  if (!doc) return nullptr;
  return std::move(*doc);
}

// "/", "?" and "%" fail the loop wherever they stand, and ".." already fails on its first
// character. Upper-case letters are refused too.
bool is_object_name(std::string_view name) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty test must come first, because front() and back() are undefined on an empty view.
  if (name.empty() || name.size() > 253 || !alnum(name.front()) || !alnum(name.back()))
    return false;
  for (const char c : name)
    if (!alnum(c) && c != '-' && c != '.') return false;
  return true;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // char may be signed, so a byte such as 0xC3 could be negative and index outside kHex after
    // the shift. As unsigned it splits into 12 and 3 and gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
        byte == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

ConnectorError kube_status_error(std::string_view path, std::uint16_t status,
                                 const boost::json::value& body) {
  // Stays empty when the body is not an object or has no string "message", so the text then ends
  // in "500: ". The view points into `body`, which outlives the formatting below.
  std::string_view message;
  if (const auto* object = body.if_object())
    if (const auto* text = object->if_contains("message"); text != nullptr && text->is_string())
      message = text->get_string();
  return failure(fmt::format("{}: {}: {}", path, status, message));
}

ConnectorResult<std::shared_ptr<const KubeClient>> KubeClient::in_cluster(const EnvLookup& env) {
  return from_directory(env, std::string(kServiceAccountDir));
}

ConnectorResult<std::shared_ptr<const KubeClient>> KubeClient::from_directory(
    const EnvLookup& env, const std::string& dir) {
  // The host is checked before any file is read, so outside a pod this is the error reported. A
  // value that is not UTF-8 counts as unset.
  auto host = env("KUBERNETES_SERVICE_HOST");
  if (!host || !core::is_valid_utf8(*host))
    return std::unexpected(failure("KUBERNETES_SERVICE_HOST is not set: not in a pod",
                                   {"environment variable not found"}));
  auto port = env("KUBERNETES_SERVICE_PORT");
  // Unlike the host, a missing or unreadable port is no error.
  if (!port || !core::is_valid_utf8(*port)) port = "443";
  std::string bracketed = host->find(':') != std::string::npos ? "[" + *host + "]" : *host;

  auto ca = read_file(dir + "/ca.crt");
  if (!ca) return std::unexpected(failure("reading the cluster CA", {ca.error()}));
  auto ns = read_file(dir + "/namespace");
  if (!ns) return std::unexpected(failure("reading the namespace", {ns.error()}));

  auto http = core::HttpClient::create(
      {.timeout = kRequestTimeout, .extra_ca_pem = std::move(*ca), .pinned = {},
       .client_identity_pem = {}, .proxy = core::HttpProxy::environment});
  if (!http) return std::unexpected(failure(http.error().message));
  // The token goes in as a path, not as content, so a missing token file shows up at the first
  // request and not here. The namespace is trimmed because a trailing newline would end up in
  // every path.
  return std::make_shared<const KubeClient>(fmt::format("https://{}:{}", bracketed, *port),
                                            dir + "/token",
                                            std::string(core::trim_white_space(*ns)),
                                            std::move(*http));
}

// The core API "v1" lives under /api, the named groups under /apis. In namespace "obs",
// ("apps/v1", "statefulsets", "edge") gives "/apis/apps/v1/namespaces/obs/statefulsets/edge";
// without a name the result is the collection, which create and list_pods need.
std::string KubeClient::path(std::string_view api_version, std::string_view plural,
                             std::optional<std::string_view> name) const {
  std::string out = api_version == "v1" ? std::string("/api/v1")
                                        : fmt::format("/apis/{}", api_version);
  out += fmt::format("/namespaces/{}/{}", namespace_, plural);
  if (name) {
    out.push_back('/');
    out.append(*name);
  }
  return out;
}

ConnectorResult<core::WipedText> KubeClient::read_token() const {
  auto text = core::read_whole_secret_file(token_path_);
  if (!text)
    return std::unexpected(failure("reading the service-account token", {text.error().message()}));
  // A newline at the end of the file must not reach the authorization header.
  return core::WipedText(core::trim_white_space(text->view()));
}

// An error here means that the token could not be read or that no answer came. Any HTTP status,
// 500 included, is a successful KubeReply, and the caller must check it.
ConnectorResult<KubeReply> KubeClient::send(std::string_view method, std::string_view path,
                                            std::string_view content_type,
                                            const boost::json::value* body) const {
  const std::string url = base_url_ + std::string(path);
  auto token = read_token();
  if (!token) return std::unexpected(std::move(token.error()));
  core::WipedText authorization("Bearer ");
  authorization.append(token->view());

  // Declared outside the `if` so that the text still exists when the request is sent, even if the
  // request merely refers to it.
  std::string payload;
  core::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers.push_back({"authorization", authorization.view()});
  request.headers.push_back(
      {"accept", path == "/openid/v1/jwks" ? "application/jwk-set+json" : "application/json"});
  // GET and DELETE pass null, and their empty content type is then never used.
  if (body != nullptr) {
    payload = core::to_json_text(*body);
    request.headers.push_back({"content-type", content_type});
    request.body = payload;
  }
  auto answer = http_.send(request);
  if (!answer)
    return std::unexpected(failure(fmt::format("{} {}", method, path), {answer.error().message}));
  return KubeReply{static_cast<std::uint16_t>(answer->status),
                   read_json_or_null(answer->body.view())};
}

ConnectorResult<std::optional<boost::json::value>> KubeClient::get(std::string_view path) const {
  auto r = send("GET", path, "", nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  if (is_success(r->status)) return std::optional<boost::json::value>(std::move(r->body));
  // Absence is a normal answer, so callers can tell "create it" from a real failure without
  // reading the error text.
  if (r->status == 404) return std::optional<boost::json::value>();
  return std::unexpected(kube_status_error(path, r->status, r->body));
}

ConnectorResult<std::optional<boost::json::value>> KubeClient::create(
    std::string_view collection_path, const boost::json::value& body) const {
  return body_or_conflict(collection_path,
                          send("POST", collection_path, "application/json", &body));
}

ConnectorResult<std::optional<boost::json::value>> KubeClient::replace(
    std::string_view path, const boost::json::value& body) const {
  return body_or_conflict(path, send("PUT", path, "application/json", &body));
}

ConnectorResult<std::optional<boost::json::value>> KubeClient::apply(
    std::string_view path, const boost::json::value& body) const {
  // `path` must not carry a query of its own, as one is appended here. The full target also serves
  // as the path in error messages.
  const std::string target = fmt::format("{}?fieldManager={}&force=true", path, kFieldManager);
  // The payload is JSON, which is accepted under this type because JSON is also valid YAML.
  return body_or_conflict(target, send("PATCH", target, "application/apply-patch+yaml", &body));
}

ConnectorResult<bool> KubeClient::delete_object(std::string_view path) const {
  auto r = send("DELETE", path, "", nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  if (is_success(r->status)) return true;
  // Deleting something already gone is not an error, so a delete can be repeated.
  if (r->status == 404) return false;
  return std::unexpected(kube_status_error(path, r->status, r->body));
}

ConnectorResult<std::optional<boost::json::value>> KubeClient::get_pod(
    std::string_view name) const {
  return get(path("v1", "pods", name));
}

ConnectorResult<std::optional<boost::json::value>> KubeClient::list_pods(
    std::string_view selector) const {
  // Encoding keeps characters such as "&" or "=" in the selector from being read as part of the
  // query's own syntax.
  return get(path("v1", "pods") + "?labelSelector=" + percent_encode(selector));
}

ConnectorResult<std::optional<boost::json::value>> KubeClient::get_statefulset(
    std::string_view name) const {
  return get(path("apps/v1", "statefulsets", name));
}

}  // namespace td::connector
