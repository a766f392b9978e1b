#pragma once
// The topology of a rendered artifact, one record for every agent kind:
// its components, the edges along which data flows between them, and the
// collection interval of the artifact's own telemetry. The pipeline view
// and the telemetry intake read it; each kind's reader fills it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace td::core {

struct PipelineFilter {
  std::string option;                 // one of the Telegraf filter options
  std::vector<std::string> patterns;  // tag filters as key "=" patterns joined by "|"

  friend bool operator==(const PipelineFilter&, const PipelineFilter&) = default;
};

struct PipelineComponent {
  std::string id;
  std::string section;  // the kind's own section word
  std::string component_type;
  std::optional<std::string> instance_key;
  bool managed = false;  // rendered by the server for its own use
  std::vector<PipelineFilter> filters;

  friend bool operator==(const PipelineComponent&, const PipelineComponent&) = default;
};

struct PipelineEdge {
  std::string source;
  std::string target;
  std::optional<std::string> output;  // absent: the default output

  friend bool operator==(const PipelineEdge&, const PipelineEdge&) = default;
};

struct PipelineTopology {
  std::optional<std::uint64_t> telemetry_interval_seconds;
  std::vector<PipelineComponent> components;
  std::vector<PipelineEdge> edges;
  // (component id, output name) of every named output; only kinds with
  // named outputs fill it, and it is not part of the JSON form.
  std::set<std::pair<std::string, std::string>> named_outputs;

  friend bool operator==(const PipelineTopology&, const PipelineTopology&) = default;
};

}  // namespace td::core
