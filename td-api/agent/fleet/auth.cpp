/*
 * Authenticates an Elastic agent's Fleet request, derives host labels from its metadata and works
 * out the address the request came from. The authentication builds on the general agent check and
 * then ties the credential to the agent id in the path. The label and address helpers are
 * synchronous and keep no state. Wherever input is missing or malformed, they answer with an
 * absent label or an absent address instead of an error.
 */
#include "td-api/agent/fleet/auth.hpp"

#include "td-api/auth/principal.hpp"
#include "td-api/config/server.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::agent::fleet {

boost::asio::awaitable<AuthResult<AgentAuth>> authenticate_fleet_agent(
    std::shared_ptr<state::AppState> state, http::Request& request, std::string path_agent_id) {
  auto auth = co_await authenticate_agent_request(std::move(state), request,
                                                  core::AgentKind::elastic_agent);
  if (!auth) co_return auth;
  // Compared only once the credential has been accepted, so a valid key of one agent cannot act
  // under another agent's path.
  if (auth->agent.external_id != path_agent_id)
    co_return std::unexpected(auth::unauthenticated_error());
  co_return auth;
}

namespace {

// The error_code overload turns a missing path or a non-object on the way into null instead of an
// exception. The pointer refers into root and lives no longer than it.
const boost::json::value* find_pointer(const boost::json::value& root, std::string_view pointer) {
  boost::system::error_code ec;
  return root.find_pointer(pointer, ec);
}

}  // namespace

std::map<std::string, std::string> host_os_labels(const boost::json::value& local_metadata) {
  std::map<std::string, std::string> labels;
  const auto* family = find_pointer(local_metadata, "/os/family");
  // The second path is tried only when the first is absent. A first value that exists but is not a
  // string yields no label and no fallback.
  if (family == nullptr) family = find_pointer(local_metadata, "/host/os/family");
  if (family != nullptr) {
    if (const auto* text = family->if_string()) {
      std::string os(*text);
      // Only these four names are folded, so "debian" becomes "linux" while "windows" passes
      // through unchanged.
      if (os == "suse" || os == "arch" || os == "debian" || os == "redhat") os = "linux";
      labels.emplace("os", std::move(os));
    }
  }
  if (const auto* arch = find_pointer(local_metadata, "/host/architecture")) {
    if (const auto* text = arch->if_string()) {
      std::string value(*text);
      if (value == "aarch64") value = "arm64";
      if (value == "x86_64") value = "amd64";
      labels.emplace("arch", std::move(value));
    }
  }
  return labels;
}

std::optional<IpAddress> agent_source_address(const std::optional<IpAddress>& peer,
                                              std::span<const IpNetwork> proxies,
                                              std::optional<std::string_view> forwarded_for) {
  if (!peer) return std::nullopt;
  if (networks_contain(proxies, *peer)) {
    if (!forwarded_for) return std::nullopt;
    // One byte outside printable ASCII, such as a tab (0x09), discards the whole header, and the
    // result is no address rather than the proxy's own.
    for (unsigned char c : *forwarded_for)
      if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  return client_address(peer, proxies, forwarded_for);
}

std::optional<IpAddress> agent_client_address(const state::AppState& state,
                                              const http::Request& request) {
  std::optional<IpAddress> peer;
  if (request.peer) peer = request.peer->ip;
  return agent_source_address(peer, state.config.server.agent_proxy_from,
                              request.headers.get("x-forwarded-for"));
}

}  // namespace td::api::agent::fleet
