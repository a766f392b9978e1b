#pragma once
// The one place that knows how the agents' component series are named and
// labelled in the telemetry store: the series of each measure per agent
// family, the query texts the pipeline views send, and the readers of the
// store's answers. Pure text building and reading; nothing here fails.
//
// Labels: td_tenant_id, td_agent_id (UUID texts), component_id,
// component_type, output (a named output) and intentional ("true" on
// discards the configuration asks for).

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/api/pipelines.hpp"
#include "td-core/api/queries.hpp"
#include "td-core/pipeline_topology.hpp"
#include "td-core/time.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/uuid.hpp"

namespace td::api::mgmt::pipelines {

enum class SeriesClass { counter, gauge };

struct MetricSeries {
  std::string_view name;
  SeriesClass series_class = SeriesClass::counter;
};

// Telegraf agents use the Telegraf family, Logstash agents the Logstash
// family, Elastic agents none, every other kind the Vector family; none
// when the family has no series for the measure.
std::optional<MetricSeries> measure_metric_name(core::AgentKind kind, Measure measure);

// One agent's series per component, output and intentional flag, for a
// range query: counters as their per-second rate over a minute.
std::optional<std::string> component_history_query(Measure measure, core::AgentKind kind,
                                                   const core::Uuid& tenant,
                                                   const core::Uuid& agent);

// `metric{td_tenant_id="…"[,td_agent_id=~"a|b"][,intentional!="true"]}`:
// the agent alternation when ids are given, the intentional exclusion for
// discards.
std::string agent_set_selector(Measure measure, std::string_view metric, const core::Uuid& tenant,
                               std::optional<std::span<const core::Uuid>> agents);

// What the window of `minutes` added (counters) or its peak (gauges), per
// agent, or per agent and component when ids are given; one branch per
// kind with a series, joined by " or "; none without any.
std::optional<std::string> window_value_query(Measure measure,
                                              std::span<const core::AgentKind> kinds,
                                              const core::Uuid& tenant,
                                              std::optional<std::span<const core::Uuid>> agents,
                                              std::uint32_t minutes);

// One series per agent for a range query of `step_seconds`: counters per
// second over at least a minute, gauges at their peak within each step.
std::optional<std::string> trend_query(Measure measure, std::span<const core::AgentKind> kinds,
                                       const core::Uuid& tenant,
                                       std::span<const core::Uuid> agents,
                                       std::uint32_t step_seconds);

struct InstantSample {
  std::map<std::string, std::string> labels;
  double value = 0;
};

// An entry of an instant answer with text labels and a finite value above
// zero; none otherwise.
std::optional<InstantSample> read_instant_sample(const boost::json::value& entry);

// The `result` of an instant answer grouped by td_agent_id: agent to value,
// a later entry of one agent replacing an earlier one.
std::map<core::Uuid, double> read_agent_values(const boost::json::value& result);

// A [seconds, "value"] pair of a range answer: the time truncated to whole
// milliseconds, a finite value (zero and negative ones too); none otherwise.
std::optional<MetricPoint> read_range_point(const boost::json::value& pair);
// The same, kept only at or after `since`.
std::optional<MetricPoint> read_range_point_since(const boost::json::value& pair,
                                                  core::Timestamp since);

// A range answer is read up to this many series of this many points each
// (60 minutes at 15 seconds, both ends included).
inline constexpr std::size_t SERIES_LIMIT = 1024;
inline constexpr std::size_t POINTS_PER_SERIES = 241;

// The topology's components by id (the first of two with one id).
using ComponentIndex = std::map<std::string, const core::PipelineComponent*, std::less<>>;
ComponentIndex index_components(const core::PipelineTopology& topology);

// The series of a range answer that name a component of the index (and
// its type, when they carry one), in the store's order, each with the
// points of its first 241 values at or after `since` (none without it).
// None when the answer holds more than SERIES_LIMIT series; an answer
// without a result array has no series.
std::optional<std::vector<ComponentHistory>> read_component_history(
    const boost::json::value& answer, const ComponentIndex& index,
    std::optional<core::Timestamp> since);

}  // namespace td::api::mgmt::pipelines
