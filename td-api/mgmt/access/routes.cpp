/*
 * Builds one router by letting each group of access handlers add its routes in turn; the groups
 * share one application state, and the finished router is returned by value.
 */
#include "td-api/mgmt/access/routes.hpp"

#include "td-api/mgmt/access/bindings.hpp"
#include "td-api/mgmt/access/service_accounts.hpp"
#include "td-api/mgmt/access/teams.hpp"
#include "td-api/mgmt/access/tokens.hpp"
#include "td-api/mgmt/access/users.hpp"

namespace td::api::mgmt::access {

http::Router access_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  add_role_binding_routes(router, state);
  add_service_account_routes(router, state);
  add_token_routes(router, state);
  add_platform_token_routes(router, state);
  add_user_routes(router, state);
  add_team_routes(router, state);
  return router;
}

}  // namespace td::api::mgmt::access
