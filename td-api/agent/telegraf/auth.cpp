/*
 * Turns the bearer token of a Telegraf request into its caller. The token's prefix picks one of
 * two paths: an instance's credential goes to the shared agent authentication, while an enrollment
 * token must prove to be a class token for Telegraf and have its tenant opened. The blocking check
 * does the work and the coroutine runs it off the caller's thread. The address helpers prepare the
 * client's address for lookups by the class mode.
 */
#include "td-api/agent/telegraf/auth.hpp"

#include "td-api/agent/credentials.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/config/server.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/trust/crl_wait.hpp"
#include "td-core/hash.hpp"

namespace td::api::agent::telegraf {

AuthResult<TelegrafPrincipal> authenticate_telegraf_request_now(state::AppState& state,
                                                                http::Request& request,
                                                                IdentityCheck check) {
  auto text = auth::read_bearer_token(request.headers);
  // A client certificate alone is not enough here.
  if (!text) return std::unexpected(auth::unauthenticated_error());
  // The prefix settles the path for good: a credential refused here is not tried again as an
  // enrollment token.
  if (!text->starts_with(ENROLLMENT_TOKEN_PREFIX)) {
    auto agent =
        authenticate_agent_credential_now(state, request, *text, core::AgentKind::telegraf, check);
    if (!agent) return std::unexpected(std::move(agent.error()));
    return TelegrafPrincipal(std::move(*agent));
  }
  const auto digest = core::sha256(*text);
  // A class token the database refuses is forgotten: no answer from memory
  // may use it later.
  auto refused = [&](ApiError error) -> AuthResult<TelegrafPrincipal> {
    // Only a 401 removes the entry. Other errors, such as a failing database, leave it, since that
    // is when the fallback needs it.
    if (error.status == 401) state.credential_cache->erase(digest);
    return std::unexpected(std::move(error));
  };
  auto token = authenticate_enrollment_token_now(state, request);
  if (!token) return refused(std::move(token.error()));
  // An enrollment token can be valid and still be wrong here, by its mode or agent kind. It gets
  // the same plain 401, and its cache entry goes too.
  if (token->mode != "class" || token->agent_kind != core::AgentKind::telegraf)
    return refused(auth::unauthenticated_error());
  auto tenant = open_agent_tenant_scope(state, token->tenant_id);
  if (!tenant) return refused(std::move(tenant.error()));
  // Remembered only after the token and its tenant have both been accepted.
  state.credential_cache->insert(digest, CredentialOwnerIds{token->tenant_id, token->id});
  auth::record_principal_on_span(request, token->tenant_id, token->id);
  return TelegrafPrincipal(ClassCaller{std::move(*token), std::move(*tenant)});
}

boost::asio::awaitable<AuthResult<TelegrafPrincipal>> authenticate_telegraf_request(
    std::shared_ptr<state::AppState> state, http::Request& request, IdentityCheck check) {
  // The lambda holds references, which stay good because this coroutine waits for the work to end.
  // The request belongs to the caller and must outlive the wait.
  auto work = [&] { return authenticate_telegraf_request_now(*state, request, check); };
  co_return co_await run_blocking_fetching_crls(*state, work);
}

const core::Uuid& principal_tenant(const TelegrafPrincipal& principal) {
  if (const auto* agent = std::get_if<AgentAuth>(&principal)) return agent->agent.tenant_id;
  return std::get<ClassCaller>(principal).token.tenant_id;
}

std::optional<IpAddress> agent_client_address(const state::AppState& state,
                                              const http::Request& request) {
  std::optional<IpAddress> peer;
  // Without a known peer the address stays empty and is passed on that way.
  if (request.peer) peer = request.peer->ip;
  return client_address(peer, state.config.server.agent_proxy_from,
                        request.headers.get("x-forwarded-for"));
}

store::InetAddress inet_host_address(const IpAddress& address) {
  store::InetAddress out;
  // The prefix covers the full address, 32 or 128 bits, so it names one host and not a network.
  out.family = address.family == IpFamily::v4 ? 4 : 6;
  out.prefix = address.family == IpFamily::v4 ? 32 : 128;
  out.addr = address.bytes;
  return out;
}

}  // namespace td::api::agent::telegraf
