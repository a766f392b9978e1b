/*
 * Converts one Telegraf telemetry report into sample lines for the store. The body is parsed and
 * checked, then each metric is matched through MEASUREMENTS to a component of the topology, and
 * the STATISTICS rows whose fields it carries add values to a SampleMap. Malformed or oversized
 * input refuses the whole report, while foreign, stale or unmatched metrics are skipped and
 * counted by reason. The counts are published after the loop, so a report refused before then adds
 * nothing to them.
 */
#include "td-api/telemetry/telegraf_telemetry.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-telegraf/records.hpp"

namespace td::api::telemetry {

namespace {

// Links a measurement to the tag that names its plugin and to the section that prefixes component
// ids, as in "inputs.cpu" for an internal_gather metric with the tag input=cpu.
struct Measurement {
  std::string_view name;
  std::string_view plugin_tag;  // empty: the agent's own statistics
  std::string_view section;
};

constexpr std::array<Measurement, 5> MEASUREMENTS = {{
    {"internal_gather", "input", "inputs"},
    {"internal_write", "output", "outputs"},
    {"internal_process", "processor", "processors"},
    {"internal_aggregate", "aggregator", "aggregators"},
    {"internal_agent", "", ""},
}};

struct Statistic {
  std::string_view measurement;
  std::string_view field;
  std::string_view series;
  std::string_view intentional;  // empty: no such label
};

// Rows with the same series and `intentional` label add up: 3 dropped and 2 rejected metrics of
// one output give a single discarded sample of 5. A field may also feed two series, as
// metrics_gathered does for received and sent.
constexpr std::array<Statistic, 15> STATISTICS = {{
    {"internal_write", "metrics_added", "telegraf_component_received_metrics_total", ""},
    {"internal_write", "metrics_written", "telegraf_component_sent_metrics_total", ""},
    {"internal_write", "metrics_filtered", "telegraf_component_discarded_metrics_total", "true"},
    {"internal_write", "metrics_dropped", "telegraf_component_discarded_metrics_total", "false"},
    {"internal_write", "metrics_rejected", "telegraf_component_discarded_metrics_total", "false"},
    {"internal_write", "errors", "telegraf_component_errors_total", ""},
    {"internal_write", "buffer_size", "telegraf_buffer_size_metrics", ""},
    {"internal_gather", "metrics_gathered", "telegraf_component_received_metrics_total", ""},
    {"internal_gather", "metrics_gathered", "telegraf_component_sent_metrics_total", ""},
    {"internal_gather", "errors", "telegraf_component_errors_total", ""},
    {"internal_aggregate", "metrics_pushed", "telegraf_component_sent_metrics_total", ""},
    {"internal_aggregate", "metrics_filtered", "telegraf_component_discarded_metrics_total",
     "true"},
    {"internal_aggregate", "metrics_dropped", "telegraf_component_discarded_metrics_total",
     "false"},
    {"internal_aggregate", "errors", "telegraf_component_errors_total", ""},
    {"internal_process", "errors", "telegraf_component_errors_total", ""},
}};

constexpr std::size_t TAG_NAME_LIMIT = 80;
constexpr std::size_t TAG_VALUE_LIMIT = 256;
// Microseconds: a metric may be up to five minutes old or thirty seconds ahead of `now`, both ends
// included.
constexpr std::int64_t STALE_BEFORE_US = 300'000'000;
constexpr std::int64_t STALE_AFTER_US = 30'000'000;

ApiError refused() {
  return make_api_error(400, "telemetry.invalid",
                        "expected bounded Telegraf statistics for this artifact");
}

std::int64_t micros_of(core::Timestamp t) { return t.time_since_epoch().count(); }

}  // namespace

td::Result<std::string, ApiError> convert_telegraf_telemetry(std::string_view body,
                                                             const core::PipelineTopology& topology,
                                                             const ConversionContext& context) {
  core::JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  options.repeatable_under = {"tags", "fields"};
  auto parsed = core::read_json(body, options);
  if (!parsed) return std::unexpected(refused());
  // The batch as its route records it: the record, read as the route's
  // description says it is.
  auto batch = core::from_json<td::telegraf::TelegrafTelemetry>(*parsed,
                                                               td::telegraf::TELEMETRY_READING);
  if (!batch) return std::unexpected(refused());
  const auto& metrics = batch->metrics;
  if (metrics.size() > TELEGRAF_BATCH_LIMIT) return std::unexpected(refused());

  // The entries point into `topology`, which must stay unchanged while the map is used. If two
  // components share an id, emplace keeps the first.
  std::unordered_map<std::string_view, const core::PipelineComponent*> components;
  for (const auto& c : topology.components) components.emplace(c.id, &c);
  const LabelSet base = base_telemetry_labels(context.tenant, context.agent);
  // Compared at the clock's own precision: a metric's millisecond may lie
  // just before an applied_at or a now within the same millisecond.
  const std::int64_t now = micros_of(context.now);
  const std::int64_t since = micros_of(context.since);
  std::uint64_t foreign = 0, unknown_component = 0, unknown_type = 0, unsupported = 0, stale = 0;
  SampleMap samples;

  for (const auto& metric : metrics) {
    const std::string& name = metric.name;
    const boost::json::object* tags = &metric.tags;
    const boost::json::object* fields = &metric.fields;
    // This must come before the other uses of tags: the size check and the `tag` lookup below call
    // get_string without testing the type again.
    for (const auto& tag : *tags)
      if (!tag.value().is_string()) return std::unexpected(refused());

    // These limits come before the skips, so even a foreign or stale metric that exceeds them
    // refuses the whole report.
    if (tags->size() > TELEGRAF_TAG_LIMIT || fields->size() > TELEGRAF_FIELD_LIMIT)
      return std::unexpected(refused());
    for (const auto& tag : *tags)
      if (tag.key().size() > TAG_NAME_LIMIT || tag.value().get_string().size() > TAG_VALUE_LIMIT)
        return std::unexpected(refused());
    const std::int64_t ms = metric.timestamp;
    // Bounded before the conversion to microseconds, so an extreme timestamp is never multiplied.
    if (ms < TELEGRAF_EARLIEST_MS || ms > TELEGRAF_LATEST_MS) return std::unexpected(refused());
    const std::int64_t us = ms * 1000;
    // Tested ahead of the self tag, so a metric that is both stale and foreign counts as stale.
    if (us < now - STALE_BEFORE_US || us > now + STALE_AFTER_US) {
      ++stale;
      continue;
    }
    auto tag = [&](std::string_view key) -> const boost::json::string* {
      auto it = tags->find(key);
      return it == tags->end() ? nullptr : &it->value().get_string();
    };
    if (const auto* self = tag("taldrin_telemetry"); !self || *self != "self") {
      ++foreign;
      continue;
    }
    // A metric exactly at `since` is kept. With `since` at 1000.4 ms, one stamped 1000 ms is
    // skipped, as 1000000 is below 1000400 microseconds.
    if (us < since) continue;
    const auto measurement = std::find_if(MEASUREMENTS.begin(), MEASUREMENTS.end(),
                                          [&](const auto& m) { return m.name == name; });
    if (measurement == MEASUREMENTS.end()) {
      ++unsupported;
      continue;
    }
    // The agent's own statistics yield nothing but a time stamp in seconds, the series that
    // last_telemetry_query looks up. put replaces instead of adding, so two such metrics in one
    // millisecond don't double the time.
    if (measurement->plugin_tag.empty()) {
      LabelSet stamp = base;
      stamp["__name__"] = "taldrin_telegraf_telemetry_timestamp_seconds";
      samples.put(std::move(stamp), ms, static_cast<double>(ms) / 1000.0);
      continue;
    }
    const auto* plugin = tag(measurement->plugin_tag);
    // A known measurement without its plugin tag is malformed and refuses the report, unlike a
    // plugin that the topology simply doesn't hold.
    if (!plugin) return std::unexpected(refused());
    const auto* alias = tag("alias");
    std::string component_id(measurement->section);
    component_id += '.';
    // An alias takes the plugin's place in the id: plugin "cpu" with alias "edge" becomes
    // "inputs.edge".
    component_id += alias ? std::string_view(*alias) : std::string_view(*plugin);
    auto found = components.find(component_id);
    if (found == components.end()) {
      ++unknown_component;
      continue;
    }
    // An id found through an alias says nothing about the plugin behind it, so the type is
    // compared too; otherwise statistics could be credited to a component of another type.
    if (found->second->component_type != std::string_view(*plugin)) {
      ++unknown_type;
      continue;
    }
    // One metric can fill several rows, and a field it lacks just leaves its row out.
    for (const auto& statistic : STATISTICS) {
      if (statistic.measurement != measurement->name) continue;
      auto field = fields->find(statistic.field);
      if (field == fields->end()) continue;
      const auto& v = field->value();
      double value = 0;
      // Boost.JSON keeps numbers as one of three kinds, and each is accepted. A string, boolean or
      // null in a known field refuses the report.
      if (v.is_double()) {
        value = v.get_double();
      } else if (v.is_int64()) {
        value = static_cast<double>(v.get_int64());
      } else if (v.is_uint64()) {
        value = static_cast<double>(v.get_uint64());
      } else {
        return std::unexpected(refused());
      }
      if (!std::isfinite(value) || value < 0) return std::unexpected(refused());
      LabelSet labels = base;
      labels["__name__"] = std::string(statistic.series);
      labels["component_id"] = component_id;
      labels["component_type"] = std::string(*plugin);
      if (!statistic.intentional.empty())
        labels["intentional"] = std::string(statistic.intentional);
      // Adding, not replacing, lets rows that share a series, and metrics that repeat a component
      // within one millisecond, sum into one sample.
      samples.add(std::move(labels), ms, value);
    }
  }

  count_dropped_samples("foreign", foreign);
  count_dropped_samples("unknown_component", unknown_component);
  count_dropped_samples("unknown_component_type", unknown_type);
  count_dropped_samples("unsupported", unsupported);
  count_dropped_samples("stale", stale);
  // Each value was checked as finite, but a sum may not be, so encode can still refuse here, after
  // the drop counts were published.
  return samples.encode(refused());
}

}  // namespace td::api::telemetry
