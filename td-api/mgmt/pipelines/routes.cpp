/*
 * Builds one router, passes it with the shared state to the view and ranking registrars in turn,
 * and returns it.
 */
#include "td-api/mgmt/pipelines/routes.hpp"

#include "td-api/mgmt/pipelines/ranking.hpp"
#include "td-api/mgmt/pipelines/view.hpp"

namespace td::api::mgmt::pipelines {

http::Router register_pipeline_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  add_pipeline_view_route(router, state);
  add_pipeline_ranking_route(router, state);
  return router;
}

}  // namespace td::api::mgmt::pipelines
