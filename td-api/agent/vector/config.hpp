#pragma once
// GET /agent/v1/vector/config: a Vector agent's configuration, filled with
// its own token, with the tap branch of its running tap session appended
// while the session still wants events.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::vector {

// The tap branch for the session's options and points, or nothing when
// the artifact cannot carry one.
std::optional<std::string> build_vector_tap_for_session(std::string_view artifact,
                                                        const std::string& session_id,
                                                        const boost::json::value& session_body);

http::Handler vector_config_handler(const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::agent::vector
