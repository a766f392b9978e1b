#pragma once
// The Telegraf's routes on the agent listener, in their fixed order.

#include <span>

#include "td-api/agent/routes.hpp"

namespace td::api::agent::telegraf {

std::span<const AgentRoute> telegraf_routes();

}  // namespace td::api::agent::telegraf
