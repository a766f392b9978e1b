#pragma once
// The exploration routes: sessions, actions on them, runners, pairing and
// the trial run of a Test file.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::explore {

http::Router explore_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::explore
