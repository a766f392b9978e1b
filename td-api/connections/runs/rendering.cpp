/*
 * Copies the server's agent URL from the application state into a rendering whose other members
 * keep their defaults.
 */
#include "td-api/connections/runs/rendering.hpp"

#include "td-api/state/app_state.hpp"

namespace td::api::connections {

render::PlanRendering run_rendering(const state::AppState& state) {
  render::PlanRendering rendering;
  rendering.agent_base_url = state.config.server.agent_url;
  return rendering;
}

}  // namespace td::api::connections
