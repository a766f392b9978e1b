#pragma once
// The pipeline routes, described under the tag "agents": an agent's
// configuration graph with its components' recent history, and the
// ranking of agents by a component measure.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::pipelines {

http::Router register_pipeline_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::pipelines
