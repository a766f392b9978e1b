#pragma once
// The merge workflow: turns a change set in review into the tenant's next
// spec revision, inside the merge request's transaction (the request
// commits, audits and announces afterwards; a failure leaves nothing
// because it then commits nothing).
//
// Merges of one tenant are serialised by the row lock on the tenant's
// revision counter, taken before anything is read for the merge; a merge
// that waited there finds the counter past its base and fails as stale.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "td-controllers/workflow/context.hpp"
#include "td-controllers/workflow/rollouts.hpp"
#include "td-controllers/workflow/staged_secrets.hpp"
#include "td-controllers/workflow/steps.hpp"
#include "td-store/rollouts.hpp"

namespace td::controllers::workflow {

// Checks the change set's overlay against the current state once more:
// its findings, the proposed tree, the impact and the approval
// requirements recomputed for it.
using ChangeChecker = std::function<ChangeSetResult<ProposedChange>(
    store::Tx& tx, const Uuid& tenant_id, const store::ChangeSetRecord& change_set,
    const render::SharedSpecTree& base)>;

struct MergeRequest {
  Uuid tenant_id;
  const ActingPrincipal* principal = nullptr;
  std::string digest;  // as the caller saw it, lower-case hexadecimal
  bool start_rollout = false;
};

struct MergeOutcome {
  std::int64_t revision = 0;
  std::vector<store::RolloutRecord> rollouts;  // in creation order
  StagedSecretsCommit secrets;
};

ChangeSetResult<MergeOutcome> run_merge_workflow(store::Tx& tx, const MergeContext& context,
                                                 const ChangeChecker& check,
                                                 const store::ChangeSetRecord& change_set,
                                                 const MergeRequest& request);

}  // namespace td::controllers::workflow
