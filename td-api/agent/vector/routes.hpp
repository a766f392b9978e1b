#pragma once
// The Vector's routes on the agent listener, in their fixed order.

#include <span>

#include "td-api/agent/routes.hpp"

namespace td::api::agent::vector {

std::span<const AgentRoute> vector_routes();

}  // namespace td::api::agent::vector
