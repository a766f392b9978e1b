// What the connector relays for the Vector pods of its workloads: their
// heartbeats, recorded as a Vector agent's own (without a source address,
// so no zone labels), and their configuration, with each pod's token
// placeholder left for the connector to fill.

#include "td-api/agent/config.hpp"
#include "td-api/agent/connector/handlers.hpp"
#include "td-api/agent/vector/heartbeat.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-vector/serve.hpp"

namespace td::api::agent::connector {

namespace asio = boost::asio;

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler connector_vector_heartbeat_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto body = decode_agent_request_body(request.headers, request.body);
    if (!body) co_return server::api_error_response(body.error(), request);
    auto summary = vector::summarize_vector_events(*body);
    if (!summary)
      co_return server::api_error_response(
          make_api_error_with_detail(400, "heartbeat.invalid", std::move(summary.error())),
          request);
    auto resolved = co_await resolve_connector_instance(state, request);
    if (!resolved) co_return server::api_error_response(resolved.error(), request);
    auto recorded = co_await vector::record_vector_heartbeat(state, resolved->instance, *summary,
                                                             request.headers, std::nullopt);
    if (!recorded) co_return server::api_error_response(recorded.error(), request);
    http::Response response;
    response.status = 202;
    co_return response;
  };
}

http::Handler connector_vector_config_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto resolved = co_await resolve_connector_instance(state, request);
    if (!resolved) co_return server::api_error_response(resolved.error(), request);
    // The certificate that counts is the connector's own.
    const bool assurance_high =
        request_has_bound_certificate(request, resolved->connector.connector.identity_fingerprint);
    ConfigFiller filler = [](std::string_view text, std::string_view hash,
                             const core::SecretPlaceholderResolver& secrets) {
      return td::vector::fill_vector_artifact_for_connector(text, hash, secrets);
    };
    store::AgentInstance instance = std::move(resolved->instance);
    auto answer = co_await serve_agent_config(state, std::move(instance), assurance_high,
                                              core::AgentKind::vector, std::move(filler));
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return std::move(*answer);
  };
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::connector
