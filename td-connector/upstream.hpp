#pragma once
// The connector's client of the server's connector agent API: the base
// URL, one shared HTTP client, and the connector credential once there is
// one. Every answer, whatever its status, is a reply; only transport
// failures and expired time-outs are errors. Nothing is retried here.
//
// Requests block their thread until answered: callers run them on threads
// of their own, never on the relay's I/O threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-connector/runtime.hpp"
#include "td-core/http_client.hpp"
#include "td-core/uuid.hpp"

namespace td::connector {

inline constexpr std::string_view kConnectorVersion = "1.0.0-rc.9";
inline constexpr std::string_view kUpstreamUserAgent = "taldrin-connector/1.0.0-rc.9";

inline constexpr std::chrono::seconds kRelayPostTimeout{10};
inline constexpr std::chrono::seconds kConfigFetchTimeout{25};
inline constexpr std::chrono::seconds kCallTimeout{30};
inline constexpr std::chrono::seconds kSessionPollTimeout{40};
// How long a connection to the server may take, for every call.
inline constexpr std::chrono::seconds kConnectTimeout{10};

struct UpstreamReply {
  std::uint16_t status = 0;
  // The first content-type, only when it is visible ASCII and tabs.
  std::optional<std::string> content_type;
  core::WipedText body;
};

// A 2xx status, or a problem document of the server's API.
bool is_answer(const UpstreamReply& reply);
// The body as JSON; null when it is empty or not JSON.
boost::json::value reply_json(const UpstreamReply& reply);

// Trust and identity from the files given: "reading {path}", "{path} holds
// no PEM certificate", "the client certificate and key", "a client
// certificate needs both the certificate and the key".
ConnectorResult<core::HttpClientOptions> build_tls_http_client(
    const std::optional<std::string>& ca_file, const std::optional<std::string>& cert_file,
    const std::optional<std::string>& key_file);

class UpstreamClient {
 public:
  UpstreamClient(std::string base_url, core::HttpClient http)
      : base_url_(std::move(base_url)), http_(std::move(http)) {}

  const std::string& base_url() const { return base_url_; }

  void set_credential(std::string_view credential);
  bool is_enrolled() const;
  // "the connector is not enrolled yet" while there is none.
  ConnectorResult<core::WipedText> current_credential() const;

  // POST /agent/v1/connector/enroll with the enrollment token.
  ConnectorResult<UpstreamReply> post_enrollment(std::string_view enrollment_token,
                                                 const boost::json::value& record) const;
  ConnectorResult<UpstreamReply> post_json(std::string_view path,
                                           const boost::json::value& record) const;
  ConnectorResult<UpstreamReply> get_path(std::string_view path) const;
  ConnectorResult<UpstreamReply> poll_sessions() const;
  ConnectorResult<UpstreamReply> fetch_vector_config(const core::Uuid& instance) const;
  // POST /agent/v1/connector/vector/{kind} with the pod's body and the few
  // of its headers the server reads (names in lower case).
  ConnectorResult<UpstreamReply> forward_vector_post(
      std::string_view kind, const core::Uuid& instance,
      const std::vector<std::pair<std::string, std::string>>& pod_headers,
      std::string_view body) const;

 private:
  struct Call {
    std::string_view method;
    std::string path;
    std::optional<std::string_view> bearer;  // none: the credential
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body;
    std::chrono::milliseconds timeout;
  };
  ConnectorResult<UpstreamReply> send_request(const Call& call) const;

  std::string base_url_;
  core::HttpClient http_;
  mutable std::shared_mutex credential_mutex_;
  std::optional<core::WipedText> credential_;
};

// A request to the server: its method, URL and time-out, the connect
// time-out every call has, no headers yet.
// The request refers to `url`, which must outlive it.
core::HttpRequest upstream_http_request(std::string_view method, std::string_view url,
                                        std::chrono::milliseconds timeout);

// The agent URL without its trailing "/" characters, a client with the
// trust and identity of the files, no credential.
ConnectorResult<std::shared_ptr<UpstreamClient>> build_upstream_client(
    std::string_view agent_url, const std::optional<std::string>& ca_file,
    const std::optional<TlsFiles>& tls);

}  // namespace td::connector
