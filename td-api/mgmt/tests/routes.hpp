#pragma once
// The tests routes: tests, their runs, evidence and history, and the
// Chrome recording import.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::tests {

http::Router register_test_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::tests
