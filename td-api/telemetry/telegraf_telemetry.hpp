#pragma once
// A Telegraf agent's statistics of its own plugins (its `internal` input,
// posted in Telegraf's JSON batch form with millisecond timestamps),
// checked against the topology of the artifact the agent applied and
// converted into sample lines. Malformed batches are refused whole;
// out-of-date, foreign, unsupported and unknown statistics are dropped and
// counted.

#include <string>
#include <string_view>

#include "td-api/error.hpp"
#include "td-api/telemetry/samples.hpp"
#include "td-core/pipeline_topology.hpp"
#include "td-core/result.hpp"

namespace td::api::telemetry {

inline constexpr std::size_t TELEGRAF_BATCH_LIMIT = 2048;

td::Result<std::string, ApiError> convert_telegraf_telemetry(std::string_view body,
                                                             const core::PipelineTopology& topology,
                                                             const ConversionContext& context);

}  // namespace td::api::telemetry
