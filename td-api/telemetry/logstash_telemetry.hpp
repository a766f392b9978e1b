#pragma once
// A Logstash agent's plugin statistics, taken from the node statistics its
// heartbeat carries, converted into sample lines: the events each plugin
// of the applied artifact received and sent, plus the time of the batch.
// Never refuses: statistics the artifact's topology cannot place (unknown
// ids, plugins the server rendered for itself, a type that differs) are
// left out and counted as "unknown_component"; codecs are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "td-core/pipeline_topology.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api::telemetry {

// One plugin of the main pipeline, with the section it was listed under.
struct LogstashPluginStats {
  std::string section;  // "inputs", "filters", "outputs" or "codecs"
  std::string id;
  std::optional<std::string> name;  // the plugin type as reported
  std::optional<std::uint64_t> events_in;
  std::optional<std::uint64_t> events_out;

  friend bool operator==(const LogstashPluginStats&, const LogstashPluginStats&) = default;
};

// The sample lines, in statistic order (received before sent), then the
// timestamp sample; all at the batch millisecond of `now`.
std::string convert_logstash_telemetry(const std::vector<LogstashPluginStats>& plugins,
                                       const core::PipelineTopology& topology,
                                       const core::Uuid& tenant, const core::Uuid& agent,
                                       core::Timestamp now);

}  // namespace td::api::telemetry
