/*
 * Answers one GET route with agents ordered by a measured value. The handler checks the query
 * parameters, asks the telemetry store for a value per agent, and lets the database keep the
 * agents the caller may read, sorted and cut to the limit. The ids of the kept agents then go into
 * two further store questions, run side by side, whose answers are joined to the rows by agent id.
 * The order matters, because each stage narrows what the next one asks. A store failure still
 * gives a normal answer with a status; a database failure ends the request with an error.
 */
#include "td-api/mgmt/pipelines/ranking.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/common/host_filter.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/outside_work.hpp"
#include "td-api/mgmt/pipelines/descriptions.hpp"
#include "td-api/mgmt/pipelines/telemetry_queries.hpp"
#include "td-api/mgmt/pipelines/view.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-core/api/pipelines.hpp"
#include "td-core/selector.hpp"
#include "td-core/unicode.hpp"
#include "td-store/agents_list.hpp"

namespace td::api::mgmt::pipelines {

namespace {

namespace asio = boost::asio;
using auth::TenantAuth;
using common::HandlerAnswer;
using common::QueryParams;

template <class T>
using ApiResult = td::Result<T, ApiError>;

// Vector leaves the switch and takes the return below, so there is a value on each path without a
// default label. A new kind without a case would come out as vector too.
core::AgentKind agent_kind_of(TelemetryKind kind) {
  switch (kind) {
    case TelemetryKind::telegraf: return core::AgentKind::telegraf;
    case TelemetryKind::logstash: return core::AgentKind::logstash;
    case TelemetryKind::vector: break;
  }
  return core::AgentKind::vector;
}

// Walks to data.result of a store reply and gives null as soon as a level is absent or not an
// object. The pointer refers into the answer, which must outlive it; the type of the result itself
// is left for the callers to check.
const boost::json::value* result_of(const boost::json::value& answer) {
  const auto* object = answer.if_object();
  const auto* data = object ? object->if_contains("data") : nullptr;
  const auto* data_object = data ? data->if_object() : nullptr;
  return data_object ? data_object->if_contains("result") : nullptr;
}

// One component sample of an agent, the highest seen so far while the samples are read. The value
// serves that comparison and does not go into the ranking's answer.
struct LeadingComponent {
  std::string id;
  std::optional<std::string> type;
  double value = 0;
};

// The ranked agents with their records, from the database.
struct RankedRows {
  // Rows and records run in parallel: index i of both is the same agent, which the handler relies
  // on when it joins them. The total counts the agents before the cut to the limit, so it can
  // exceed the size of both.
  std::vector<store::AgentPageRow> rows;
  std::vector<AgentInstance> records;
  std::uint64_t total = 0;
};

// The query, the policy check and the loading of the records share one tenant transaction. The
// function is synchronous, so the handler runs it through run_blocking. A failed step returns its
// error instead of a partial result.
ApiResult<RankedRows> load_ranked_rows(TenantAuth& auth, const std::map<core::Uuid, double>& values,
                                       const std::optional<core::Selector>& selector,
                                       const std::vector<core::AgentKind>& kinds,
                                       std::uint32_t limit) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The ids come from the store's answer, so it is this filter for host_read, not the store, that
  // decides which of them the caller gets to see.
  auto query = common::start_host_query_filter<store::AgentRowsTag>(auth, auth::Action::host_read);
  if (selector) common::push_host_label_selector_sql(query, *selector);
  std::vector<std::string> kind_names;
  for (auto kind : kinds) kind_names.emplace_back(core::enum_text(kind));
  std::vector<core::Uuid> ids;
  ids.reserve(values.size());
  for (const auto& [id, value] : values) ids.push_back(id);
  query.where("a.kind::text = ANY({}::text[])", kind_names);
  query.where("a.id = ANY({})", ids);
  // The page size is the number of ids asked for, so the limit can wait until after the sort.
  // Cutting here would keep agents by the order of the list instead of by value.
  auto rows =
      store::list_agent_page_default_sort(*tx, query, static_cast<std::int64_t>(ids.size()));
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));

  // Highest value first; equal values by host name (bytes), then as listed.
  std::stable_sort(rows->begin(), rows->end(),
                   [&](const store::AgentPageRow& a, const store::AgentPageRow& b) {
                     // at() finds an entry for each row because the query admits just the ids
                     // taken from the map's keys.
                     const double va = values.at(a.agent.id), vb = values.at(b.agent.id);
                     if (va != vb) return va > vb;
                     return a.host_name < b.host_name;
                   });
  RankedRows out;
  // Counted before the cut: with three visible agents and a limit of 2, the total is 3 and two
  // rows go on.
  out.total = rows->size();
  if (rows->size() > limit) rows->resize(limit);
  // The kept rows go through a policy check outside SQL as well. An error there fails the whole
  // request rather than dropping a row.
  std::vector<authz::AuthzResource> hosts;
  hosts.reserve(rows->size());
  for (const auto& row : *rows) hosts.push_back(views::agent_host_resource(row));
  if (auto seen = common::check_sql_filter_rows_by_cedar(auth, auth::Action::host_read, hosts);
      !seen)
    return std::unexpected(std::move(seen.error()));
  // Loaded after the cut, so full records are built for at most limit agents.
  auto records = views::load_agent_instance_views(*tx, auth, *rows);
  if (!records) return std::unexpected(std::move(records.error()));
  if (auto done = tx->commit(); !done)
    return std::unexpected(convert_db_error_to_api_error(done.error()));
  out.rows = std::move(*rows);
  out.records = std::move(*records);
  return out;
}

