/*
 * Turns a measure and an agent kind into a metric name, wraps that name in PromQL text, and parses
 * the store's JSON answers into samples, points and histories. The three query builders all ask
 * measure_metric_name first, so a kind without a series yields no text, or drops out of a joined
 * query. The two set queries share agent_set_selector for the matchers and join_branches for
 * combining kinds. On the way back, parse_value_text and instant_of_seconds decode single numbers,
 * and the list readers skip an entry they cannot use instead of giving up the whole answer. No
 * state is kept between calls.
 */
#include "td-api/mgmt/pipelines/telemetry_queries.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace td::api::mgmt::pipelines {

namespace {

using core::AgentKind;

// Groups agent kinds by the metric names they report under; none means that no query text can be
// built.
enum class Family { vector, telegraf, logstash, none };

// Kinds not listed here fall to the Vector family, so a new AgentKind is queried under vector_
// names until it gets its own case.
Family family_of(AgentKind kind) {
  switch (kind) {
    case AgentKind::telegraf: return Family::telegraf;
    case AgentKind::logstash: return Family::logstash;
    case AgentKind::elastic_agent: return Family::none;
    default: return Family::vector;
  }
}

// The value must be JSON text and must parse to its last character: "2" gives 2, while "2x",
// "+Inf" (from_chars takes no leading plus) and the bare number 2 give none. "NaN" does parse, so
// callers check isfinite themselves.
std::optional<double> parse_value_text(const boost::json::value& value) {
  const auto* text = value.if_string();
  if (!text || text->empty()) return std::nullopt;
  double out = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  auto [stop, error] = std::from_chars(begin, end, out);
  if (error != std::errc() || stop != end) return std::nullopt;
  return out;
}

// RFC 3339 can write years 1 to 9999.
constexpr std::int64_t EARLIEST_MS = -62'135'596'800'000;
// The last millisecond of year 9999. Both bounds are inclusive in instant_of_seconds.
constexpr std::int64_t LATEST_MS = 253'402'300'799'999;

// Boost.JSON keeps a number as int64, uint64 or double depending on how it was written, so all
// three are tried. 1700000000.1239 becomes 1700000000123.9 ms and is cut to 1700000000123. NaN
// counts as zero because converting it to an integer is undefined.
std::optional<core::Timestamp> instant_of_seconds(const boost::json::value& seconds) {
  double ms = 0;
  if (const auto* i = seconds.if_int64())
    ms = static_cast<double>(*i) * 1000.0;
  else if (const auto* u = seconds.if_uint64())
    ms = static_cast<double>(*u) * 1000.0;
  else if (const auto* d = seconds.if_double())
    ms = std::isnan(*d) ? 0.0 : *d * 1000.0;
  else
    return std::nullopt;
  // Whole milliseconds toward zero, saturating past the 64-bit range.
  std::int64_t whole = 0;
  // Converting a double beyond the 64-bit range is undefined, so large values are pinned first;
  // 9.2e18 lies just under 2^63. A time of 1e300 thus becomes the maximum and fails the year check
  // below.
  if (ms >= 9.2e18)
    whole = std::numeric_limits<std::int64_t>::max();
  else if (ms <= -9.2e18)
    whole = std::numeric_limits<std::int64_t>::min();
  else
    whole = static_cast<std::int64_t>(std::trunc(ms));
  if (whole < EARLIEST_MS || whole > LATEST_MS) return std::nullopt;
  return core::Timestamp(std::chrono::milliseconds(whole));
}

// Builds the regex for a set of agents: ids a and b give a|b. UUID text holds only hex digits and
// hyphens, so nothing needs escaping, and Prometheus anchors the regex, so an id matches only as a
// whole.
std::string alternation(std::span<const core::Uuid> agents) {
  std::string out;
  for (const auto& id : agents) {
    if (!out.empty()) out += '|';
    out += id.to_string();
  }
  return out;
}

// Each kind's text in parentheses, joined by " or "; none when no kind has
// a series for the measure.
template <class Branch>
std::optional<std::string> join_branches(Measure measure, std::span<const AgentKind> kinds,
                                         Branch branch) {
  std::string out;
  for (AgentKind kind : kinds) {
    auto series = measure_metric_name(kind, measure);
    if (!series) continue;
    // The separator depends on the text so far, not on the position in the list, so a skipped kind
    // leaves no stray " or ". Logstash then vector for utilization gives just the one vector
    // branch.
    if (!out.empty()) out += " or ";
    // PromQL's "or" keeps the left side and adds only right-hand rows whose labels are not there
    // yet. Two kinds of one family produce the same branch twice, and the agent still appears
    // once.
    out += '(' + branch(*series) + ')';
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Three outcomes: true, false, or none when the label is absent or holds other text such as
// "True".
std::optional<bool> intentional_of(const std::map<std::string, std::string>& labels) {
  auto found = labels.find("intentional");
  if (found == labels.end()) return std::nullopt;
  if (found->second == "true") return true;
  if (found->second == "false") return false;
  return std::nullopt;
}

}  // namespace

// The class returned with the name decides the PromQL around it: counters go through rate or
// increase, gauges are read as they are or at their peak. The Vector switch has no default, so a
// compiler can warn about an unhandled measure; the Telegraf and Logstash switches send the rest
// to none.
std::optional<MetricSeries> measure_metric_name(AgentKind kind, Measure measure) {
  constexpr auto counter = SeriesClass::counter;
  constexpr auto gauge = SeriesClass::gauge;
  switch (family_of(kind)) {
    case Family::vector:
      switch (measure) {
        case Measure::received: return MetricSeries{"vector_component_received_events_total", counter};
        case Measure::sent: return MetricSeries{"vector_component_sent_events_total", counter};
        case Measure::discarded: return MetricSeries{"vector_component_discarded_events_total", counter};
        case Measure::errors: return MetricSeries{"vector_component_errors_total", counter};
        case Measure::buffer_events: return MetricSeries{"vector_buffer_size_events", gauge};
        case Measure::buffer_bytes: return MetricSeries{"vector_buffer_size_bytes", gauge};
        case Measure::utilization: return MetricSeries{"vector_utilization", gauge};
      }
      break;
    case Family::telegraf:
      switch (measure) {
        case Measure::received: return MetricSeries{"telegraf_component_received_metrics_total", counter};
        case Measure::sent: return MetricSeries{"telegraf_component_sent_metrics_total", counter};
        case Measure::discarded:
          return MetricSeries{"telegraf_component_discarded_metrics_total", counter};
        case Measure::errors: return MetricSeries{"telegraf_component_errors_total", counter};
        case Measure::buffer_events: return MetricSeries{"telegraf_buffer_size_metrics", gauge};
        default: break;
      }
      break;
    case Family::logstash:
      switch (measure) {
        case Measure::received: return MetricSeries{"logstash_component_received_events_total", counter};
        case Measure::sent: return MetricSeries{"logstash_component_sent_events_total", counter};
        default: break;
      }
      break;
    case Family::none: break;
  }
  return std::nullopt;
}

// Intentional and other discards come back as separate rows because intentional is a grouping
// label here, so unlike agent_set_selector this query needs no filter on it. Series that differ
// only in labels outside the grouping are added together.
std::optional<std::string> component_history_query(Measure measure, AgentKind kind,
                                                   const core::Uuid& tenant,
                                                   const core::Uuid& agent) {
  auto series = measure_metric_name(kind, measure);
  if (!series) return std::nullopt;
  // Doubled braces are fmt's escape for literal ones, giving
  // name{td_tenant_id="…",td_agent_id="…"}.
  const std::string selector = fmt::format(R"({}{{td_tenant_id="{}",td_agent_id="{}"}})",
                                           series->name, tenant.to_string(), agent.to_string());
  // The rate is taken per series, inside the sum. Summing first would hide a single counter's
  // reset to zero and distort the rate.
  const std::string inner = series->series_class == SeriesClass::counter
                                ? fmt::format("rate({}[1m])", selector)
                                : selector;
  return fmt::format("sum by (component_id,component_type,output,intentional) ({})", inner);
}

// The tenant matcher is written unconditionally, which keeps each query inside one tenant. Only
// nullopt means all of the tenant's agents; an empty span still adds the agent matcher.
std::string agent_set_selector(Measure measure, std::string_view metric, const core::Uuid& tenant,
                               std::optional<std::span<const core::Uuid>> agents) {
  std::string matchers = fmt::format(R"(td_tenant_id="{}")", tenant.to_string());
  if (agents) matchers += fmt::format(R"(,td_agent_id=~"{}")", alternation(*agents));
  // A != matcher also lets through series that carry no intentional label at all, so those
  // discards are counted.
  if (measure == Measure::discarded) matchers += R"(,intentional!="true")";
  return fmt::format("{}{{{}}}", metric, matchers);
}

std::optional<std::string> window_value_query(Measure measure, std::span<const AgentKind> kinds,
                                              const core::Uuid& tenant,
                                              std::optional<std::span<const core::Uuid>> agents,
                                              std::uint32_t minutes) {
  // Joined branches must share one label set for "or" to compare their rows, so the choice is made
  // once, outside the branch lambda.
  const std::string_view labels = agents ? "td_agent_id,component_id,component_type" : "td_agent_id";
  return join_branches(measure, kinds, [&](const MetricSeries& series) {
    const std::string selector = agent_set_selector(measure, series.name, tenant, agents);
    if (series.series_class == SeriesClass::counter)
      return fmt::format("sum by ({}) (increase({}[{}m]))", labels, selector, minutes);
    // Peaks of different series can fall at different moments, so they are combined with max;
    // adding them could report a level that was never reached.
    return fmt::format("max by ({}) (max_over_time({}[{}m]))", labels, selector, minutes);
  });
}

std::optional<std::string> trend_query(Measure measure, std::span<const AgentKind> kinds,
                                       const core::Uuid& tenant,
                                       std::span<const core::Uuid> agents,
                                       std::uint32_t step_seconds) {
  // The step is widened to 64 bits before doubling, so a large step cannot wrap around.
  const std::uint64_t twice = 2 * std::uint64_t{step_seconds};
  // Twice the step, but at least 60 seconds: a step of 15 doubles to 30 and is raised to 60, 30
  // gives 60, and 31 gives 62. The floor gives rate, which needs two samples in its window, room
  // to find them at short steps.
  const std::uint64_t rate_window = twice >= 61 ? twice : 60;
  return join_branches(measure, kinds, [&](const MetricSeries& series) {
    const std::string selector =
        agent_set_selector(measure, series.name, tenant, std::optional(agents));
    if (series.series_class == SeriesClass::counter)
      return fmt::format("sum by (td_agent_id) (rate({}[{}s]))", selector, rate_window);
    // Gauges look back exactly one step, so neighbouring points cover adjoining windows and a
    // short peak does not spread over several points.
    return fmt::format("max by (td_agent_id) (max_over_time({}[{}s]))", selector, step_seconds);
  });
}

std::optional<InstantSample> read_instant_sample(const boost::json::value& entry) {
  const auto* object = entry.if_object();
  if (!object) return std::nullopt;
  const auto* metric = object->if_contains("metric");
  if (!metric || !metric->is_object()) return std::nullopt;
  InstantSample out;
  for (const auto& member : metric->get_object()) {
    const auto* text = member.value().if_string();
    // One label that is not text rejects the whole entry, not just that label.
    if (!text) return std::nullopt;
    out.labels.emplace(std::string(member.key()), std::string(*text));
  }
  const auto* value = object->if_contains("value");
  if (!value || !value->is_array() || value->get_array().size() < 2) return std::nullopt;
  auto number = parse_value_text(value->get_array()[1]);
  // Zero and negative values are dropped along with NaN and infinities, so an agent with nothing
  // to report is absent from the result instead of present with 0.
  if (!number || !std::isfinite(*number) || !(*number > 0)) return std::nullopt;
  out.value = *number;
  return out;
}

std::map<core::Uuid, double> read_agent_values(const boost::json::value& result) {
  std::map<core::Uuid, double> out;
  const auto* entries = result.if_array();
  if (!entries) return out;
  for (const auto& entry : *entries) {
    auto sample = read_instant_sample(entry);
    if (!sample) continue;
    auto label = sample->labels.find("td_agent_id");
    if (label == sample->labels.end()) continue;
    auto id = core::Uuid::parse(label->second);
    if (!id) continue;
    // Entries without a positive value were skipped above, so they never replace anything: 2
    // followed by 7.5 for one agent leaves 7.5, but 2 followed by 0 leaves 2.
    out.insert_or_assign(*id, sample->value);
  }
  return out;
}

std::optional<MetricPoint> read_range_point(const boost::json::value& pair) {
  const auto* items = pair.if_array();
  if (!items || items->empty()) return std::nullopt;
  auto at = instant_of_seconds((*items)[0]);
  if (!at || items->size() < 2) return std::nullopt;
  auto value = parse_value_text((*items)[1]);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return MetricPoint{*at, *value};
}

std::optional<MetricPoint> read_range_point_since(const boost::json::value& pair,
                                                  core::Timestamp since) {
  auto point = read_range_point(pair);
  if (!point || point->timestamp < since) return std::nullopt;
  return point;
}

// The index holds pointers into topology.components, so it is valid only while that topology lives
// and its component list stays unchanged.
ComponentIndex index_components(const core::PipelineTopology& topology) {
  ComponentIndex index;
  for (const auto& component : topology.components) index.emplace(component.id, &component);
  return index;
}

// The two empty outcomes differ: an answer of another shape gives an empty list, while too many
// series gives none, which the caller reports as unavailable.
std::optional<std::vector<ComponentHistory>> read_component_history(
    const boost::json::value& answer, const ComponentIndex& index,
    std::optional<core::Timestamp> since) {
  std::vector<ComponentHistory> out;
  const auto* object = answer.if_object();
  const auto* data = object ? object->if_contains("data") : nullptr;
  const auto* data_object = data ? data->if_object() : nullptr;
  const auto* result = data_object ? data_object->if_contains("result") : nullptr;
  const auto* entries = result ? result->if_array() : nullptr;
  if (!entries) return out;
  // Counted before any filtering, so 1025 entries are refused even if few of them name a known
  // component.
  if (entries->size() > SERIES_LIMIT) return std::nullopt;
  out.reserve(entries->size());
  std::map<std::string, std::string> labels;
  for (const auto& entry : *entries) {
    const auto* series = entry.if_object();
    if (!series) continue;
    const auto* metric = series->if_contains("metric");
    if (!metric || !metric->is_object()) continue;
    labels.clear();
    bool texts = true;
    for (const auto& member : metric->get_object()) {
      const auto* text = member.value().if_string();
      if (!text) {
        texts = false;
        break;
      }
      labels.emplace(std::string(member.key()), std::string(*text));
    }
    if (!texts) continue;
    auto id = labels.find("component_id");
    if (id == labels.end()) continue;
    auto component = index.find(id->second);
    if (component == index.end()) continue;
    // Keeps out series recorded under the same id by a component of another type. A series without
    // the type label is accepted on its id alone.
    if (auto type = labels.find("component_type");
        type != labels.end() && type->second != component->second->component_type)
      continue;
    ComponentHistory history;
    history.component_id = id->second;
    if (auto output = labels.find("output"); output != labels.end())
      history.output = output->second;
    history.intentional = intentional_of(labels);
    // Without a start time no points are read, but the series is still listed with its labels.
    if (since) {
      if (const auto* values = series->if_contains("values"); values && values->is_array()) {
        const auto& pairs = values->get_array();
        // The cut comes before the time filter, so points older than `since` use up the allowance:
        // of 300 values whose first 100 are too old, 141 are kept.
        const std::size_t n = std::min(pairs.size(), POINTS_PER_SERIES);
        history.points.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
          if (auto point = read_range_point_since(pairs[i], *since))
            history.points.push_back(*point);
      }
    }
    out.push_back(std::move(history));
  }
  return out;
}

}  // namespace td::api::mgmt::pipelines
