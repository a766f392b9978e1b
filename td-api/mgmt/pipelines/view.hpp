#pragma once
// One agent's configuration as a graph, GET /api/v1/agents/{id}/pipeline:
// the topology of its desired, served or applied artifact (components and
// edges, no configuration value), and, when it has applied that artifact
// and the server has a telemetry store, each component's series over the
// last minutes. Read-only. The database is read and committed before the
// store is asked; a missing, failing or busy store never fails the view but
// sets its history_status.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/pipelines.hpp"

namespace td::api::mgmt::pipelines {

inline constexpr std::uint32_t HISTORY_STEP_SECONDS = 15;
inline constexpr std::size_t COMPONENT_LIMIT = 500;
inline constexpr std::chrono::seconds COUNTER_WARM_UP{60};

// How old the newest sample may be: 2 × the interval brought into 15..300
// seconds, plus 30 seconds.
std::chrono::seconds staleness_threshold(std::uint64_t telemetry_interval_seconds);

void add_pipeline_view_route(http::Router& router, const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::mgmt::pipelines