// Keeps the highest sample for each agent. Entries that cannot be read, lack the agent or
// component label, or carry an id that does not parse are skipped; a missing type is kept as none.
// Samples inputs.cpu 3 and inputs.mem 3 for one agent leave inputs.cpu, since the second is not
// greater.
std::map<core::Uuid, LeadingComponent> read_leading_components(const boost::json::value& answer) {
  std::map<core::Uuid, LeadingComponent> out;
  const auto* result = result_of(answer);
  const auto* entries = result ? result->if_array() : nullptr;
  if (!entries) return out;
  for (const auto& entry : *entries) {
    auto sample = read_instant_sample(entry);
    if (!sample) continue;
    auto agent = sample->labels.find("td_agent_id");
    auto component = sample->labels.find("component_id");
    if (agent == sample->labels.end() || component == sample->labels.end()) continue;
    auto id = core::Uuid::parse(agent->second);
    if (!id) continue;
    auto type = sample->labels.find("component_type");
    LeadingComponent candidate{
        component->second,
        type == sample->labels.end() ? std::nullopt : std::optional<std::string>(type->second),
        sample->value};
    // try_emplace leaves an existing entry untouched and takes a copy of the candidate, so the
    // candidate is still whole for the comparison and the move below.
    auto [at, fresh] = out.try_emplace(*id, candidate);
    // The first listed keeps its place on equal values.
    if (!fresh && candidate.value > at->second.value) at->second = std::move(candidate);
  }
  return out;
}

// Builds one trend for each agent from a range answer. An agent without readable points still gets
// an entry, with an empty trend, and a second series for the same agent replaces the first instead
// of being merged with it.
std::map<core::Uuid, std::vector<MetricPoint>> read_trends(const boost::json::value& answer) {
  std::map<core::Uuid, std::vector<MetricPoint>> out;
  const auto* result = result_of(answer);
  const auto* entries = result ? result->if_array() : nullptr;
  if (!entries) return out;
  for (const auto& entry : *entries) {
    const auto* series = entry.if_object();
    const auto* metric = series ? series->if_contains("metric") : nullptr;
    const auto* metric_object = metric ? metric->if_object() : nullptr;
    const auto* agent = metric_object ? metric_object->if_contains("td_agent_id") : nullptr;
    if (!agent || !agent->is_string()) continue;
    auto id = core::Uuid::parse(agent->get_string());
    if (!id) continue;
    std::vector<MetricPoint> trend;
    if (const auto* values = series->if_contains("values"); values && values->is_array()) {
      const auto& pairs = values->get_array();
      // Caps the pairs looked at, not the points kept: a pair that read_range_point refuses still
      // counts towards the cap, so the trend may be shorter.
      const std::size_t n = std::min(pairs.size(), POINTS_PER_SERIES);
      for (std::size_t i = 0; i < n; ++i)
        if (auto point = read_range_point(pairs[i])) trend.push_back(*point);
    }
    out.insert_or_assign(*id, std::move(trend));
  }
  return out;
}

using StoreAnswer = td::Result<boost::json::value, ApiError>;

