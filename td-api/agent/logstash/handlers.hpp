#pragma once
// The Logstash agent endpoints, each a handler factory for the agent route
// list, with the operation descriptions and schema collectors of their
// routes.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::logstash {

// POST /agent/v1/logstash/enroll
http::Handler logstash_enroll_handler(const std::shared_ptr<state::AppState>& state);
// POST /agent/v1/logstash/heartbeat
http::Handler logstash_heartbeat_handler(const std::shared_ptr<state::AppState>& state);
// GET /agent/v1/logstash/tap/state
http::Handler logstash_tap_state_handler(const std::shared_ptr<state::AppState>& state);
// POST /agent/v1/logstash/tap/events
http::Handler logstash_tap_events_handler(const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::agent::logstash
