#pragma once
// The Kubernetes connector's routes on the agent listener, in their fixed order.

#include <span>

#include "td-api/agent/routes.hpp"

namespace td::api::agent::connector {

std::span<const AgentRoute> connector_routes();

}  // namespace td::api::agent::connector
