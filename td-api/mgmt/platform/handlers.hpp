#pragma once
// The handler calls of the platform routes, by operation; the route table
// with their descriptions is routes.cpp.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt::platform {

http::Handler list_tenants_handler(std::shared_ptr<state::AppState> state);
http::Handler get_tenant_handler(std::shared_ptr<state::AppState> state);
http::Handler update_tenant_handler(std::shared_ptr<state::AppState> state);
http::Handler delete_tenant_handler(std::shared_ptr<state::AppState> state);
http::Handler list_platform_audit_handler(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::platform
