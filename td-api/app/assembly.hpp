#pragma once
// The applications the listeners serve, put together once at start-up from
// the application state: which routes each holds, which request layers
// wrap them, and the outer layers every listener application gets. A layer
// added later wraps the ones before it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "td-api/agent/body_gate.hpp"
#include "td-api/http/router.hpp"
#include "td-api/mgmt/system/routes.hpp"
#include "td-api/server/listener.hpp"
#include "td-api/server/time_limit.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::app {

using state::AppState;

// The application state with what only the assembly knows: the agent
// listener's body gate over every agent kind's routes. Failures: those of
// state::build_app_state.
Result<std::shared_ptr<state::AppState>> build_app_state(state::AppStateInputs inputs);

// A request still unanswered after this long is abandoned: 504, no body.
inline constexpr std::chrono::seconds REQUEST_TIME_LIMIT{620};
// Largest request body on the agent routes: a host agent's run results.
inline constexpr std::size_t AGENT_BODY_LIMIT = agent::AgentBodyLimits{}.results;

// The root endpoints' view of the state: version, build, database mode,
// the readiness registry and the database checks (run on the blocking
// pool).
std::shared_ptr<const mgmt::system::SystemInfo> system_info(const std::shared_ptr<AppState>& state);

// Every area's management routes in the management layers, their
// descriptions listing the frame's answers too (frame_answers.hpp), and
// behind them the web interface, which answers every path no management
// route has.
http::Router build_management_app(const std::shared_ptr<AppState>& state);
// Every area's management routes, without layers.
http::Router management_routes(const std::shared_ptr<AppState>& state);
// Fails, naming them, when a path and method is registered twice or a
// management route has no access rule; the server does not start then.
Result<void> check_management_routes(const std::shared_ptr<AppState>& state);
// The same checks of any set of management routes.
Result<void> check_routes(const http::Router& routes);
// The management layers, innermost first: problem documents for plain
// error answers, idempotency keys, the endpoint access rules, request ids
// and metrics.
http::Router layer_management_routes(http::Router routes, const std::shared_ptr<AppState>& state);

// The management listener's body policy: the catalog bundle upload's body,
// once the caller's right to import is checked from its head (in `state`),
// spooled to disk under its own limit, a few at once; sign-in bodies under
// theirs (read before their caller is known, so only a few at once); the
// agent routes' by `other` when given (a listener shared with the agents);
// and every other body under `limit` for a caller its head identifies, a
// small one for any other (auth/login/body_gate.hpp).
// Names the caller of a management request from its head (the user or
// credential its authentication names, and the tenant it works in):
// whom the server's bounds of bodies in memory and of unsent answers
// count what the request holds for. False when the head names nobody.
boost::asio::awaitable<bool> name_management_caller(std::shared_ptr<AppState> state,
                                                    http::Request& head);
// The management listener's caller check of unsent answers
// (ListenerOptions::name_caller).
server::CallerNaming management_caller_naming(const std::shared_ptr<AppState>& state);

server::BodyPolicy management_body_policy(const std::shared_ptr<AppState>& state,
                                          server::BodyPolicy other, std::size_t limit);

// The agent routes of every agent kind that has handlers in the agent layers,
// their descriptions listing the frame's answers too. Their body limit
// (AGENT_BODY_LIMIT) is the agent listener's.
http::Router build_agent_app(const std::shared_ptr<AppState>& state);
// Request observation and, outside it, the shedding of agent reports, so
// that a refused heartbeat costs no request id and no duration sample.
http::Router layer_agent_routes(http::Router routes, const std::shared_ptr<AppState>& state);

inline constexpr std::string_view METRICS_PATH = "/metrics";
inline constexpr std::string_view METRICS_CONTENT_TYPE = "text/plain; version=0.0.4";

// The metrics listener's application: GET /metrics answering the metric
// registry's exposition; no fallback, and no layer but the one that
// gives the listener's refusals as problem documents (503 with
// Retry-After for load).
http::Router build_metrics_app(const std::shared_ptr<AppState>& state);

// Answers are compressed when worth it (time_limit_layer: time_limit.hpp).
http::Layer compression_layer();

// Adds compression, then the time limit (so a request meets the time limit
// first).
http::Router apply_server_layers(http::Router app,
                                 std::chrono::steady_clock::duration limit = REQUEST_TIME_LIMIT);

// One application with the routes of both, each route keeping its layers.
http::Router merge_apps(http::Router first, http::Router second);

}  // namespace td::api::app
