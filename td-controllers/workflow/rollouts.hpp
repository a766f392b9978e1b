#pragma once
// The rollouts a merge starts when asked to: one per agent kind the change
// touches that has no active rollout. Planning runs before the merge writes
// anything (so a refusal leaves no revision behind): it checks that the
// caller may start rollouts and may operate every host whose agents'
// configuration changes between the kind's released revision and the
// merged tree, and fixes each rollout's origin, policy and stages. Creation
// runs after the revision is written, in the same transaction.

#include <cstdint>
#include <vector>

#include "td-controllers/workflow/context.hpp"
#include "td-controllers/workflow/steps.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-render/rollouts/stage_plan.hpp"
#include "td-store/rollouts.hpp"

namespace td::controllers::workflow {

struct MergeRolloutPlan {
  core::AgentKind kind = core::AgentKind::telegraf;
  std::int64_t from_revision = 0;  // the kind's release when planned
  render::RolloutPolicyChoice policy;
};

// In ascending order of the kinds' names; empty (with no authorization
// asked and nothing rendered) when every affected kind has an active
// rollout.
ChangeSetResult<std::vector<MergeRolloutPlan>> plan_merge_rollouts(
    const ActingPrincipal& principal, const MergeContext& context, store::Tx& tx,
    const Uuid& tenant_id, const spec::SpecTree& base, const ProposedChange& change);

// The rollouts with their stages, numbered from the tenant's rollout
// counter, in plan order; each created by the caller.
ChangeSetResult<std::vector<store::RolloutRecord>> create_merge_rollouts(
    const ActingPrincipal& principal, store::Tx& tx, const Uuid& tenant_id, std::int64_t revision,
    const std::vector<MergeRolloutPlan>& plans);

}  // namespace td::controllers::workflow
