#pragma once
// Naming rollouts in requests: by UUID or by "RO-{number}", and the
// comma-separated filters of the rollout list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "td-api/error.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/rollout.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/rollouts.hpp"

namespace td::api::mgmt::rollouts {

// A UUID in any usual text form, else a number after any run of "RO-"
// prefixes (an optional sign, digits only, within 64 bits), else nothing.
using RolloutIdentifier = std::variant<std::monostate, core::Uuid, std::int64_t>;
RolloutIdentifier parse_rollout_identifier(std::string_view text);

// The tenant's rollout of that identifier; `lock` holds its row until the
// transaction ends. 404 "rollout not found" when there is none.
td::Result<store::RolloutRecord, ApiError> find_rollout(store::Tx& tx, const core::Uuid& tenant_id,
                                                        std::string_view identifier, bool lock);

// The pieces between commas, each trimmed of white space, empty ones
// dropped; none for an absent value.
std::vector<std::string> split_filter_values(const std::optional<std::string>& value);

// Exact, case-sensitive texts. A bad agent kind is 400
// "invalid_agent_kind"; a bad state gives the error text.
td::Result<core::AgentKind, ApiError> parse_agent_kind_filter(std::string_view text);
td::Result<core::RolloutState> parse_rollout_state(std::string_view text);

}  // namespace td::api::mgmt::rollouts
