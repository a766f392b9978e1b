#include "td-api/agent/telemetry_routes.hpp"

#include "td-api/agent/auth.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/telemetry/intake.hpp"

namespace td::api::agent {

namespace asio = boost::asio;

http::Response telemetry_accepted() {
  http::Response response;
  response.status = 202;
  return response;
}

// Named rather than a lambda's capture across the suspension: GCC 12 may
// destroy temporaries of a co_await's arguments twice.
[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> accept_telemetry(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent, core::AgentKind kind,
    const http::Request& request) {
  co_return co_await state::run_blocking(*state->blocking, [&] {
    return telemetry::accept_agent_telemetry(*state, agent, kind, request.headers, request.body);
  });
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler vector_telemetry_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    // The body is not decoded here: a compressed one is the intake's to
    // refuse.
    auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::vector);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    auto accepted_report =
        co_await accept_telemetry(state, auth->agent, core::AgentKind::vector, request);
    if (!accepted_report) co_return server::api_error_response(accepted_report.error(), request);
    co_return telemetry_accepted();
  };
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent
