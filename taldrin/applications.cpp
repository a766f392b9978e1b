/*
 * Builds the management and agent routers from one shared application state, and joins their route
 * lists into one.
 */
#include "taldrin/applications.hpp"

#include "td-api/app/assembly.hpp"
#include "td-controllers/changeset/preview_service.hpp"
#include "td-controllers/reconcile/placement_service.hpp"
#include "td-controllers/workflow/service.hpp"

namespace td::taldrin {

std::vector<td::api::http::RouteInfo> Applications::routes() const {
  auto out = management.routes();
  out.insert(out.end(), agent.routes().begin(), agent.routes().end());
  return out;
}

Applications build_applications(const std::shared_ptr<td::api::state::AppState>& state) {
  // The installs run before the routers are built, so no handler can be reached while its service
  // is still absent from the state.
  td::controllers::workflow::install_merge_service(*state);
  td::controllers::changeset::install_preview_service(*state);
  td::controllers::install_placement_service(*state);
  return {td::api::app::build_management_app(state), td::api::app::build_agent_app(state)};
}

}  // namespace td::taldrin
