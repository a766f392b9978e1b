#pragma once
// What every host-agent endpoint but enrollment starts from: the runner
// that sent the request (its agent instance row as it stood when the
// request arrived), whether the request came with the client certificate
// the runner is bound to, and the few facts of the row the handlers share.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/config/ip.hpp"
#include "td-core/selector.hpp"
#include "td-store/agents.hpp"
#include "td-store/inventory.hpp"

namespace td::api::agent::taldrin_agent {

// The runner's row; every refusal is the one 401 of agent authentication.
boost::asio::awaitable<AuthResult<store::AgentInstance>> authenticate_host_agent(
    std::shared_ptr<state::AppState> state, http::Request& request);

// The runner of a poll: authenticated, approved and not quarantined (else
// 403 "pending approval or quarantined"), and marked as seen from the
// request's address.
boost::asio::awaitable<AuthResult<store::AgentInstance>> authenticate_polling_runner(
    std::shared_ptr<state::AppState> state, http::Request& request);

// True only when the request presented a certificate whose SHA-256 digest
// is the runner's 32-byte identity fingerprint: the request's assurance is
// then high.
bool verify_credential_hash(const store::AgentInstance& agent,
                            const http::ClientCertChain* client_certs);

// 403 "authz.denied" "pending approval or quarantined".
ApiError pending_or_quarantined_error();
bool runner_approved_and_active(const store::AgentInstance& agent);

// The facts name the user who paired it (a "paired_by" other than null).
bool runner_is_paired(const boost::json::value& facts);

// The caller's address, as the agent listener decides it from the peer
// and its trusted proxies.
std::optional<IpAddress> request_source_address(const state::AppState& state,
                                                const http::Request& request);
std::optional<store::InetAddress> as_inet(const std::optional<IpAddress>& address);

// "paired-", the last 8 hexadecimal digits of a new UUID, a point and the
// reported host name trimmed: the host of a paired runner.
std::string paired_host_name(std::string_view reported);

// The host's effective labels that are texts, by key.
core::Labels host_label_map(const store::HostRecord& host);

}  // namespace td::api::agent::taldrin_agent
