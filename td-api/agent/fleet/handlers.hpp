#pragma once
// The Fleet protocol endpoints, each a handler factory for the agent route
// list. Every failure is answered with the Fleet error body.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::fleet {

http::Handler fleet_status_handler(const std::shared_ptr<state::AppState>& state);
http::Handler fleet_enroll_handler(const std::shared_ptr<state::AppState>& state);
http::Handler fleet_checkin_handler(const std::shared_ptr<state::AppState>& state);
http::Handler fleet_acks_handler(const std::shared_ptr<state::AppState>& state);
http::Handler fleet_unenroll_handler(const std::shared_ptr<state::AppState>& state);
http::Handler fleet_upgrade_key_handler(const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::agent::fleet
