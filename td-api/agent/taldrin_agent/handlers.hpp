#pragma once
// The endpoints a host agent (a runner) calls, each a handler factory for
// the agent route list. Failures are problem documents.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::taldrin_agent {

// POST /agent/v1/taldrin-agent/enroll
http::Handler taldrin_agent_enroll_handler(const std::shared_ptr<state::AppState>& state);
// POST /agent/v1/taldrin-agent/checkin
http::Handler taldrin_agent_checkin_handler(const std::shared_ptr<state::AppState>& state);
// GET /agent/v1/taldrin-agent/config
http::Handler taldrin_agent_config_handler(const std::shared_ptr<state::AppState>& state);
// POST /agent/v1/taldrin-agent/cases/poll
http::Handler taldrin_agent_case_poll_handler(const std::shared_ptr<state::AppState>& state);
// POST /agent/v1/taldrin-agent/explore/poll
http::Handler taldrin_agent_explore_poll_handler(const std::shared_ptr<state::AppState>& state);
// POST /agent/v1/taldrin-agent/explore/answers
http::Handler taldrin_agent_explore_answer_handler(const std::shared_ptr<state::AppState>& state);
// POST /agent/v1/taldrin-agent/results
http::Handler taldrin_agent_results_handler(const std::shared_ptr<state::AppState>& state);
// POST /agent/v1/taldrin-agent/live/{view}
http::Handler taldrin_agent_live_post_handler(const std::shared_ptr<state::AppState>& state);
// POST /agent/v1/taldrin-agent/unpair
http::Handler taldrin_agent_unpair_handler(const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::agent::taldrin_agent
