/*
 * Builds one router and has the enrollment tokens, then the trust anchors, add their routes to it
 * before returning it.
 */
#include "td-api/mgmt/enrollment/routes.hpp"

#include "td-api/mgmt/enrollment/anchors.hpp"
#include "td-api/mgmt/enrollment/tokens.hpp"

namespace td::api::mgmt::enrollment {

http::Router register_enrollment_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  add_enrollment_token_routes(router, state);
  add_trust_anchor_routes(router, state);
  return router;
}

}  // namespace td::api::mgmt::enrollment
