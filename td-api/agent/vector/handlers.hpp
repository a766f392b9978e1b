#pragma once
// The endpoints a Vector agent and its installer call, each a handler
// factory for the agent route list. Failures are problem documents.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::vector {

// POST /agent/v1/vector/enroll
http::Handler vector_enroll_handler(const std::shared_ptr<state::AppState>& state);
// POST /agent/v1/vector/heartbeat
http::Handler vector_heartbeat_handler(const std::shared_ptr<state::AppState>& state);
// POST /agent/v1/vector/tap/{session}
http::Handler vector_tap_handler(const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::agent::vector
