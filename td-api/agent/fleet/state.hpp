#pragma once
// What an Elastic agent reports on each check-in, recorded before the
// check-in waits: version, host labels and facts, completed upgrades,
// components and units, health, the policy revision it applied and a
// failed policy change. One tenant transaction, committed here, so the
// report survives whatever happens during the wait.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/agent/fleet/records.hpp"
#include "td-api/config/ip.hpp"
#include "td-core/duration.hpp"
#include "td-core/types/agent_status.hpp"

namespace td::api::agent::fleet {

// "healthy"/"online" → healthy, "degraded" → degraded, "error"/"failed" →
// failed, in any ASCII letter case; anything else pending.
core::Health agent_health_from_status(std::string_view status);

// The string ids of the policy's `inputs`, in order; none for text that
// is no JSON or has no such array.
std::vector<std::string> policy_input_ids(std::string_view content);

// Every input id is covered by some unit whose id ends with it or holds
// "-" and the id; trivially true without input ids.
bool inputs_covered_by_units(const std::vector<FleetComponent>& components,
                             const std::vector<std::string>& input_ids);

// True unless the policy asks for an upgrade to a version the agent does
// not run.
bool policy_upgrade_version_matches(std::string_view content,
                                    const std::optional<std::string>& agent_version);

// The wait a check-in may spend: the agent's own poll timeout when it
// reads and is not longer than the settings' (240 s by default), less 5
// seconds, never below zero.
core::Duration fleet_poll_duration(const std::optional<std::string>& agent_poll_timeout,
                                   core::Duration settings_poll_timeout);

// Blocks: run on the blocking pool (the coroutine does). Returns the poll
// duration.
td::Result<core::Duration, ApiError> record_fleet_agent_state_now(
    state::AppState& state, const FleetCheckinRequest& request, const AgentAuth& auth,
    const std::optional<IpAddress>& source);

boost::asio::awaitable<td::Result<core::Duration, ApiError>> record_fleet_agent_state(
    std::shared_ptr<state::AppState> state, const FleetCheckinRequest& request,
    const AgentAuth& auth, std::optional<IpAddress> source);

}  // namespace td::api::agent::fleet
