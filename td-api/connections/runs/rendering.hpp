#pragma once
// How connection runs render the agents a change would reach when they
// work out its effect: the server's agent URL and the built-in renderers.

#include "td-render/reconcile/targets.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::connections {

render::PlanRendering run_rendering(const state::AppState& state);

}  // namespace td::api::connections
