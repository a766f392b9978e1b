#pragma once
// The `server` section: listeners, TLS files, trusted proxies, the URLs
// under which people and agents reach the server, and the client address
// of a request behind a trusted proxy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/config/ip.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/path_form.hpp"

namespace td::api {

// Client-certificate mode of the agent listener.
enum class AgentClientAuth : std::uint8_t { none, request, require };

// The SHA-256 digests (hexadecimal) of the published Windows setup
// templates of this server's release, by architecture. A template is
// downloaded from the release host only for an architecture given here,
// and served only when its digest is this one.
struct InstallerDigests {
  std::optional<std::string> amd64;
  std::optional<std::string> arm64;

  const std::optional<std::string>* of(std::string_view arch) const {
    if (arch == "amd64") return &amd64;
    if (arch == "arm64") return &arm64;
    return nullptr;
  }

  static constexpr auto describe() {
    using core::field;
    return core::record<InstallerDigests>("InstallerDigests", {.strict = true},
                                          field("amd64", &InstallerDigests::amd64).defaulted(),
                                          field("arm64", &InstallerDigests::arm64).defaulted());
  }

  friend bool operator==(const InstallerDigests&, const InstallerDigests&) = default;
};

struct Server {
  std::optional<std::filesystem::path> installer_dir;
  std::string management_listen = "0.0.0.0:8443";
  std::vector<IpNetwork> management_proxy_from;
  bool management_tls = true;
  std::string agent_listen = "0.0.0.0:8444";
  std::string public_url = "https://localhost:8443";
  std::string agent_url = "https://localhost:8444";
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  // "none", "require"; anything else asks for a certificate without
  // requiring one.
  std::string agent_client_auth = "request";
  std::vector<IpNetwork> agent_proxy_from;
  std::optional<std::string> metrics_listen;
  InstallerDigests installer_sha256;
  // What every listener allows a client (docs/configuration.md): seconds
  // for the head (and the TLS handshake), for a body before its rate
  // counts, and between requests; the least body rate in bytes per second;
  // the most bytes of request head; the most HTTP/2 streams open at once;
  // seconds an answer may stand still; the most answer bytes an HTTP/2
  // connection holds unsent; the most bytes of request bodies the server
  // holds in memory across all its connections; the most answer bytes all
  // its HTTP/2 connections hold unsent and make.
  std::uint32_t header_timeout = 10;
  std::uint32_t body_timeout = 10;
  std::uint32_t body_min_rate = 1024;
  std::uint32_t idle_timeout = 60;
  std::uint32_t max_header_bytes = 65536;
  std::uint32_t max_concurrent_streams = 200;
  std::uint32_t write_timeout = 30;
  std::uint32_t max_unsent_bytes = 1048576;
  std::uint64_t max_buffered_body_bytes = 268435456;
  std::uint64_t max_unsent_total_bytes = 268435456;

  static constexpr auto describe() {
    using core::field;
    return core::record<Server>(
        "Server", {.strict = true}, field("installer_dir", &Server::installer_dir).defaulted(),
        field("management_listen", &Server::management_listen).defaulted(),
        field("management_proxy_from", &Server::management_proxy_from).defaulted(),
        field("management_tls", &Server::management_tls).defaulted(),
        field("agent_listen", &Server::agent_listen).defaulted(),
        field("public_url", &Server::public_url).defaulted(),
        field("agent_url", &Server::agent_url).defaulted(),
        field("tls_cert", &Server::tls_cert).defaulted(),
        field("tls_key", &Server::tls_key).defaulted(),
        field("agent_client_auth", &Server::agent_client_auth).defaulted(),
        field("agent_proxy_from", &Server::agent_proxy_from).defaulted(),
        field("metrics_listen", &Server::metrics_listen).defaulted(),
        field("installer_sha256", &Server::installer_sha256).defaulted(),
        field("header_timeout", &Server::header_timeout).defaulted(),
        field("body_timeout", &Server::body_timeout).defaulted(),
        field("body_min_rate", &Server::body_min_rate).defaulted(),
        field("idle_timeout", &Server::idle_timeout).defaulted(),
        field("max_header_bytes", &Server::max_header_bytes).defaulted(),
        field("max_concurrent_streams", &Server::max_concurrent_streams).defaulted(),
        field("write_timeout", &Server::write_timeout).defaulted(),
        field("max_unsent_bytes", &Server::max_unsent_bytes).defaulted(),
        field("max_buffered_body_bytes", &Server::max_buffered_body_bytes).defaulted(),
        field("max_unsent_total_bytes", &Server::max_unsent_total_bytes).defaulted());
  }
  // "none" and "require" compared exactly; anything else ("Require"
  // among them) asks for a certificate without requiring one.
  AgentClientAuth agent_client_auth_mode() const {
    if (agent_client_auth == "none") return AgentClientAuth::none;
    if (agent_client_auth == "require") return AgentClientAuth::require;
    return AgentClientAuth::request;
  }

  friend bool operator==(const Server&, const Server&) = default;
};

// The client address of a request. The connection's peer address stands
// unless it lies in `trusted` (the proxies in front of this API); then the
// first x-forwarded-for header (`forwarded_for`, when the request has one)
// is walked from the right, skipping pieces that are no bare IP address or
// that are trusted themselves, and the first address left is the client.
// A header with bytes outside visible ASCII (tab allowed) is not read. No
// peer address: no client address.
std::optional<IpAddress> client_address(const std::optional<IpAddress>& peer,
                                        std::span<const IpNetwork> trusted,
                                        std::optional<std::string_view> forwarded_for);

}  // namespace td::api
