#pragma once
// API tokens of the caller or of the tenant's service accounts: listed,
// created (the only time the text is shown) and revoked. The caller's own
// tokens need no role; everything about other owners' tokens needs tenant
// administration.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::access {

void add_token_routes(http::Router& router, const std::shared_ptr<state::AppState>& state);
// /api/v1/platform/tokens: platform admins' tokens for the platform API,
// tag "platform".
void add_platform_token_routes(http::Router& router,
                               const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::mgmt::access
