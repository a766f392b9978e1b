/*
 * Turns plugin counters into encoded sample lines by matching each plugin to a topology component
 * through its id. A match gives up to two samples, all stamped with one shared millisecond; codecs
 * aside, the rest are only counted. A closing timestamp sample is added even when nothing matched,
 * so the output is not empty.
 */
#include "td-api/telemetry/logstash_telemetry.hpp"

#include <chrono>
#include <string_view>
#include <unordered_map>

#include "td-api/telemetry/samples.hpp"

namespace td::api::telemetry {

std::string convert_logstash_telemetry(const std::vector<LogstashPluginStats>& plugins,
                                       const core::PipelineTopology& topology,
                                       const core::Uuid& tenant, const core::Uuid& agent,
                                       core::Timestamp now) {
  // Keys and pointers refer into `topology`, which outlives the map. If an id appears twice,
  // emplace keeps the first component.
  std::unordered_map<std::string_view, const core::PipelineComponent*> components;
  for (const auto& c : topology.components) components.emplace(c.id, &c);
  // Toward zero, like the whole seconds and nanoseconds it is made of.
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const LabelSet base = base_telemetry_labels(tenant, agent);

  std::vector<TelemetrySample> samples;
  std::uint64_t unknown = 0;
  auto add = [&](std::string_view series, const core::PipelineComponent& component,
                 std::uint64_t count) {
    // A fresh copy per sample, so component labels do not leak into the next sample or the final
    // stamp.
    LabelSet labels = base;
    labels["__name__"] = std::string(series);
    labels["component_id"] = component.id;
    labels["component_type"] = component.component_type;
    samples.push_back({std::move(labels), ms, static_cast<double>(count)});
  };
  for (const auto& plugin : plugins) {
    if (plugin.section == "codecs") continue;
    auto found = components.find(plugin.id);
    // The end test must come first, as the others dereference the iterator. A plugin without a
    // name skips the type check.
    if (found == components.end() || found->second->managed ||
        (plugin.name && *plugin.name != found->second->component_type)) {
      ++unknown;
      continue;
    }
    if (plugin.events_in)
      add("logstash_component_received_events_total", *found->second, *plugin.events_in);
    if (plugin.events_out)
      add("logstash_component_sent_events_total", *found->second, *plugin.events_out);
  }
  count_dropped_samples("unknown_component", unknown);

  LabelSet stamp = base;
  stamp["__name__"] = "taldrin_logstash_telemetry_timestamp_seconds";
  samples.push_back({std::move(stamp), ms, static_cast<double>(ms) / 1000.0});
  return encode_sample_lines(samples);
}

}  // namespace td::api::telemetry
