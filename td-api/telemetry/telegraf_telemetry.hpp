#pragma once
// A Telegraf agent's statistics of its own plugins (its `internal` input,
// posted in Telegraf's JSON batch form with millisecond timestamps),
// checked against the topology of the artifact the agent applied and
// converted into sample lines. Malformed batches are refused whole;
// out-of-date, foreign, unsupported and unknown statistics are dropped and
// counted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "td-api/error.hpp"
#include "td-api/telemetry/samples.hpp"
#include "td-core/pipeline_topology.hpp"
#include "td-core/result.hpp"

namespace td::api::telemetry {

// What a batch is refused beyond: more statistics, more tags or fields of
// one statistic, a millisecond count outside the times it may name (years
// -9999 to 9999, with the widest offsets).
inline constexpr std::size_t TELEGRAF_BATCH_LIMIT = 2048;
inline constexpr std::size_t TELEGRAF_TAG_LIMIT = 20;
inline constexpr std::size_t TELEGRAF_FIELD_LIMIT = 64;
inline constexpr std::int64_t TELEGRAF_EARLIEST_MS = -377705023201000;
inline constexpr std::int64_t TELEGRAF_LATEST_MS = 253402207200000;

td::Result<std::string, ApiError> convert_telegraf_telemetry(std::string_view body,
                                                             const core::PipelineTopology& topology,
                                                             const ConversionContext& context);

}  // namespace td::api::telemetry
