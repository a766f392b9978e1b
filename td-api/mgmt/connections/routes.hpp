#pragma once
// The connection routes under /api/v1/connections, each with its OpenAPI
// operation and schemas (tag "connections"), in one table, and the target
// set push (tag "targets"). Each route demands its action of the caller
// before the handler runs: reading, pushing, running and listing runs and
// records need connection.run; creating, changing and deleting need
// tenant.admin; deciding a held run needs the tenant's read at the gate,
// the handler asking for the rest.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::connections {

http::Router register_connection_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::connections
