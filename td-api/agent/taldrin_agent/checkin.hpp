#pragma once
// A runner's check-in, apart from the route: the facts it rewrites, and
// the answer built from the row the request's authentication read.

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "td-core/api/agent_wire.hpp"
#include "td-core/api/runner_enroll.hpp"
#include "td-store/agents.hpp"

namespace td::api::agent::taldrin_agent {

// The top-level facts a check-in rewrites on every call (browser, desktop,
// results_dropped, explore, usage, test_api, load, live); the desktop's
// holder without its suite run, which the caller adds.
boost::json::object checkin_fact_members(const CheckinRequest& report);

bool facts_mark_untrusted_desktop(const boost::json::value& facts);

// The desired artifact only for an approved, unquarantined, unpaired
// runner; the drain while there is one.
TaldrinAgentCheckinResponse build_checkin_response(const store::AgentInstance& agent);

}  // namespace td::api::agent::taldrin_agent