// The component and trend questions, asked at the same time. The first
// that fails ends the wait: the other is abandoned (its answer, when it
// comes, is dropped) and there is nothing. Both answered: the component
// answer, then the trend answer.
asio::awaitable<std::optional<std::pair<boost::json::value, boost::json::value>>>
ask_components_and_trends(std::shared_ptr<state::AppState> app, const core::WorkFlow& flow,
                          std::string components_query,
                          std::string trends_query, std::uint32_t minutes,
                          std::uint32_t step_seconds) {
  using Answers =
      asio::experimental::concurrent_channel<void(boost::system::error_code, int, StoreAnswer)>;
  const auto executor = co_await asio::this_coro::executor;
  // Shared with the questions, which may outlive this wait.
  auto answers = std::make_shared<Answers>(executor, 2);
  // The spawned lambda holds its own copies of app and flow, so a question still running after the
  // caller has gone on does not depend on the caller's references. The number tells the receiver
  // which question an answer belongs to, as they may arrive in either order.
  auto ask = [&](int which, std::function<StoreAnswer()> question) {
    asio::co_spawn(
        executor,
        [app, flow, answers, which, question = std::move(question)]() -> asio::awaitable<void> {
          auto answer = co_await state::run_outside(*app, flow, question);
          // The channel has room for both answers, so the send needs no waiting receiver. A late
          // answer stays in the buffer and goes away with the last pointer to the channel.
          answers->try_send(boost::system::error_code{}, which, std::move(answer));
        },
        asio::detached);
  };
  ask(0, [app, flow, q = std::move(components_query)] {
    return app->telemetry_store->query_instant(flow, q);
  });
  ask(1, [app, flow, q = std::move(trends_query), minutes, step_seconds] {
    return app->telemetry_store->query_range(flow, q, minutes, step_seconds);
  });
  std::optional<boost::json::value> by_component, by_step;
  // Each question sends once under its own number, so two successful receives fill both values.
  // That is what lets the return below dereference them.
  for (int received = 0; received < 2; ++received) {
    auto [which, answer] = co_await answers->async_receive(asio::use_awaitable);
    if (!answer) co_return std::nullopt;
    (which == 0 ? by_component : by_step) = std::move(*answer);
  }
  co_return std::make_pair(std::move(*by_component), std::move(*by_step));
}

