#pragma once
// The installation-wide catalog as every tenant reads it: the imported
// bundles with the caller's agents on each, a bundle's plugins (listed,
// and one with a UI form of its schema) and its WebAssembly modules,
// served with long-lived caching.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::catalog {

http::Router catalog_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::catalog
