// Component diagnostics of a connector's pod, relayed by the connector:
// admitted by the same intake as a Vector agent's own batches, for the pod
// instance the connector names.

#include "td-api/agent/connector/handlers.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/telemetry/intake.hpp"

namespace td::api::agent::connector {

namespace asio = boost::asio;

namespace {

td::Result<void, ApiError> relay_telemetry_now(state::AppState& state, http::Request& request) {
  auto resolved = resolve_connector_instance_now(state, request);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return telemetry::accept_agent_telemetry(state, resolved->instance, core::AgentKind::vector,
                                           request.headers, request.body);
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler connector_telemetry_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto accepted = co_await state::run_blocking(
        *state->blocking, [&] { return relay_telemetry_now(*state, request); });
    if (!accepted) co_return server::api_error_response(accepted.error(), request);
    http::Response response;
    response.status = 202;
    co_return response;
  };
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::connector
