/*
 * Turns the JSON array a Vector agent posts for a tap session into samples and appends them to
 * that session. The handler checks the path's id, the agent, and the size and shape of the body,
 * then passes the array to blocking work that runs in one tenant transaction. An event carries
 * only an index, so the list it counts into is resolved again on every post, from the artifact the
 * agent is served and the patterns in the session's body. Bodies and events that cannot be used
 * are dropped without an error, while store failures are reported.
 */
#include "td-api/agent/vector/tap.hpp"

#include <boost/json.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/agent/vector/handlers.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/json_read.hpp"
#include "td-store/agents_sessions.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/vector_agents.hpp"
#include "td-vector/tap.hpp"

namespace td::api::agent::vector {

namespace asio = boost::asio;

namespace {

// All or nothing: ["a",1] gives an empty list, not {"a"}. A body that is no object, a missing
// member and a member that is no array give the same empty list, so callers cannot tell these
// cases apart.
std::vector<std::string> strings_of(const boost::json::value& body, std::string_view member) {
  const auto* object = body.if_object();
  if (object == nullptr) return {};
  const auto* found = object->if_contains(member);
  if (found == nullptr || !found->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : found->get_array()) {
    if (!item.is_string()) return {};
    out.emplace_back(item.get_string());
  }
  return out;
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both kinds
// are tried. -1 is an int64 and fails the sign check, and 1.0 is a double, so neither gives an
// index.
std::optional<std::size_t> tap_index(const boost::json::object& event) {
  const auto* index = event.if_contains("taldrin_tap");
  if (index == nullptr) return std::nullopt;
  if (const auto* i = index->if_int64(); i != nullptr && *i >= 0)
    return static_cast<std::size_t>(*i);
  if (const auto* u = index->if_uint64()) return static_cast<std::size_t>(*u);
  return std::nullopt;
}

// Larger bodies are not read; Vector is answered 202 all the same.
constexpr std::size_t TAP_BODY_LIMIT = std::size_t{4} << 20;

http::Response accepted() {
  http::Response response;
  response.status = 202;
  return response;
}

// A session that does not qualify, or an agent with no artifact, is no error: the append is
// skipped, the transaction commits and the caller sees success. Each error returns before the
// commit.
td::Result<void, ApiError> store_vector_tap_events(state::AppState& state,
                                                   const store::AgentInstance& agent,
                                                   const core::Uuid& session_id,
                                                   const boost::json::array& events) {
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto session = store::find_agent_session_by_id(*tx, agent.tenant_id, session_id);
  if (!session) return std::unexpected(convert_db_error_to_api_error(session.error()));
  // The lookup can succeed and find no session, so the optional is tested before it is read. The
  // session must also belong to the posting agent and have no connector.
  const bool usable = *session && (*session)->agent_instance_id == agent.id &&
                      !(*session)->connector_id.has_value();
  std::optional<store::ArtifactRecord> artifact;
  if (agent.served_artifact) {
    auto fetched = store::fetch_artifact(*tx, agent.tenant_id, *agent.served_artifact);
    if (!fetched) return std::unexpected(convert_store_error_to_api_error(fetched.error()));
    artifact = std::move(*fetched);
  }
  if (usable && artifact) {
    const auto& body = (*session)->body;
    // A view into the artifact's own bytes, without a copy; `artifact` must stay alive and
    // unchanged while the points are resolved.
    const std::string_view content(reinterpret_cast<const char*>(artifact->content.data()),
                                   artifact->content.size());
    const auto points = vector_tap_points_for_session(content, body);
    auto samples = build_vector_tap_samples(events, points, read_tap_redact_keys(body));
    auto stored = store::append_tap_samples(
        *tx, agent.tenant_id, session_id, store::SessionRunnerAgent{agent.id},
        read_tap_max_events(body), store::tap_sample_bytes_limit, samples);
    if (!stored) return std::unexpected(convert_db_error_to_api_error(stored.error()));
    // Even with nothing stored the session row was rewritten: its watchers
    // learn that the agent is still posting.
    if (*stored) {
      // Sent on the same transaction and ahead of the commit, so a notification that fails returns
      // before the samples are committed.
      if (auto sent = store::notify_agent_actions(*tx, session_id); !sent)
        return std::unexpected(convert_db_error_to_api_error(sent.error()));
    }
  }
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  return {};
}

// The agent, id and events are taken by reference: the awaiting handler holds them in its
// coroutine frame and must stay suspended here until the blocking work is done. The state is a
// shared pointer held by value.
[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> store_vector_tap_events_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    const core::Uuid& session_id, const boost::json::array& events) {
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return store_vector_tap_events(*state, agent, session_id, events); });
}

}  // namespace

std::vector<td::vector::VectorTapPoint> vector_tap_points_for_session(
    std::string_view artifact, const boost::json::value& session_body) {
  auto points =
      td::vector::resolve_vector_tap_points(artifact, strings_of(session_body, "outputs_patterns"),
                                            strings_of(session_body, "inputs_patterns"));
  // With no points every index is out of range, so a failure to resolve ends as no samples, not as
  // an error.
  if (!points) return {};
  return std::move(*points);
}

std::vector<boost::json::value> build_vector_tap_samples(
    const boost::json::array& events, const std::vector<td::vector::VectorTapPoint>& points,
    const std::vector<std::string>& keys) {
  std::vector<boost::json::value> samples;
  for (const auto& element : events) {
    const auto* event = element.if_object();
    if (event == nullptr) continue;
    const auto index = tap_index(*event);
    // With two points, indexes 0 and 1 pass and 2 is dropped.
    if (!index || *index >= points.size()) continue;
    boost::json::object wrapped;
    if (const auto* log = event->if_contains("log"))
      wrapped["log"] = *log;
    else if (const auto* metric = event->if_contains("metric"))
      wrapped["metric"] = *metric;
    else
      continue;
    boost::json::value redacted(std::move(wrapped));
    // Redacting the wrapper, not just its content, lets a key such as "log" replace the whole
    // event. The component fields are added afterwards, so no key can touch them.
    td::vector::redact_json_fields_by_name(redacted, keys);
    const auto& point = points[*index];
    boost::json::object sample;
    sample["component_id"] = point.component;
    sample["component_kind"] = point.kind;
    sample["component_type"] = point.component_type;
    sample["event"] = std::move(redacted);
    samples.emplace_back(std::move(sample));
  }
  return samples;
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler vector_tap_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    // A malformed id is answered before any authentication is done.
    auto session_id = common::PathParam<"session", core::Uuid>::extract(request);
    if (!session_id) co_return std::move(session_id.error());
    auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::vector);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    // Vector logs an error for any answer but 202, so a body that cannot be
    // used is taken and dropped.
    if (request.body.size() > TAP_BODY_LIMIT) co_return accepted();
    auto parsed = core::read_json(request.body);
    if (!parsed || !parsed->is_array()) co_return accepted();
    auto stored = co_await store_vector_tap_events_async(state, auth->agent, session_id->value,
                                                         parsed->get_array());
    // Unlike an unusable body, a failed store is not hidden behind a 202.
    if (!stored) co_return server::api_error_response(stored.error(), request);
    co_return accepted();
  };
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::vector
