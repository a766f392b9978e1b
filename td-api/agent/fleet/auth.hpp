#pragma once
// What the Fleet endpoints of an enrolled Elastic agent share: the
// authentication (the agent's access key, and the path's agent id must be
// the one it was enrolled under), the host labels its metadata reports,
// and where the request came from.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/config/ip.hpp"

namespace td::api::agent::fleet {

// The agent API's authentication for an Elastic agent; then the
// instance's external id must equal `path_agent_id` byte for byte, else
// the same 401 as any other refusal.
boost::asio::awaitable<AuthResult<AgentAuth>> authenticate_fleet_agent(
    std::shared_ptr<state::AppState> state, http::Request& request, std::string path_agent_id);

// "os" from /os/family (else /host/os/family) with the Linux families
// folded into "linux"; "arch" from /host/architecture with "x86_64" as
// "amd64" and "aarch64" as "arm64". A value that is no string gives no
// label.
std::map<std::string, std::string> host_os_labels(const boost::json::value& local_metadata);

// The peer address, or behind a proxy of server.agent_proxy_from the last
// forwarded address that is not itself such a proxy (the proxy when every
// forwarded one is). Behind such a proxy without a readable
// x-forwarded-for there is no telling who called: none.
std::optional<IpAddress> agent_source_address(const std::optional<IpAddress>& peer,
                                              std::span<const IpNetwork> proxies,
                                              std::optional<std::string_view> forwarded_for);
std::optional<IpAddress> agent_client_address(const state::AppState& state,
                                              const http::Request& request);

}  // namespace td::api::agent::fleet
