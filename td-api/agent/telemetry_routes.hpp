#pragma once
// The telemetry endpoints of the agent kinds: each authenticates its
// caller and hands the report to the telemetry intake.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "td-api/error.hpp"
#include "td-api/http/router.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-store/agents.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent {

// POST /agent/v1/vector/telemetry
http::Handler vector_telemetry_handler(const std::shared_ptr<state::AppState>& state);
// Hands an authenticated agent's report to the intake, on the blocking
// pool.
boost::asio::awaitable<td::Result<void, ApiError>> accept_telemetry(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent, core::AgentKind kind,
    const http::Request& request);

// An empty 202, the answer to an accepted report.
http::Response telemetry_accepted();

}  // namespace td::api::agent
