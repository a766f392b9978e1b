/*
 * Authenticates the requests of host agents and answers small questions about an agent's or host's
 * row. A poll passes through authenticate_polling_runner, which builds on authenticate_host_agent,
 * then checks approval and quarantine on the row it got back, and only then records the runner as
 * seen. The other functions work on what they are handed and change nothing.
 */
#include "td-api/agent/taldrin_agent/identity.hpp"

#include <algorithm>

#include "td-api/agent/fleet/auth.hpp"
#include "td-api/liveness/batch.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/hash.hpp"

namespace td::api::agent::taldrin_agent {

namespace asio = boost::asio;

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<AuthResult<store::AgentInstance>> authenticate_host_agent(
    std::shared_ptr<state::AppState> state, http::Request& request) {
  auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::taldrin_agent,
                                                  IdentityCheck::required);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  co_return std::move(auth->agent);
}

asio::awaitable<AuthResult<store::AgentInstance>> authenticate_polling_runner(
    std::shared_ptr<state::AppState> state, http::Request& request) {
  auto agent = co_await authenticate_host_agent(state, request);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  if (!runner_approved_and_active(*agent)) co_return std::unexpected(pending_or_quarantined_error());
  // Comes after the approval check, so a poll answered with 403 does not count as a sighting.
  liveness::mark_agent_seen(*state->liveness, agent->id, request_source_address(*state, request));
  co_return std::move(*agent);
}

#pragma GCC diagnostic pop

bool verify_credential_hash(const store::AgentInstance& agent,
                            const http::ClientCertChain* client_certs) {
  // No chain, an empty chain or an empty first certificate all mean that nothing was presented.
  // Only the first certificate is hashed below.
  if (client_certs == nullptr || client_certs->empty() || client_certs->front().empty())
    return false;
  // The length must be checked before the comparison, which reads as many bytes from the
  // fingerprint as the digest has and would run past the end of a shorter one.
  if (!agent.identity_fingerprint || agent.identity_fingerprint->size() != 32) return false;
  const auto digest = core::sha256(client_certs->front());
  return std::equal(digest.begin(), digest.end(), agent.identity_fingerprint->begin());
}

ApiError pending_or_quarantined_error() {
  return make_api_error(403, "authz.denied", "pending approval or quarantined");
}

bool runner_approved_and_active(const store::AgentInstance& agent) {
  // Quarantine outweighs approval: a runner with both times set is not active.
  return agent.approved_at.has_value() && !agent.quarantined_at.has_value();
}

bool runner_is_paired(const boost::json::value& facts) {
  const auto* object = facts.if_object();
  if (object == nullptr) return false;
  const auto* paired = object->if_contains("paired_by");
  // Only presence and null matter, so {"paired_by":false} would count as paired.
  return paired != nullptr && !paired->is_null();
}

std::optional<IpAddress> request_source_address(const state::AppState& state,
                                                const http::Request& request) {
  return fleet::agent_client_address(state, request);
}

std::optional<store::InetAddress> as_inet(const std::optional<IpAddress>& address) {
  if (!address) return std::nullopt;
  return store::InetAddress::parse(address->to_string());
}

core::Labels host_label_map(const store::HostRecord& host) {
  core::Labels out;
  // Labels of other kinds are skipped: {"os":"linux","cores":8} gives only "os". Labels that are
  // not an object give an empty map.
  if (const auto* object = host.labels.if_object())
    for (const auto& [key, value] : *object)
      if (const auto* text = value.if_string()) out.emplace(std::string(key), std::string(*text));
  return out;
}

}  // namespace td::api::agent::taldrin_agent
