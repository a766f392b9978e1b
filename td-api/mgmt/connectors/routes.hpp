#pragma once
// The tenant's Kubernetes connectors: listing and reading them with their
// pods and workloads, forgetting one, and the two requests a connector
// carries to one of its pods (its live components, a restart).

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::connectors {

http::Router connectors_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::connectors
