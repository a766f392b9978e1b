#pragma once
// The tools routes: the VRL trial, the Telegraf parse and the configuration
// import (run for the caller, nothing stored), and the platform's catalog
// bundle upload.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::tools {

http::Router tools_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::tools
