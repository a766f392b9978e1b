#pragma once
// The Telegraf telemetry endpoint.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::telegraf {

// POST /agent/v1/telegraf/telemetry: instances only; a class token's
// machines send no telemetry.
http::Handler telegraf_telemetry_handler(const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::agent::telegraf
