#include "td-api/agent/alloy/call.hpp"

#include "td-api/agent/alloy/frame.hpp"
#include "td-api/agent/body.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::agent::alloy {

namespace asio = boost::asio;

ApiError invalid_message_error(std::string detail) {
  return make_api_error_with_detail(400, "remotecfg.invalid", std::move(detail));
}

boost::json::object alloy_facts_of(const store::AgentInstance& agent) {
  if (const auto* facts = agent.facts.if_object())
    if (const auto* member = facts->if_contains("alloy"))
      if (const auto* object = member->if_object()) return *object;
  return {};
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<td::Result<PreparedCall, ApiError>> prepare_collector_call(
    std::shared_ptr<state::AppState> state, http::Request& request) {
  // Authentication comes first: a stranger learns nothing of the frame.
  auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::alloy);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  if (!is_connect_proto_media_type(request.headers.get("content-type")))
    co_return std::unexpected(make_api_error(415, "remotecfg.media_type", MEDIA_TYPE_DETAIL));
  auto body = decode_agent_request_body(request.headers, request.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return PreparedCall{std::move(*auth), std::move(*body)};
}
#pragma GCC diagnostic pop

}  // namespace td::api::agent::alloy
