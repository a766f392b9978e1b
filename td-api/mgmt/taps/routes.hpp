#pragma once
// The tap routes, described under the tag "agents": starting a tap of an
// agent's components and following its events.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::taps {

http::Router register_tap_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::taps
