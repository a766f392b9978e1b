#pragma once
// The telemetry endpoints of the agent kinds: each authenticates its
// caller and hands the report to the telemetry intake.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::server {
struct AppState;
}

namespace td::api::agent {

// POST /agent/v1/vector/telemetry
http::Handler vector_telemetry_handler(const std::shared_ptr<server::AppState>& state);
// POST /agent/v1/telegraf/telemetry: instances only; a class token's
// machines send no telemetry.
http::Handler telegraf_telemetry_handler(const std::shared_ptr<server::AppState>& state);

}  // namespace td::api::agent