// Parameter faults give 400 before anything is asked, even when no store is configured. From there
// each early return without an error sends the answer as filled so far, and the status tells why
// it is short: disabled without a store, unavailable after a failed question, available when there
// was nothing to rank.
asio::awaitable<HandlerAnswer> rank_agent_pipelines(TenantAuth auth, PipelineRankingQuery query) {
  // Minutes are checked before the limit, so a query with both out of range reports minutes.
  const std::uint32_t minutes = query.minutes.value_or(60);
  if (minutes < 5 || minutes > 1440)
    co_return std::unexpected(
        make_api_error(400, "invalid_query", "minutes must be between 5 and 1440"));
  const std::uint32_t limit = query.limit.value_or(20);
  if (limit < 1 || limit > 100)
    co_return std::unexpected(
        make_api_error(400, "invalid_query", "limit must be between 1 and 100"));
  std::optional<core::Selector> selector;
  if (query.selector) {
    const std::string_view text = core::trim_white_space(*query.selector);
    // A selector of white space counts as none and leaves the agents unfiltered by label.
    if (!text.empty()) {
      auto parsed = core::parse_selector_expression(text);
      if (!parsed)
        co_return std::unexpected(
            make_api_error_with_detail(400, "selector.invalid", parsed.error().message));
      selector = std::move(*parsed);
    }
  }
  std::vector<core::AgentKind> kinds;
  if (query.kind)
    kinds = {agent_kind_of(*query.kind)};
  else
    kinds = {core::AgentKind::vector, core::AgentKind::telegraf, core::AgentKind::logstash};

  AgentPipelineRanking answer;
  answer.measure = query.measure.value_or(Measure::errors);
  answer.minutes = minutes;
  answer.step_seconds = ranking_step_seconds(minutes);
  answer.history_status = HistoryStatus::disabled;
  if (!auth.state->telemetry_store) co_return common::json_record_response(answer);
  auto& store = *auth.state->telemetry_store;
  const auto& blocking = *auth.state->blocking;

  answer.history_status = HistoryStatus::available;
  // Without agent ids this asks for one value per agent of the tenant. There is no query when the
  // measure has no series for the chosen kinds, such as utilization for Telegraf; the answer then
  // stays available with no items.
  const auto window =
      window_value_query(answer.measure, kinds, auth.tenant_id(), std::nullopt, minutes);
  if (!window) co_return common::json_record_response(answer);
  const core::WorkFlow flow = caller_flow(auth);
  // This lambda and the one for run_blocking below may capture by reference because the coroutine
  // awaits them in place and its frame keeps the locals.
  auto asked = co_await outside(auth, [&] { return store.query_instant(flow, *window); });
  if (!asked) {
    answer.history_status = HistoryStatus::unavailable;
    co_return common::json_record_response(answer);
  }
  const auto* result = result_of(*asked);
  // A reply without a result counts as having no values, not as a failure.
  const auto values = result ? read_agent_values(*result) : std::map<core::Uuid, double>{};
  if (values.empty()) co_return common::json_record_response(answer);

  auto ranked = co_await state::run_blocking(
      blocking, [&] { return load_ranked_rows(auth, values, selector, kinds, limit); });
  if (!ranked) co_return std::unexpected(std::move(ranked.error()));
  answer.total = ranked->total;
  if (ranked->rows.empty()) co_return common::json_record_response(answer);

  std::vector<core::Uuid> ids;
  for (const auto& row : ranked->rows) ids.push_back(row.agent.id);
  // Given ids, the same builder asks for values by component. Just the kept agents are named, so
  // the size of both questions follows the limit and not the tenant.
  const auto components_query =
      window_value_query(answer.measure, kinds, auth.tenant_id(), std::span(ids), minutes);
  const auto trends_query =
      trend_query(answer.measure, kinds, auth.tenant_id(), ids, answer.step_seconds);
  std::map<core::Uuid, LeadingComponent> components;
  std::map<core::Uuid, std::vector<MetricPoint>> trends;
  if (components_query && trends_query) {
    auto asked_both = co_await ask_components_and_trends(
        auth.state, flow, *components_query, *trends_query, minutes, answer.step_seconds);
    if (!asked_both) {
      // The agents and their values are already known, so the items still go out, without
      // components and trends.
      answer.history_status = HistoryStatus::unavailable;
    } else {
      components = read_leading_components(asked_both->first);
      trends = read_trends(asked_both->second);
    }
  }

  // The rows give the order of the items. An agent that is absent from a map keeps the empty
  // defaults, as one with a value but no trend series does.
  for (std::size_t i = 0; i < ranked->rows.size(); ++i) {
    const core::Uuid& id = ranked->rows[i].agent.id;
    RankedAgent item;
    item.agent = std::move(ranked->records[i]);
    item.value = values.at(id);
    if (auto c = components.find(id); c != components.end()) {
      item.component_id = std::move(c->second.id);
      item.component_type = std::move(c->second.type);
      components.erase(c);
    }
    if (auto t = trends.find(id); t != trends.end()) item.trend = std::move(t->second);
    answer.items.push_back(std::move(item));
  }
  co_return common::json_record_response(answer);
}

}  // namespace

// Doubling the minutes gives a step of one thirtieth of the window: 60 minutes are 3600 seconds,
// and 3600 / 120 is 30 intervals. Seven minutes would give 14 and becomes 15; eight gives 16 and
// stays. The product is formed in 64 bits so that the doubling cannot overflow before the
// comparison.
std::uint32_t ranking_step_seconds(std::uint32_t minutes) {
  const std::uint64_t step = 2 * std::uint64_t{minutes};
  return step < 16 ? 15 : static_cast<std::uint32_t>(step);
}

// handler_call turns the request into the caller's TenantAuth and the typed query before the
// lambda runs; both are then moved into the ranking coroutine, which owns them while it is
// suspended.
void add_pipeline_ranking_route(http::Router& router,
                                const std::shared_ptr<state::AppState>& state) {
  router.route("GET", "/api/v1/agents/pipelines", describe_rank_agent_pipelines_operation(),
               "agents", collect_rank_agent_pipelines_schemas,
               common::handler_call<QueryParams<PipelineRankingQuery>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth,
                      QueryParams<PipelineRankingQuery> query) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await rank_agent_pipelines(std::move(auth),
                                                             std::move(query.value));
                   }));
}

}  // namespace td::api::mgmt::pipelines
