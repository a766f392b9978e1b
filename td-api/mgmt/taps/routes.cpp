/*
 * Builds one router holding the tap start and tap read routes, both working on the same
 * application state.
 */
#include "td-api/mgmt/taps/routes.hpp"

#include "td-api/mgmt/taps/read.hpp"
#include "td-api/mgmt/taps/start.hpp"

namespace td::api::mgmt::taps {

http::Router register_tap_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  add_tap_start_route(router, state);
  add_tap_read_route(router, state);
  return router;
}

}  // namespace td::api::mgmt::taps
