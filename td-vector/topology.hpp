#pragma once
// The pipeline of a rendered Vector artifact as the telemetry intake and
// the pipeline view see it, and the outputs each component type has.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/result.hpp"

namespace td::vector {

struct PipelineFilter {
  std::string option;
  std::vector<std::string> patterns;

  friend bool operator==(const PipelineFilter&, const PipelineFilter&) = default;
};

struct PipelineComponent {
  std::string id;
  std::string section;  // sources, transforms or sinks
  std::string component_type;
  std::optional<std::string> instance_key;
  bool managed = false;  // added by the renderer for the server's own use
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
  // (component id, output name) of every named output.
  std::set<std::pair<std::string, std::string>> named_outputs;

  friend bool operator==(const PipelineTopology&, const PipelineTopology&) = default;
};

// Output names in byte order; "" is the default output.
using OutputSet = std::set<std::string>;

// The outputs of a component of `type` configured with `config`.
OutputSet vector_component_outputs(std::string_view type, const boost::json::value& config);

// Fails with "artifact is not UTF-8" or "artifact is not valid TOML".
td::Result<PipelineTopology, std::string> vector_artifact_topology(std::string_view artifact);

// The component id an instance key gives: the second of two parts, the
// third of three, when the first is a section.
std::optional<std::string> vector_component_id(std::string_view key);

// Whether a top-level key names a component section.
bool is_vector_section(std::string_view name);

}  // namespace td::vector
