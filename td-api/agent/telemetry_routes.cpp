#include "td-api/agent/telemetry_routes.hpp"

#include "td-api/agent/auth.hpp"
#include "td-api/agent/telegraf/auth.hpp"
#include "td-api/server/app_state.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/telemetry/intake.hpp"

namespace td::api::agent {

namespace asio = boost::asio;

namespace {

http::Response accepted() {
  http::Response response;
  response.status = 202;
  return response;
}

// Named rather than a lambda's capture across the suspension: GCC 12 may
// destroy temporaries of a co_await's arguments twice.
[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> accept_async(
    std::shared_ptr<server::AppState> state, const store::AgentInstance& agent,
    core::AgentKind kind, const http::Request& request) {
  co_return co_await server::run_blocking(*state->blocking, [&] {
    return telemetry::accept_agent_telemetry(*state, agent, kind, request.headers, request.body);
  });
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler vector_telemetry_handler(const std::shared_ptr<server::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    // The body is not decoded here: a compressed one is the intake's to
    // refuse.
    auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::vector);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    auto accepted_report =
        co_await accept_async(state, auth->agent, core::AgentKind::vector, request);
    if (!accepted_report) co_return server::api_error_response(accepted_report.error(), request);
    co_return accepted();
  };
}

http::Handler telegraf_telemetry_handler(const std::shared_ptr<server::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto principal =
        co_await telegraf::authenticate_telegraf_request(state, request, IdentityCheck::required);
    if (!principal) co_return server::api_error_response(principal.error(), request);
    const auto* instance = std::get_if<AgentAuth>(&*principal);
    if (!instance)
      co_return server::api_error_response(
          make_api_error(403, "authz.denied", "class instances send no telemetry"), request);
    auto accepted_report =
        co_await accept_async(state, instance->agent, core::AgentKind::telegraf, request);
    if (!accepted_report) co_return server::api_error_response(accepted_report.error(), request);
    co_return accepted();
  };
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent
