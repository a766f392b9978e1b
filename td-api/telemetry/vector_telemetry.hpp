#pragma once
// A Vector agent's own internal metrics, posted as a JSON array of metric
// events, checked against a fixed vocabulary and the topology of the
// artifact the agent applied, and converted into sample lines. Malformed
// batches are refused whole; out-of-date metrics and metrics naming
// components, types or outputs the artifact lacks are dropped and counted.

#include <string>
#include <string_view>

#include "td-api/error.hpp"
#include "td-api/telemetry/samples.hpp"
#include "td-core/pipeline_topology.hpp"
#include "td-core/result.hpp"

namespace td::api::telemetry {

inline constexpr std::size_t VECTOR_BATCH_LIMIT = 2048;

td::Result<std::string, ApiError> convert_vector_telemetry(std::string_view body,
                                                           const core::PipelineTopology& topology,
                                                           const ConversionContext& context);

// Whether the component has the output: the three outputs every component
// has, a declared named output, or one an edge leaves by.
bool topology_declares_output(const core::PipelineTopology& topology, std::string_view component,
                              std::string_view output);

// An RFC 3339 date-time with an offset, in nanoseconds since the epoch.
std::optional<std::int64_t> parse_time_nanos(std::string_view text);

}  // namespace td::api::telemetry
