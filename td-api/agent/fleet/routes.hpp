#pragma once
// The Fleet protocol's routes on the agent listener, in their fixed order.

#include <span>

#include "td-api/agent/routes.hpp"

namespace td::api::agent::fleet {

std::span<const AgentRoute> fleet_routes();

}  // namespace td::api::agent::fleet
