#pragma once
// Who calls a Telegraf endpoint: an enrolled instance by its own credential
// (tdt_), or one of the machines sharing a class token (an enrollment
// token of mode class for Telegraf), which use it without enrolling.

#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/config/ip.hpp"
#include "td-store/pg/pg_codec.hpp"

namespace td::api::agent::telegraf {

struct ClassCaller {
  store::EnrollmentToken token;
  store::TenantRecord tenant;
};

// AgentAuth: an instance by its credential; ClassCaller: a class token.
using TelegrafPrincipal = std::variant<AgentAuth, ClassCaller>;

// A class token also leaves its token id and tenant in the credential
// cache, so that the HEAD fallback can name its caller while the database
// fails. `check` is handed to the agent authentication unchanged.
AuthResult<TelegrafPrincipal> authenticate_telegraf_request_now(state::AppState& state,
                                                                http::Request& request,
                                                                IdentityCheck check);
boost::asio::awaitable<AuthResult<TelegrafPrincipal>> authenticate_telegraf_request(
    std::shared_ptr<state::AppState> state, http::Request& request, IdentityCheck check);

const core::Uuid& principal_tenant(const TelegrafPrincipal& principal);

// The client address on the agent listener: the peer, or behind one of
// the agent listener's trusted proxies the address X-Forwarded-For names.
std::optional<IpAddress> agent_client_address(const state::AppState& state,
                                              const http::Request& request);
// The same as the store writes it: a host address.
store::InetAddress inet_host_address(const IpAddress& address);

}  // namespace td::api::agent::telegraf
