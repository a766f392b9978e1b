#pragma once
// The Alloy's routes on the agent listener, in their fixed order.

#include <span>

#include "td-api/agent/routes.hpp"

namespace td::api::agent::alloy {

std::span<const AgentRoute> alloy_routes();

}  // namespace td::api::agent::alloy
