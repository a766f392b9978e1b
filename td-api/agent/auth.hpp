#pragma once
// Who is calling on the agent listener: an agent instance by the bearer
// credential it got at enrollment (and the client certificate its identity
// is bound to, if any), a connector by its token, or a newcomer by an
// enrollment token. Every refusal is the same 401, whichever check failed.
//
// The authenticators return plain records and leave no transaction open:
// handlers open their own tenant transactions afterwards. The *_now forms
// block (run them on the blocking pool); the coroutines do that for you.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td-api/agent/credential_cache.hpp"
#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-core/result.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_enrollment.hpp"
#include "td-store/connectors.hpp"
#include "td-store/tenant.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent {

struct AgentAuth {
  store::TenantRecord tenant;
  store::AgentInstance agent;
  // Whether the caller's step ran (and committed) with the authentication.
  bool step_done = false;
};

struct ConnectorAuth {
  store::TenantRecord tenant;
  store::ConnectorRecord connector;
};

template <class T>
using AuthResult = td::Result<T, ApiError>;

// Whether an identity check applies: set only by the two configuration
// downloads whose agents cannot present a certificate there.
enum class IdentityCheck { required, waived };

// The tenant and owner of a credential that begins with `prefix`: from the
// cache while its entry is fresh and verified, otherwise from the owner
// table (connector for the connector prefix, agent_instance for the rest);
// a credential the table does not hold leaves no entry behind.
AuthResult<CredentialOwnerIds> lookup_agent_credential(state::AppState& state,
                                                       std::string_view text,
                                                       std::string_view prefix);

// The tenant of an authenticated credential, unless gone or being deleted
// (a suspended tenant passes).
AuthResult<store::TenantRecord> open_agent_tenant_scope(state::AppState& state,
                                                        const core::Uuid& tenant_id);

// Work a handler does right after authentication, run inside the
// authenticating transaction when no client certificate must be checked
// first (so both cost one transaction); an error rolls both back and is the
// answer. Callers learn from `AgentAuth::step_done` whether it ran; when it
// did not, they run their step in a transaction of their own.
using AgentAuthStep =
    std::function<td::Result<void, ApiError>(store::Tx& tx, const store::AgentInstance& agent)>;

AuthResult<AgentAuth> authenticate_agent_credential_now(state::AppState& state,
                                                        http::Request& request,
                                                        std::string_view text, core::AgentKind kind,
                                                        IdentityCheck check,
                                                        const AgentAuthStep* step = nullptr);
AuthResult<AgentAuth> authenticate_agent_request_now(state::AppState& state, http::Request& request,
                                                     core::AgentKind kind, IdentityCheck check,
                                                     const AgentAuthStep* step = nullptr);
AuthResult<ConnectorAuth> authenticate_connector_request_now(state::AppState& state,
                                                             http::Request& request);
// Revoked or expired tokens are refused; use counts are enrollment's to
// judge.
AuthResult<store::EnrollmentToken> authenticate_enrollment_token_now(state::AppState& state,
                                                                     const http::Request& request);

boost::asio::awaitable<AuthResult<AgentAuth>> authenticate_agent_request(
    std::shared_ptr<state::AppState> state, http::Request& request, core::AgentKind kind,
    IdentityCheck check = IdentityCheck::required);
// For a credential that did not come in the Authorization header (the
// Logstash pipeline URL carries it in its path).
boost::asio::awaitable<AuthResult<AgentAuth>> authenticate_agent_credential(
    std::shared_ptr<state::AppState> state, http::Request& request, std::string text,
    core::AgentKind kind, IdentityCheck check = IdentityCheck::required);
boost::asio::awaitable<AuthResult<ConnectorAuth>> authenticate_connector_request(
    std::shared_ptr<state::AppState> state, http::Request& request);
boost::asio::awaitable<AuthResult<store::EnrollmentToken>> authenticate_enrollment_token(
    std::shared_ptr<state::AppState> state, const http::Request& request);

// A configuration poll: answered from this replica's serving view when it
// holds a fresh entry read for the request's credential (`from_view`: no
// transaction was opened, and no tap waits for the agent; an instance with
// a bound identity is never answered from it), otherwise authenticated as
// authenticate_agent_request does, with the step. With `any_tap` an entry not known
// to be without a tap answers too (for requests that claim none).
// With AgentPollRows::shared, a poll answered from the view holds the
// view's entry (`entry`) instead of a copy of its rows in `auth`; agent()
// and tenant() read whichever holds them.
struct ServingEntry;
struct AgentPoll {
  AgentAuth auth;
  bool from_view = false;
  // The view's epoch before the long way's rows were read.
  std::uint64_t view_epoch = 0;
  std::shared_ptr<const ServingEntry> entry;

  const store::AgentInstance& agent() const;
  const store::TenantRecord& tenant() const;
};
enum class AgentPollRows { copied, shared };
boost::asio::awaitable<AuthResult<AgentPoll>> authenticate_agent_poll(
    std::shared_ptr<state::AppState> state, http::Request& request, core::AgentKind kind,
    AgentAuthStep step, bool any_tap = false, AgentPollRows rows = AgentPollRows::copied);
// Stores the rows a poll authenticated the long way read, for later polls
// of the agent. Only when its step ran in the authenticating transaction
// and found no tap session of the agent at all.
void remember_agent_serving(state::AppState& state, const http::Request& request,
                            const AgentPoll& poll);
// The same for a request that claims no tap (a heartbeat): stored as not
// known to be without one, which a configuration poll does not take.
void remember_agent_rows(state::AppState& state, const http::Request& request,
                         const AgentPoll& poll);
// Drops this replica's view of the agent at once, after writing its row
// (other replicas follow the store's announcement).
void forget_agent_serving(state::AppState& state, const core::Uuid& agent_id);

// Drops this replica's cached lookups of the owner at once (other replicas
// follow the store's credential notice).
void evict_agent_cache_entries(state::AppState& state, const core::Uuid& owner_id);

}  // namespace td::api::agent
