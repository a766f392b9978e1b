#pragma once
// The pipeline graph of a rendered Alloy artifact: each component block a
// node, each reference to another component's export an edge, pointing
// the way the data flows.

#include <string>
#include <string_view>

#include "td-core/pipeline_topology.hpp"
#include "td-core/result.hpp"

namespace td::alloy {

using core::PipelineComponent;
using core::PipelineEdge;
using core::PipelineTopology;

// Fails with "artifact is not UTF-8" or "artifact does not parse: " and the
// parser's error.
td::Result<PipelineTopology, std::string> alloy_artifact_topology(std::string_view artifact);

}  // namespace td::alloy
