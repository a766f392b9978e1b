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

#include "td-core/pipeline_topology.hpp"
#include "td-core/result.hpp"

namespace td::vector {

using core::PipelineComponent;
using core::PipelineEdge;
using core::PipelineFilter;
using core::PipelineTopology;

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
