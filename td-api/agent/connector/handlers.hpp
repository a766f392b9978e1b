#pragma once
// The Kubernetes connector's endpoints, each a handler factory for the
// agent route list, and the resolution of the pod a relayed request acts
// for. Every failure is answered as problem JSON.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/agent/body.hpp"
#include "td-api/agent/connector/records.hpp"
#include "td-api/agent/connector/report_records.hpp"
#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::connector {

http::Handler connector_enroll_handler(const std::shared_ptr<state::AppState>& state);
http::Handler connector_instances_handler(const std::shared_ptr<state::AppState>& state);
http::Handler connector_report_handler(const std::shared_ptr<state::AppState>& state);
http::Handler connector_sessions_handler(const std::shared_ptr<state::AppState>& state);
http::Handler connector_session_result_handler(const std::shared_ptr<state::AppState>& state);
http::Handler connector_telemetry_handler(const std::shared_ptr<state::AppState>& state);
// GET /agent/v1/connector/vector/config, POST /agent/v1/connector/vector/heartbeat.
http::Handler connector_vector_config_handler(const std::shared_ptr<state::AppState>& state);
http::Handler connector_vector_heartbeat_handler(const std::shared_ptr<state::AppState>& state);
http::Handler connector_workloads_handler(const std::shared_ptr<state::AppState>& state);

// The enrollment behind the enroll route; blocks (run it on the blocking
// pool, as the route does).
td::Result<ConnectorEnrollResponse, ApiError> enroll_connector_now(state::AppState& state,
                                                                   const http::Request& request);

// The rules a connector's body is read by: the enrollment and instance
// bodies as their object or their array form, the report and a session's
// result as JSON objects alone, the report's enumerations as their texts.
template <class T>
inline constexpr core::ReadOptions connector_reading{};
template <>
inline constexpr core::ReadOptions connector_reading<ReportBody>{.enum_text_only = true,
                                                                 .object_only = true};
template <>
inline constexpr core::ReadOptions connector_reading<ConnectorSessionResult>{.object_only = true};

// A handler that reads its body as T, with what it reads.
template <core::Record T>
http::Handler reading_connector_body(http::HandlerFunction handler) {
  return http::Handler(std::move(handler), openapi::body_reading<T, connector_reading<T>>());
}

// The body as one JSON value; a key given twice in an object that
// `repeatable` does not allow is refused.
td::Result<boost::json::value, ApiError> read_connector_json(const http::Request& request,
                                                             RecordObjectTest repeatable);
// The body read as the record T. A member of T's records given twice is
// refused; a key that names none of their members is skipped however often
// it comes, and inside free-form values (a session's events and result)
// the last one counts.
template <core::Record T>
td::Result<T, ApiError> read_connector_body(const http::Request& request) {
  auto value = read_connector_json(request, &body_detail::repeatable_at<T>);
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = core::from_json<T>(*value, connector_reading<T>);
  if (!record) return std::unexpected(invalid_agent_body(400, record.error().detail()));
  return std::move(*record);
}

// The pod a relayed request acts for: the authenticated connector and the
// Vector instance of its own that X-Taldrin-Instance names.
struct ResolvedInstance {
  ConnectorAuth connector;
  store::AgentInstance instance;
};
AuthResult<ResolvedInstance> resolve_connector_instance_now(state::AppState& state,
                                                            http::Request& request);
boost::asio::awaitable<AuthResult<ResolvedInstance>> resolve_connector_instance(
    std::shared_ptr<state::AppState> state, http::Request& request);

}  // namespace td::api::agent::connector
