#pragma once
// The applications the listeners serve, put together once at start-up from
// the application state: which routes each holds, which request layers
// wrap them, and the outer layers every listener application gets. A layer
// added later wraps the ones before it.

#include <chrono>
#include <cstddef>
#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/mgmt/system/routes.hpp"
#include "td-api/server/app_state.hpp"

namespace td::api::server {

// A request still unanswered after this long is abandoned: 504, no body.
inline constexpr std::chrono::seconds REQUEST_TIME_LIMIT{620};
// Largest request body on the agent routes.
inline constexpr std::size_t AGENT_BODY_LIMIT = std::size_t{64} << 20;

// The root endpoints' view of the state: version, build, database mode,
// the readiness registry and the database checks (run on the blocking
// pool).
std::shared_ptr<const mgmt::system::SystemInfo> system_info(const std::shared_ptr<AppState>& state);

// The management routes (for now the root endpoints: liveness, readiness,
// version). The management layers (problem bodies for the router's own
// answers, idempotency keys, the endpoint layer, request ids and metrics)
// wrap them here as they are built, innermost first, and the web
// interface's routes join without them.
http::Router build_management_app(const std::shared_ptr<AppState>& state);

// The agent routes of every agent kind, with the agent request layer and
// request observation once they exist; empty until the agent API is built.
// Their body limit (AGENT_BODY_LIMIT) is the agent listener's.
http::Router build_agent_app(const std::shared_ptr<AppState>& state);

// Each answer's own handling is limited in time; its result is then
// compressed when worth it.
http::Layer compression_layer();
http::Layer time_limit_layer(std::chrono::steady_clock::duration limit);

// Adds compression, then the time limit (so a request meets the time limit
// first).
http::Router apply_server_layers(http::Router app,
                                 std::chrono::steady_clock::duration limit = REQUEST_TIME_LIMIT);

// One application with the routes of both, each route keeping its layers.
http::Router merge_apps(http::Router first, http::Router second);

}  // namespace td::api::server
