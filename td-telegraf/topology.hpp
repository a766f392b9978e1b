#pragma once
// The pipeline topology of a rendered Telegraf artifact: one component per
// plugin instance, the edges along which metrics flow (inputs, processors in
// their order, aggregators and outputs), each plugin's metric filters, and
// the interval of the module's own telemetry input.

#include <string>
#include <string_view>

#include "td-core/result.hpp"
#include "td-lscl/topology.hpp"

namespace td::telegraf {

using PipelineTopology = lscl::PipelineTopology;
using PipelineComponent = lscl::PipelineComponent;
using PipelineEdge = lscl::PipelineEdge;
using PipelineFilter = lscl::PipelineFilter;

// Fails with "artifact is not UTF-8" or "artifact is not valid TOML";
// anything else that does not fit is skipped or defaulted.
td::Result<PipelineTopology, std::string> telegraf_artifact_topology(std::string_view artifact);

// "{a}.{b}": component ids from a section and an alias.
std::string format_dotted_pair(std::string_view a, std::string_view b);

}  // namespace td::telegraf
