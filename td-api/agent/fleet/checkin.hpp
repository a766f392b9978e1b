#pragma once
// Which pending actions a check-in hands out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "td-core/time.hpp"
#include "td-store/agents_actions.hpp"

namespace td::api::agent::fleet {

// A delivery younger than this holds an unacknowledged action back.
inline constexpr std::chrono::seconds REDELIVERY_AFTER{300};

// In order, the actions that never failed, were not delivered within
// REDELIVERY_AFTER before `now`, and are not a policy change already
// delivered whose sequence the agent reports running (`revision`).
std::vector<store::AgentAction> select_due_actions(const std::vector<store::AgentAction>& pending,
                                                   const std::optional<std::int64_t>& revision,
                                                   core::Timestamp now);

}  // namespace td::api::agent::fleet
