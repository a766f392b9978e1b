#pragma once
// The ranking of agents by one component measure, GET
// /api/v1/agents/pipelines: the Vector, Telegraf and Logstash agents of the
// tenant that the caller may read, by what their components' counters
// added over the window (or the peak of a gauge), each with its full
// record, its leading component and its trend. The telemetry store is
// asked at most three questions, whatever the number of agents: the
// values of all agents first, then the components and trends of the kept
// ones; the database only for agents that have a value, and never while
// the store is asked. Read-only.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::pipelines {

// Seconds between the points of a trend: 2 × minutes, but 15 below 16.
std::uint32_t ranking_step_seconds(std::uint32_t minutes);

void add_pipeline_ranking_route(http::Router& router, const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::mgmt::pipelines
