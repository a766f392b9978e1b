#pragma once
// An agent's configuration as a graph with the recent history of its
// components, as the pipeline view answers it: the topology of one of the
// agent's artifacts and, per component series of the telemetry store, its
// points over the window; and the ranking of agents by one component
// measure. Every member is written, an absent one as null.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/api/agent_instance.hpp"
#include "td-core/api/queries.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/pipeline_topology.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"

namespace td::api {

// The state of the telemetry history behind a view or a ranking.
enum class HistoryStatus { disabled, not_applied, empty, available, stale, unavailable };
// The agent kinds whose pipelines the ranking covers.
enum class TelemetryKind { vector, telegraf, logstash };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::TelemetryKind> {
  static constexpr std::string_view name = "TelemetryKind";
  static constexpr std::string_view schema = "TelemetryKind";
  static constexpr std::array<std::string_view, 3> texts = {"vector", "telegraf", "logstash"};
};

template <>
struct td::core::EnumText<td::api::HistoryStatus> {
  static constexpr std::string_view name = "HistoryStatus";
  static constexpr std::string_view schema = "HistoryStatus";
  static constexpr std::array<std::string_view, 6> texts = {
      "disabled", "not_applied", "empty", "available", "stale", "unavailable"};
};

namespace td::api {

// One point of a series: its time (whole milliseconds) and a finite value.
struct MetricPoint {
  core::Timestamp timestamp;
  double value = 0;
  friend bool operator==(const MetricPoint&, const MetricPoint&) = default;
  static constexpr auto describe() {
    return core::record<MetricPoint>("MetricPoint", {},
                                     core::field("timestamp", &MetricPoint::timestamp),
                                     core::field("value", &MetricPoint::value));
  }
};

// One series of the store for a component: per named output and per
// intentional flag, where the series has them.
struct ComponentHistory {
  std::string component_id;
  std::optional<std::string> output;
  std::optional<bool> intentional;
  std::vector<MetricPoint> points;
  friend bool operator==(const ComponentHistory&, const ComponentHistory&) = default;
  static constexpr auto describe() {
    using C = ComponentHistory;
    return core::record<C>("ComponentHistory", {}, core::field("component_id", &C::component_id),
                           core::field("output", &C::output), core::field("intentional", &C::intentional),
                           core::field("points", &C::points));
  }
};

struct AgentPipeline {
  std::optional<std::string> artifact_hash;  // lower-case hexadecimal
  ConfigWhich which = ConfigWhich::applied;
  core::PipelineTopology topology;
  HistoryStatus history_status = HistoryStatus::disabled;
  Measure measure = Measure::received;
  std::uint32_t minutes = 15;
  std::optional<core::Timestamp> latest_sample_at;
  std::optional<core::Timestamp> history_since;
  std::vector<ComponentHistory> series;
  static constexpr auto describe() {
    using P = AgentPipeline;
    return core::record<P>(
        "AgentPipeline", {}, core::field("artifact_hash", &P::artifact_hash),
        core::field("which", &P::which), core::field("topology", &P::topology),
        core::field("history_status", &P::history_status), core::field("measure", &P::measure),
        core::field("minutes", &P::minutes), core::field("latest_sample_at", &P::latest_sample_at),
        core::field("history_since", &P::history_since), core::field("series", &P::series));
  }
};

// GET /api/v1/agents/pipelines
struct PipelineRankingQuery {
  std::optional<Measure> measure;
  std::optional<std::uint32_t> minutes;
  std::optional<TelemetryKind> kind;
  std::optional<std::string> selector;
  std::optional<std::uint32_t> limit;
  static constexpr auto describe() {
    using Q = PipelineRankingQuery;
    return core::record<Q>("PipelineRankingQuery", {}, core::field("measure", &Q::measure),
                           core::field("minutes", &Q::minutes), core::field("kind", &Q::kind),
                           core::field("selector", &Q::selector), core::field("limit", &Q::limit));
  }
};

// One ranked agent: its value for the window (what counters added, summed
// over its components; the peak of gauges), its component with the largest
// value, and its trend per step.
struct RankedAgent {
  AgentInstance agent;
  double value = 0;
  std::optional<std::string> component_id;
  std::optional<std::string> component_type;
  std::vector<MetricPoint> trend;
  static constexpr auto describe() {
    using R = RankedAgent;
    return core::record<R>("RankedAgent", {}, core::field("agent", &R::agent),
                           core::field("value", &R::value),
                           core::field("component_id", &R::component_id),
                           core::field("component_type", &R::component_type),
                           core::field("trend", &R::trend));
  }
};

struct AgentPipelineRanking {
  Measure measure = Measure::errors;
  std::uint32_t minutes = 60;
  HistoryStatus history_status = HistoryStatus::disabled;
  std::uint32_t step_seconds = 120;
  std::uint64_t total = 0;  // visible agents with a value above zero
  std::vector<RankedAgent> items;
  static constexpr auto describe() {
    using R = AgentPipelineRanking;
    return core::record<R>("AgentPipelineRanking", {}, core::field("measure", &R::measure),
                           core::field("minutes", &R::minutes),
                           core::field("history_status", &R::history_status),
                           core::field("step_seconds", &R::step_seconds),
                           core::field("total", &R::total), core::field("items", &R::items));
  }
};

}  // namespace td::api
