#pragma once
// The connector's client of the Kubernetes API server it runs under: the
// address from the pod's service variables, the cluster CA and namespace
// from the mounted service-account directory, and the bearer token from
// the same directory, read anew for every request so that a rotated token
// is used at once. Plain JSON over HTTPS; no operation retries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "td-connector/runtime.hpp"
#include "td-core/http_client.hpp"

namespace td::connector {

// Where a pod's service-account token, CA and namespace are mounted.
inline constexpr std::string_view kServiceAccountDir =
    "/var/run/secrets/kubernetes.io/serviceaccount";

// The field manager of server-side apply.
inline constexpr std::string_view kFieldManager = "taldrin";

struct KubeReply {
  std::uint16_t status = 0;
  boost::json::value body;  // null when the answer was empty or not JSON
};

class KubeClient {
 public:
  // From the pod: KUBERNETES_SERVICE_HOST (required), KUBERNETES_SERVICE_PORT
  // (default 443) and the service-account directory. Fails with
  // "KUBERNETES_SERVICE_HOST is not set: not in a pod", "reading the
  // cluster CA" or "reading the namespace".
  static ConnectorResult<std::shared_ptr<const KubeClient>> in_cluster(
      const EnvLookup& env = process_env);
  // The same with the service-account files taken from `dir`.
  static ConnectorResult<std::shared_ptr<const KubeClient>> from_directory(const EnvLookup& env,
                                                                           const std::string& dir);

  const std::string& base_url() const { return base_url_; }
  const std::string& ns() const { return namespace_; }

  // "/api/v1/namespaces/{ns}/{plural}[/{name}]" for "v1", else
  // "/apis/{api_version}/namespaces/{ns}/{plural}[/{name}]". The name is
  // inserted as it is.
  std::string path(std::string_view api_version, std::string_view plural,
                   std::optional<std::string_view> name = std::nullopt) const;

  // The token file's content, trimmed; "reading the service-account token".
  ConnectorResult<core::WipedText> read_token() const;

  // One request: (status, body). Transport failures carry "{METHOD} {path}".
  ConnectorResult<KubeReply> send(std::string_view method, std::string_view path,
                                  std::string_view content_type,
                                  const boost::json::value* body) const;

  // nullopt: absent (404). Other non-2xx statuses are errors.
  ConnectorResult<std::optional<boost::json::value>> get(std::string_view path) const;
  // nullopt: conflict (409).
  ConnectorResult<std::optional<boost::json::value>> create(std::string_view collection_path,
                                                            const boost::json::value& body) const;
  ConnectorResult<std::optional<boost::json::value>> replace(std::string_view path,
                                                             const boost::json::value& body) const;
  // Server-side apply as field manager "taldrin", forced.
  ConnectorResult<std::optional<boost::json::value>> apply(std::string_view path,
                                                           const boost::json::value& body) const;
  // false: there was nothing to delete (404).
  ConnectorResult<bool> delete_object(std::string_view path) const;

  ConnectorResult<std::optional<boost::json::value>> get_pod(std::string_view name) const;
  ConnectorResult<std::optional<boost::json::value>> list_pods(std::string_view selector) const;
  ConnectorResult<std::optional<boost::json::value>> get_statefulset(std::string_view name) const;

  KubeClient(std::string base_url, std::string token_path, std::string ns, core::HttpClient http)
      : base_url_(std::move(base_url)),
        token_path_(std::move(token_path)),
        namespace_(std::move(ns)),
        http_(std::move(http)) {}

 private:
  std::string base_url_;
  std::string token_path_;
  std::string namespace_;
  core::HttpClient http_;
};

// "{path}: {status}: {message}", the message being the answer's Status
// `message` when there is one, else empty.
ConnectorError kube_status_error(std::string_view path, std::uint16_t status,
                                 const boost::json::value& body);

// Whether `name` can name an object (a DNS subdomain: 1 to 253 of a-z,
// 0-9, "-" and ".", starting and ending alphanumeric), so that inserting it
// into a path cannot reach another one.
bool is_object_name(std::string_view name);

// Bytes other than A-Z, a-z, 0-9 and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// The body of an answer read as JSON; null for anything that is not JSON.
boost::json::value read_json_or_null(std::string_view bytes);

}  // namespace td::connector
