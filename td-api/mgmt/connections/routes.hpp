#pragma once
// The connection routes under /api/v1/connections, each with its OpenAPI
// operation and schemas (tag "connections"), in one table. Each route
// demands its action of the caller before the handler runs: reading,
// listing runs and records need connection.run, creating needs
// tenant.admin.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::connections {

http::Router register_connection_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::connections
