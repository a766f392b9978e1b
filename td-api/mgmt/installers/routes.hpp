#pragma once
// GET /api/v1/installers/windows/{arch}: the prepared setup executable of
// the host agent for one architecture, from `server.installer_dir` or,
// without it, downloaded once per version from the release host. The
// template must carry a blank configuration tag: the browser writes the
// profile into it, so no tenant configuration passes through here.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::installers {

http::Router installers_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::installers
