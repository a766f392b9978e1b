#pragma once
// The topology of a rendered pipeline.conf: its plugins as components, the
// routes from inputs to filters and outputs as edges, and the interval of
// the module-owned statistics poll. It relies on the shapes the renderer
// writes: an `id` per plugin, a "# instance {key}" line before it, and
// filters and outputs wrapped in a branch on [@metadata][taldrin][input].

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"
#include "td-lscl/ast.hpp"

namespace td::lscl {

struct PipelineFilter {
  std::string option;
  std::vector<std::string> patterns;
  friend bool operator==(const PipelineFilter&, const PipelineFilter&) = default;
};

struct PipelineComponent {
  std::string id;
  std::string section;
  std::string component_type;
  std::optional<std::string> instance_key;
  bool managed = false;
  std::vector<PipelineFilter> filters;
  friend bool operator==(const PipelineComponent&, const PipelineComponent&) = default;
};

struct PipelineEdge {
  std::string source;
  std::string target;
  std::optional<std::string> output;
  friend bool operator==(const PipelineEdge&, const PipelineEdge&) = default;
};

struct PipelineTopology {
  std::vector<PipelineComponent> components;
  std::vector<PipelineEdge> edges;
  std::optional<std::uint64_t> telemetry_interval_seconds;
  friend bool operator==(const PipelineTopology&, const PipelineTopology&) = default;
};

// The section an instance key names by its first dot-separated part.
std::optional<LsSectionKind> instance_key_section(std::string_view key);

// The plugin id of an instance key: the last of two or three parts whose
// first is a section word.
std::optional<std::string> instance_key_plugin_id(std::string_view key);

// Fails with "artifact is not UTF-8" or "artifact does not parse: " and the
// displayed parse error; anything else it does not recognise is skipped.
Result<PipelineTopology, std::string> logstash_artifact_topology(std::string_view artifact);

}  // namespace td::lscl
