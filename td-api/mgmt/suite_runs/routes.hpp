#pragma once
// The suite-runs routes: start, list, read (with a long poll), cancel, and
// the JUnit and HTML exports of a run.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::suite_runs {

http::Router suite_runs_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::suite_runs
