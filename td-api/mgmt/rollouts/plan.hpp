#pragma once
// The agents a rollout changes: those of the kind whose rendered
// configuration differs between the rollout's two revisions (rendered at
// only one of them counts as different, at neither as equal). Agents with
// equal render inputs are rendered once per revision.

#include <cstdint>
#include <string_view>
#include <vector>

#include "td-core/selector.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/uuid.hpp"
#include "td-store/agents.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::rollouts {

struct ImpactedAgent {
  store::AgentInstance agent;
  core::Labels labels;  // of its host; empty when the host is unknown
};

// Writes nothing; a failed render only decides the comparison.
store::StoreResult<std::vector<ImpactedAgent>> compute_rollout_stage_plan(
    store::Tx& tx, const core::Uuid& tenant_id, core::AgentKind kind, std::int64_t from_revision,
    std::int64_t to_revision, std::string_view agent_base_url);

}  // namespace td::api::mgmt::rollouts
