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

#include "td-core/pipeline_topology.hpp"
#include "td-core/result.hpp"
#include "td-lscl/ast.hpp"

namespace td::lscl {

using core::PipelineComponent;
using core::PipelineEdge;
using core::PipelineFilter;
using core::PipelineTopology;

// The section an instance key names by its first dot-separated part.
std::optional<LsSectionKind> instance_key_section(std::string_view key);

// The plugin id of an instance key: the last of two or three parts whose
// first is a section word.
std::optional<std::string> instance_key_plugin_id(std::string_view key);

// Fails with "artifact is not UTF-8" or "artifact does not parse: " and the
// displayed parse error; anything else it does not recognise is skipped.
Result<PipelineTopology, std::string> logstash_artifact_topology(std::string_view artifact);

}  // namespace td::lscl
