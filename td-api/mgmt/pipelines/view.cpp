/*
 * Answers a request for one agent's pipeline: the component graph read from a stored
 * configuration, with telemetry history when that configuration is the applied one.
 * get_agent_pipeline checks the query, loads the agent and its topology in a transaction on the
 * blocking pool, then awaits the telemetry store only after that transaction has ended. Database
 * and artifact errors fail the request, whereas telemetry errors only change history_status, so
 * the graph is still returned.
 */
#include "td-api/mgmt/pipelines/view.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/outside_work.hpp"
#include "td-api/mgmt/pipelines/descriptions.hpp"
#include "td-api/mgmt/pipelines/telemetry_queries.hpp"
#include "td-api/telemetry/intake.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-core/encoding.hpp"
#include "td-store/artifacts.hpp"

namespace td::api::mgmt::pipelines {

namespace {

namespace asio = boost::asio;
using auth::TenantAuth;
using common::HandlerAnswer;
using common::PathParam;
using common::QueryParams;

template <class T>
using ApiResult = td::Result<T, ApiError>;

// Kinds not listed are refused, so a new kind has no graph until it is added here. Elastic agents
// pass although no measure has a series for them; their answer carries a graph without series.
bool kind_has_pipeline(core::AgentKind kind) {
  switch (kind) {
    case core::AgentKind::vector:
    case core::AgentKind::telegraf:
    case core::AgentKind::logstash:
    case core::AgentKind::elastic_agent:
    case core::AgentKind::alloy: return true;
    default: return false;
  }
}

// Returns a reference into `agent`, so the instance must outlive its use.
const std::optional<core::Bytes>& chosen_artifact(const store::AgentInstance& agent,
                                                  ConfigWhich which) {
  switch (which) {
    case ConfigWhich::desired: return agent.desired_artifact;
    case ConfigWhich::served: return agent.served_artifact;
    case ConfigWhich::applied: break;
  }
  return agent.applied_artifact;
}

// What the view reads from the database, in one short transaction.
struct ViewInputs {
  store::AgentInstance agent;
  std::optional<core::Bytes> hash;
  core::PipelineTopology topology;
};

// Blocking database work, so it must run off the event loop. Each early return leaves before the
// commit, and an agent without the chosen artifact gets an empty topology rather than an error.
ApiResult<ViewInputs> load_view_inputs(TenantAuth& auth, std::string_view id, ConfigWhich which) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = views::load_agent_instance_for_caller(auth, *tx, id);
  if (!row) return std::unexpected(std::move(row.error()));
  ViewInputs out{std::move(row->agent), std::nullopt, {}};
  if (!kind_has_pipeline(out.agent.kind))
    return std::unexpected(make_api_error(400, "pipeline.kind",
                                          "pipeline graphs require a Vector, Telegraf, Logstash, "
                                          "Elastic Agent or Alloy instance"));
  out.hash = chosen_artifact(out.agent, which);
  if (out.hash) {
    auto artifact = store::fetch_artifact(*tx, auth.tenant_id(), *out.hash);
    if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
    // Two layers: the outer result says whether the lookup worked, the inner optional whether the
    // artifact exists.
    if (!*artifact) return std::unexpected(make_not_found_error("artifact"));
    // A view over the artifact's bytes without a copy, valid only inside this block.
    const std::string_view content(reinterpret_cast<const char*>((*artifact)->content.data()),
                                   (*artifact)->content.size());
    auto topology = telemetry::topology_for_agent_kind(out.agent.kind, content);
    // The caller sent only an agent id, not this content, so an unreadable artifact is an internal
    // error and not a bad request.
    if (!topology)
      return std::unexpected(make_internal_error("the topology of artifact " +
                                                 core::hex_encode(*out.hash) +
                                                 " does not read: " + topology.error()));
    out.topology = std::move(*topology);
  }
  if (auto done = tx->commit(); !done)
    return std::unexpected(convert_db_error_to_api_error(done.error()));
  return out;
}

// The store's history of the agent's applied artifact, filled into `answer`.
asio::awaitable<void> add_history(const TenantAuth& auth, const ViewInputs& inputs,
                                  AgentPipeline& answer) {
  // Dereferenced unchecked, like the telemetry interval further down; get_agent_pipeline calls
  // this only when both are present.
  auto& store = *auth.state->telemetry_store;
  const core::Uuid tenant = auth.tenant_id();
  const core::Uuid agent = inputs.agent.id;
  const core::AgentKind kind = inputs.agent.kind;
  const auto query = component_history_query(answer.measure, kind, tenant, agent);
  const std::uint32_t minutes = answer.minutes;

  using namespace asio::experimental::awaitable_operators;
  const core::WorkFlow flow = caller_flow(auth);
  // Named: the awaitables below refer to them until both are done.
  auto last_sent = [&] { return store.last_agent_telemetry_at(kind, tenant, agent); };
  // With no series for this kind and measure the store is not asked; the null stands in as an
  // answer that read_component_history reads as zero series.
  auto asked_range = [&]() -> ApiResult<boost::json::value> {
    if (!query) return boost::json::value(nullptr);
    return store.query_range(flow, *query, minutes, HISTORY_STEP_SECONDS);
  };
  auto latest = outside(auth, last_sent);
  auto range = outside(auth, asked_range);
  // The && operator runs both waits concurrently and resumes when both are done, so the delay is
  // that of the slower one.
  auto [newest, history] = co_await (std::move(latest) && std::move(range));
  if (!newest || !history) {
    answer.history_status = HistoryStatus::unavailable;
    co_return;
  }

  const auto& applied_at = inputs.agent.applied_at;
  // A sample from before the configuration was applied says nothing about it, so it is ignored.
  // Without an apply time there is no latest sample, and the status becomes empty.
  if (*newest && applied_at && **newest >= *applied_at) answer.latest_sample_at = **newest;
  if (!answer.latest_sample_at) {
    answer.history_status = HistoryStatus::empty;
  } else {
    const auto threshold = staleness_threshold(*inputs.topology.telemetry_interval_seconds);
    answer.history_status = *answer.latest_sample_at < core::now() - threshold
                                ? HistoryStatus::stale
                                : HistoryStatus::available;
  }
  // The index is a temporary that lives until this statement ends; that is enough, since the
  // histories copy their texts and keep no pointer into it.
  auto series = read_component_history(*history, index_components(inputs.topology),
                                       answer.history_since);
  if (!series) {
    // Replaces the status chosen above, since a fresh sample is no use when the series cannot be
    // shown.
    answer.history_status = HistoryStatus::unavailable;
    co_return;
  }
  answer.series = std::move(*series);
}

// The parameters are taken by value so that the coroutine's frame owns them across its
// suspensions.
asio::awaitable<HandlerAnswer> get_agent_pipeline(TenantAuth auth, std::string id,
                                                  PipelineQuery query) {
  const std::uint32_t minutes = query.minutes.value_or(15);
  if (minutes < 5 || minutes > 60)
    co_return std::unexpected(
        make_api_error(400, "invalid_query", "minutes must be between 5 and 60"));
  AgentPipeline answer;
  answer.which = query.which.value_or(ConfigWhich::applied);
  answer.measure = query.measure.value_or(Measure::received);
  answer.minutes = minutes;

  // Capturing by reference works because this coroutine stays suspended, with its locals alive,
  // until the blocking call has finished.
  auto inputs = co_await state::run_blocking(
      *auth.state->blocking, [&] { return load_view_inputs(auth, id, answer.which); });
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));

  if (inputs->hash) answer.artifact_hash = core::hex_encode(*inputs->hash);
  // Points before this moment are filtered out of the series; without an apply time, no points are
  // read at all.
  if (inputs->agent.applied_at) answer.history_since = *inputs->agent.applied_at + COUNTER_WARM_UP;
  // Stays in place when the topology has no telemetry interval or no telemetry store is
  // configured.
  answer.history_status = HistoryStatus::disabled;
  if (inputs->topology.components.size() > COMPONENT_LIMIT)
    co_return std::unexpected(make_api_error(
        400, "pipeline.size", "graph exceeds 500 components; inspect the native configuration"));
  answer.topology = inputs->topology;

  // Hashes are compared, not the requested `which`: asking for the desired configuration still
  // brings history when it equals the applied one.
  if (!inputs->hash || inputs->hash != inputs->agent.applied_artifact) {
    answer.history_status = HistoryStatus::not_applied;
  } else if (inputs->topology.telemetry_interval_seconds && auth.state->telemetry_store) {
    co_await add_history(auth, *inputs, answer);
  }
  co_return common::json_record_response(answer);
}

}  // namespace

// Two intervals plus 30 seconds, with the interval held between 15 and 300: 60 gives 150 seconds,
// 5 counts as 15 and gives 60, and 1000 counts as 300 and gives 630. Clamping first also keeps the
// doubling from overflowing.
std::chrono::seconds staleness_threshold(std::uint64_t telemetry_interval_seconds) {
  const std::uint64_t interval = std::clamp<std::uint64_t>(telemetry_interval_seconds, 15, 300);
  return std::chrono::seconds(2 * interval + 30);
}

// The handler's parameters follow the order of the steps: the tenant context first, then the path
// id, then the query. The lambda captures nothing and reaches the application state through
// `auth`.
void add_pipeline_view_route(http::Router& router, const std::shared_ptr<state::AppState>& state) {
  router.route("GET", "/api/v1/agents/{id}/pipeline", describe_get_agent_pipeline_operation(),
               "agents", collect_get_agent_pipeline_schemas,
               common::handler_call<PathParam<"id">, QueryParams<PipelineQuery>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, PathParam<"id"> id,
                      QueryParams<PipelineQuery> query) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await get_agent_pipeline(std::move(auth), std::move(id.value),
                                                           std::move(query.value));
                   }));
}

}  // namespace td::api::mgmt::pipelines
