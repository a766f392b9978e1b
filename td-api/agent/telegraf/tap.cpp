/*
 * Serves the two tap endpoints of a Telegraf agent and moves tapped metrics into its running tap
 * session. The state handler authenticates, claims the agent's session and renders its body as one
 * line; the intake handler authenticates, parses the batch, then claims, filters, redacts and
 * stores inside one tenant transaction. Both paths claim, so whichever request comes first starts
 * a queued tap. Database work goes through run_blocking, and the handlers keep the agent in their
 * own coroutine frame because the async wrappers take it by reference.
 */
#include "td-api/agent/telegraf/tap.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include <boost/json.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/telemetry/intake.hpp"
#include "td-core/json.hpp"
#include "td-core/json_read.hpp"
#include "td-store/agents_sessions.hpp"
#include "td-store/pg/notify.hpp"
#include "td-telegraf/tap.hpp"
#include "td-vector/tap.hpp"

namespace td::api::agent::telegraf {

namespace asio = boost::asio;

namespace {

// 4 MiB, that is 4 * 1,048,576 = 4,194,304 bytes. A larger body is dropped unparsed; one of
// exactly this size is still read.
constexpr std::size_t TAP_BATCH_LIMIT = std::size_t{4} << 20;

// Gives null for no body, a body that is no object and an absent name, so callers can chain it
// unchecked. The pointer reaches into `body`, which must outlive it.
const boost::json::value* member(const std::optional<boost::json::value>& body,
                                 std::string_view name) {
  const auto* object = body ? body->if_object() : nullptr;
  return object ? object->if_contains(name) : nullptr;
}

// Boost.JSON parses 10 as int64 and uses uint64 only above the int64 range, so both are tried.
// Null, negative numbers and doubles such as 10.0 give nullopt, and each caller picks its default.
std::optional<std::uint64_t> non_negative(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* u = v->if_uint64()) return *u;
  if (const auto* i = v->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// An array of texts; empty for anything else, or when one item is no text.
std::vector<std::string> texts(const boost::json::value* v) {
  std::vector<std::string> out;
  const auto* array = v ? v->if_array() : nullptr;
  if (array == nullptr) return out;
  for (const auto& item : *array) {
    if (!item.is_string()) return {};
    out.emplace_back(item.get_string());
  }
  return out;
}

http::Response no_content() {
  http::Response response;
  response.status = 204;
  return response;
}

using Session = std::optional<store::AgentSessionRecord>;

// Claims in its own short transaction: a state read starts a queued tap.
td::Result<Session, ApiError> claim_now(state::AppState& state, const store::AgentInstance& agent) {
  auto db = [](const store::StoreError& e) { return convert_db_error_to_api_error(e); };
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  auto session = store::claim_agent_session(*tx, agent.tenant_id, agent.id);
  if (!session) return std::unexpected(db(session.error()));
  if (auto committed = tx->commit(); !committed) return std::unexpected(db(committed.error()));
  return std::move(*session);
}

// The lambda borrows the state and `agent`: this frame's shared_ptr holds the state, but the
// caller must keep the agent alive until the await ends.
[[gnu::noinline]] asio::awaitable<td::Result<Session, ApiError>> claim_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent) {
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return claim_now(*state, agent); });
}

