#pragma once
// The host agent's routes on the agent listener, in their fixed order.

#include <span>

#include "td-api/agent/routes.hpp"

namespace td::api::agent::taldrin_agent {

std::span<const AgentRoute> taldrin_agent_routes();

}  // namespace td::api::agent::taldrin_agent
