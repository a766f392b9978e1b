// The Alloy tap intake. Alloy's exporter is answered 200 with an empty
// OTLP response for every authenticated request, also when nothing could
// be stored: the tap's end and limits are the server's business.

#include "td-api/agent/alloy/tap.hpp"

#include <boost/json.hpp>

#include "td-alloy/tap.hpp"
#include "td-api/agent/alloy/frame.hpp"
#include "td-api/agent/alloy/handlers.hpp"
#include "td-api/agent/auth.hpp"
#include "td-api/agent/body.hpp"
#include "td-api/agent/tap_session.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/json_read.hpp"
#include "td-store/agents_sessions.hpp"
#include "td-store/vector_agents.hpp"
#include "td-vector/tap.hpp"

namespace td::api::agent::alloy {

namespace asio = boost::asio;

namespace {

// Larger decoded bodies are not read.
constexpr std::size_t TAP_BODY_LIMIT = std::size_t{4} << 20;

const boost::json::array* point_components(const boost::json::value& session_body) {
  const auto* object = session_body.if_object();
  const auto* points = object ? object->if_contains("point_components") : nullptr;
  return points ? points->if_array() : nullptr;
}

// "metrics" → "metric": the member that holds the record in the event.
std::string record_member(std::string_view signal) {
  while (signal.ends_with('s')) signal.remove_suffix(1);
  return std::string(signal);
}

boost::json::value sample_of(const boost::json::value& point, std::string_view signal,
                             boost::json::value record) {
  const auto* described = point.if_object();
  const auto* component = described ? described->if_contains("component") : nullptr;
  const auto* type = described ? described->if_contains("type") : nullptr;
  const std::string id =
      component && component->is_string() ? std::string(component->get_string()) : std::string();
  boost::json::object event;
  event["signal"] = signal;
  event[record_member(signal)] = std::move(record);
  boost::json::object sample;
  sample["component_id"] = id;
  sample["component_kind"] = id.substr(0, id.find('.'));
  sample["component_type"] = type ? *type : boost::json::value(nullptr);
  sample["event"] = std::move(event);
  return sample;
}

td::Result<void, ApiError> store_alloy_tap_records(state::AppState& state,
                                                   const store::AgentInstance& agent,
                                                   const core::Uuid& session_id,
                                                   const std::string& signal,
                                                   const boost::json::value& export_body) {
  auto db = [](const store::StoreError& e) { return convert_db_error_to_api_error(e); };
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  auto session = store::find_agent_session_by_id(*tx, agent.tenant_id, session_id);
  if (!session) return std::unexpected(db(session.error()));
  // Another instance's session, or one run through a connector, is not
  // this agent's to feed.
  if (!*session || (*session)->agent_instance_id != agent.id || (*session)->connector_id) return {};
  const auto& body = (*session)->body;
  // Converted and redacted before the session row is locked.
  const auto samples = build_alloy_tap_samples(signal, export_body, body);
  if (samples.empty()) return {};
  auto stored = store::append_tap_samples(
      *tx, agent.tenant_id, session_id, store::SessionRunnerAgent{agent.id},
      td::api::agent::read_tap_max_events(body), store::tap_sample_bytes_limit, samples);
  if (!stored) return std::unexpected(db(stored.error()));
  // The row was locked and its counters rewritten, even with nothing
  // inserted: whoever watches the session learns that the agent posts.
  if (*stored)
    if (auto sent = store::notify_agent_actions(*tx, session_id); !sent)
      return std::unexpected(db(sent.error()));
  if (auto committed = tx->commit(); !committed) return std::unexpected(db(committed.error()));
  return {};
}

[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> store_alloy_tap_records_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    const core::Uuid& session_id, const std::string& signal,
    const boost::json::value& export_body) {
  co_return co_await state::run_blocking(*state->blocking, [&] {
    return store_alloy_tap_records(*state, agent, session_id, signal, export_body);
  });
}

}  // namespace

std::vector<boost::json::value> build_alloy_tap_samples(std::string_view signal,
                                                        const boost::json::value& export_body,
                                                        const boost::json::value& session_body) {
  std::vector<boost::json::value> samples;
  const auto* points = point_components(session_body);
  if (points == nullptr || points->empty()) return samples;
  const auto keys = td::api::agent::read_tap_redact_keys(session_body);
  for (auto& record : td::alloy::parse_alloy_tap_otlp(signal, export_body)) {
    if (record.index >= points->size()) continue;
    boost::json::value redacted(std::move(record.event));
    td::vector::redact_json_fields_by_name(redacted, keys);
    samples.push_back(
        sample_of((*points)[static_cast<std::size_t>(record.index)], signal, std::move(redacted)));
  }
  return samples;
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler alloy_tap_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto session_id = common::PathParam<"session", core::Uuid>::extract(request);
    if (!session_id) co_return std::move(session_id.error());
    auto signal = common::PathParam<"signal">::extract(request);
    if (!signal) co_return std::move(signal.error());
    auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::alloy);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    // A body that cannot be used is taken and dropped without a
    // transaction: the exporter would only send it again.
    auto decoded = decode_agent_request_body(request.headers, request.body);
    if (!decoded || decoded->size() > TAP_BODY_LIMIT) co_return empty_json_object_response();
    auto parsed = core::read_json(*decoded);
    if (!parsed) co_return empty_json_object_response();
    auto stored = co_await store_alloy_tap_records_async(state, auth->agent, session_id->value,
                                                         signal->value, *parsed);
    if (!stored) co_return server::api_error_response(stored.error(), request);
    co_return empty_json_object_response();
  };
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::alloy
