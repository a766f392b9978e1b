#pragma once
// The Logstash's routes on the agent listener, in their fixed order.

#include <span>

#include "td-api/agent/routes.hpp"

namespace td::api::agent::logstash {

std::span<const AgentRoute> logstash_routes();

}  // namespace td::api::agent::logstash
