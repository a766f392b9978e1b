/*
 * Answers a Telegraf agent's telemetry post: it authenticates the request, admits instances only
 * and hands the report to the shared intake. Each stage that fails ends the request with its own
 * error reply; a report the intake takes gets the common accepted reply.
 */
#include "td-api/agent/telegraf/telemetry.hpp"

#include "td-api/agent/auth.hpp"
#include "td-api/agent/telegraf/auth.hpp"
#include "td-api/agent/telemetry_routes.hpp"
#include "td-api/openapi/body_forms.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-telegraf/records.hpp"

namespace td::api::agent::telegraf {

namespace asio = boost::asio;

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler telegraf_telemetry_handler(const std::shared_ptr<state::AppState>& state) {
  http::Handler handler = [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto principal =
        co_await authenticate_telegraf_request(state, request, IdentityCheck::required);
    if (!principal) co_return server::api_error_response(principal.error(), request);
    // The principal is a variant; get_if gives null when it holds anything but an instance's
    // AgentAuth, and that is answered 403.
    const auto* instance = std::get_if<AgentAuth>(&*principal);
    if (!instance)
      co_return server::api_error_response(
          make_api_error(403, "authz.denied", "class instances send no telemetry"), request);
    auto accepted_report =
        co_await accept_telemetry(state, instance->agent, core::AgentKind::telegraf, request);
    if (!accepted_report) co_return server::api_error_response(accepted_report.error(), request);
    co_return telemetry_accepted();
  };
  // Attached to the handler beside the callable, so it must be set before the handler is returned.
  handler.body =
      openapi::body_reading<td::telegraf::TelegrafTelemetry, td::telegraf::TELEMETRY_READING>();
  return handler;
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::telegraf
