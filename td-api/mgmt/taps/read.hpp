#pragma once
// Following a tap, GET /api/v1/agents/{id}/taps/{tap}: the session's state
// and at most 100 of its events from `after` on, with the number to ask for
// next. Needs host.tap on the agent. Reading a tap served to the agent
// whose time is up finishes it (done, with the number of its events), as
// the housekeeping would on its next pass; nothing else is written.

#include <cstdint>
#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::taps {

inline constexpr std::int64_t TAP_PAGE = 100;

void add_tap_read_route(http::Router& router, const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::mgmt::taps