// Claim, samples and notification share one transaction, so an error on the way returns before any
// of them is committed.
td::Result<void, ApiError> store_metrics_now(state::AppState& state,
                                             const store::AgentInstance& agent,
                                             boost::json::array metrics) {
  auto db = [](const store::StoreError& e) { return convert_db_error_to_api_error(e); };
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  auto session = store::claim_agent_session(*tx, agent.tenant_id, agent.id);
  if (!session) return std::unexpected(db(session.error()));
  // Commits even with nothing to store, so that whatever the claim wrote is kept.
  if (!*session || (*session)->state != core::SessionState::running) {
    if (auto committed = tx->commit(); !committed) return std::unexpected(db(committed.error()));
    return {};
  }
  // A topology that cannot be loaded drops every metric.
  std::shared_ptr<const core::PipelineTopology> topology;
  if (agent.applied_artifact) {
    auto resolved = telemetry::resolve_telemetry_artifact(
        state, agent.tenant_id, *agent.applied_artifact, core::AgentKind::telegraf);
    // A failed resolve is not passed on as an error: the topology stays null, the loop below stops
    // at once and the claim is still committed.
    if (resolved) topology = std::move(*resolved);
  }
  const std::optional<boost::json::value> body = (*session)->body;
  const auto redact = texts(member(body, "redact"));
  std::vector<boost::json::value> events;
  for (auto& item : metrics) {
    if (!topology) break;
    auto* metric = item.if_object();
    auto* tags = metric ? metric->if_contains("tags") : nullptr;
    if (tags == nullptr || !tags->is_object()) continue;
    auto& tag_map = tags->get_object();
    auto marker = tag_map.find("taldrin_tap");
    if (marker == tag_map.end() || !marker->value().is_string()) continue;
    // Copied out before the tag is removed, since the iterator refers into the map. A marker of
    // "cpu" gives the id "inputs.cpu".
    const std::string id = "inputs." + std::string(marker->value().get_string());
    core::remove_member(tag_map, "taldrin_tap");
    const auto found = std::find_if(topology->components.begin(), topology->components.end(),
                                    [&](const core::PipelineComponent& c) { return c.id == id; });
    // Metrics of components that the applied artifact lacks, and of managed ones, are skipped
    // without failing the batch.
    if (found == topology->components.end() || found->managed) continue;
    // Must run before the item is moved into the event. It gets the whole metric, so tags are
    // covered as well as fields.
    td::vector::redact_json_fields_by_name(item, redact);
    boost::json::object event;
    event["component_id"] = id;
    event["component_kind"] = found->section;
    event["component_type"] = found->component_type;
    event["event"] = std::move(item);
    events.emplace_back(std::move(event));
  }
  if (!events.empty()) {
    // Without max_events the limit is 0. Clamping comes before the narrowing cast, so 4294967296
    // becomes 2147483647 instead of wrapping to 0.
    const auto max = non_negative(member(body, "max_events")).value_or(0);
    const auto limit = static_cast<std::int32_t>(
        std::min<std::uint64_t>(max, std::numeric_limits<std::int32_t>::max()));
    auto stored = store::append_tap_samples(*tx, agent.tenant_id, (*session)->id,
                                            store::SessionRunnerAgent{agent.id}, limit,
                                            store::tap_sample_bytes_limit, events);
    if (!stored) return std::unexpected(db(stored.error()));
    // A batch that adds no sample publishes nothing.
    if (*stored && **stored > 0) {
      auto notified = store::publish_notification(*tx, "agent_actions", (*session)->id.to_string());
      if (!notified) return std::unexpected(db(notified.error()));
    }
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(db(committed.error()));
  return {};
}

[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> store_metrics_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    boost::json::array metrics) {
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return store_metrics_now(*state, agent, std::move(metrics)); });
}

}  // namespace

// Missing or malformed members fall back to defaults, so a bad session body still yields a line.
std::string telegraf_tap_state_text(const std::optional<boost::json::value>& body,
                                    const std::optional<core::Timestamp>& ends_at,
                                    core::Timestamp now) {
  if (!body) return td::telegraf::tap_state_line({}, 0, 1, 0, {});
  const std::uint64_t interval_ms = non_negative(member(body, "interval_ms")).value_or(1000);
  // Rounds up to whole seconds, at least one: 1500 gives 2499 / 1000 = 2, 100 gives 1, and 0 gives
  // 0, which is raised to 1.
  const std::uint64_t window = std::max<std::uint64_t>((interval_ms + 999) / 1000, 1);
  const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      non_negative(member(body, "limit")).value_or(0), std::numeric_limits<std::uint32_t>::max()));
  std::uint64_t seconds_left = 0;
  // An end already past keeps 0; cast to unsigned, a negative difference would turn into a huge
  // number. With 30.9 seconds left the line says 30.
  if (ends_at && *ends_at > now)
    seconds_left = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(*ends_at - now).count());
  return td::telegraf::tap_state_line(texts(member(body, "points")), limit, window, seconds_left,
                                      texts(member(body, "redact")));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler telegraf_tap_state_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::telegraf);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    // Held in this frame, since claim_async keeps only a reference across the await.
    const store::AgentInstance agent = std::move(auth->agent);
    auto session = co_await claim_async(state, agent);
    if (!session) co_return server::api_error_response(session.error(), request);
    std::string line =
        *session ? telegraf_tap_state_text((*session)->body, (*session)->ends_at, core::now())
                 : telegraf_tap_state_text(std::nullopt, std::nullopt, core::now());
    http::Response response;
    response.status = 200;
    response.headers.set("content-type", "text/plain; charset=utf-8");
    response.body = std::move(line);
    co_return response;
  };
}

// Only a failed authentication or a database error gets an error reply; unusable batches get the
// same 204 as stored ones.
http::Handler telegraf_tap_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::telegraf);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    // Checked after authentication and before parsing, so an oversized body costs no JSON work.
    if (request.body.size() > TAP_BATCH_LIMIT) co_return no_content();
    auto value = core::read_json(request.body);
    if (!value || !value->is_object()) co_return no_content();
    auto* metrics = value->get_object().if_contains("metrics");
    if (metrics == nullptr || !metrics->is_array()) co_return no_content();
    const store::AgentInstance agent = std::move(auth->agent);
    // The array is moved out of `value`, so `metrics` must not be read afterwards.
    auto stored = co_await store_metrics_async(state, agent, std::move(metrics->get_array()));
    if (!stored) co_return server::api_error_response(stored.error(), request);
    co_return no_content();
  };
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::telegraf
