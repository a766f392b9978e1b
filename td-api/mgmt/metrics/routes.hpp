#pragma once
// GET /api/v1/metrics, the tenant's scrape.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::metrics {

http::Router metrics_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::metrics
