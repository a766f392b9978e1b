#pragma once
// The applications `serve` puts on its listeners, assembled in one place so
// that everything built from them (the API document in docs/openapi.yaml)
// holds exactly the routes the listeners serve.

#include <memory>
#include <vector>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::taldrin {

struct Applications {
  td::api::http::Router management;
  td::api::http::Router agent;

  // Both applications' routes, the management ones first.
  std::vector<td::api::http::RouteInfo> routes() const;
};

// Installs in the state the controllers' services that request handlers
// call (change-set merges, previews, placements), then builds the
// management and agent applications from it, without the outer server
// layers.
Applications build_applications(const std::shared_ptr<td::api::state::AppState>& state);

}  // namespace td::taldrin
