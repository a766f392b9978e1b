/*
 * Carries out one hand action inside the caller's transaction, after checking that the rollout's
 * state allows it. Pause, resume and abort then write the rollout's own state and return. Advance,
 * approve and start-stage instead load the stages, pick the first one in the state they need and
 * write to that stage. Each refusal is returned before any write, and a store error is passed on
 * as the other arm of the error variant. On success the caller gets the audit and event names,
 * with the stage's name where one was acted on.
 */
#include "td-render/rollouts/actions.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "td-core/types/rollout.hpp"
#include "td-core/unicode.hpp"
#include "td-render/rollouts/stage_plan.hpp"

namespace td::render {

namespace {

using core::RolloutState;
using Failure = RolloutActionFailure;
using ActionResult = td::Result<AppliedRolloutAction, RolloutActionError>;

// Refusals and store errors share one variant, so a caller can tell a request that was turned down
// from a database call that failed.
ActionResult fail_with(Failure::Kind kind, std::string message) {
  return std::unexpected(RolloutActionError(Failure{kind, std::move(message)}));
}

ActionResult store_failed(store::StoreError error) {
  return std::unexpected(RolloutActionError(std::move(error)));
}

// Pause, advance, approve and start-stage all fall to the default and need a running rollout, so a
// paused one must be resumed before a stage can be approved. An action added to the enum lands
// there too unless it gets its own case.
bool allows(RolloutAction action, RolloutState state) {
  switch (action) {
    case RolloutAction::resume:
      return state == RolloutState::paused || state == RolloutState::halted;
    case RolloutAction::abort:
      return state == RolloutState::running || state == RolloutState::paused ||
             state == RolloutState::halted;
    default: return state == RolloutState::running;
  }
}

// Returns a pointer into the given vector, or null when no stage matches; it holds only while that
// vector lives unchanged. "First" means first in the order the store listed the stages.
const store::RolloutStage* first_in(const std::vector<store::RolloutStage>& stages,
                                    core::StageState state) {
  auto it = std::find_if(stages.begin(), stages.end(),
                         [&](const store::RolloutStage& s) { return s.state == state; });
  return it == stages.end() ? nullptr : &*it;
}

}  // namespace

// The verb must read well before "RO-n", hence "approve a stage of": "cannot approve a stage of
// RO-7: it is paused". The views point at string literals and so stay valid for the whole program.
RolloutActionNames rollout_action_names(RolloutAction action) {
  switch (action) {
    case RolloutAction::pause: return {"pause", "rollout.pause", "rollout.paused", false};
    case RolloutAction::resume: return {"resume", "rollout.resume", "rollout.resumed", false};
    case RolloutAction::advance: return {"advance", "rollout.advance", "rollout.advanced", true};
    case RolloutAction::abort: return {"abort", "rollout.abort", "rollout.aborted", false};
    case RolloutAction::approve:
      return {"approve a stage of", "rollout.stage_approve", "rollout.stage_approved", true};
    case RolloutAction::start_stage:
      return {"start a stage of", "rollout.stage_start", "rollout.stage_started", true};
  }
  return {};
}

ActionResult apply_rollout_action(store::Tx& tx, const core::Uuid& tenant,
                                  const store::RolloutRecord& rollout, RolloutAction action,
                                  const std::optional<std::string>& reason,
                                  const core::Uuid& principal, bool is_service_account) {
  const auto names = rollout_action_names(action);
  // The state is taken from the record passed in and not read again, so that record must have been
  // read under the row lock.
  if (!allows(action, rollout.state))
    return fail_with(Failure::state_conflict,
                     fmt::format("cannot {} RO-{}: it is {}", names.verb, rollout.number,
                                 core::enum_text(rollout.state)));
  AppliedRolloutAction applied{std::string(names.audit), std::string(names.event_kind), {}};

  if (action == RolloutAction::pause || action == RolloutAction::resume ||
      action == RolloutAction::abort) {
    const char* state = action == RolloutAction::pause    ? "paused"
                        : action == RolloutAction::resume ? "running"
                                                          : "aborted";
    // Abort keeps why the rollout halted; pause and resume clear it.
    std::optional<std::string_view> halt_reason;
    // The view borrows the text from the rollout record, which outlives the store call below.
    if (action == RolloutAction::abort && rollout.halt_reason) halt_reason = *rollout.halt_reason;
    if (auto s = store::update_rollout_state(tx, tenant, rollout.id, state, halt_reason); !s)
      return store_failed(std::move(s.error()));
    return applied;
  }

  auto stages = store::list_rollout_stages(tx, tenant, rollout.id);
  if (!stages) return store_failed(std::move(stages.error()));

  if (action == RolloutAction::advance) {
    // Advance works on the stage that is running, not on the next one: it ends that stage's bake
    // and starts nothing itself.
    const auto* stage = first_in(*stages, core::StageState::running);
    if (stage == nullptr)
      return fail_with(Failure::state_conflict,
                       fmt::format("RO-{} has no stage in its bake time", rollout.number));
    if (auto s = store::end_rollout_stage_bake(tx, tenant, rollout.id, stage->idx); !s)
      return store_failed(std::move(s.error()));
    applied.stage = stage->name;
    return applied;
  }

  // Approve and start-stage both act on the first pending stage, so neither can skip ahead to a
  // later one.
  const auto* stage = first_in(*stages, core::StageState::pending);
  if (stage == nullptr)
    return fail_with(Failure::state_conflict,
                     fmt::format("RO-{} has no stage to start", rollout.number));
  const bool needs_approval = gate_wants_approval(stage->gate);
  const bool approved = stage->approved_at.has_value();
  applied.stage = stage->name;

  if (action == RolloutAction::approve) {
    // A repeated approval is refused like an unneeded one, so a second call never reaches the
    // store to write another principal.
    if (!needs_approval || approved)
      return fail_with(Failure::state_conflict, fmt::format("stage {} of RO-{} needs no approval",
                                                            stage->name, rollout.number));
    // Checked after the conflict above, so a service account asking about a stage that needs no
    // approval is told of the conflict instead.
    if (is_service_account)
      return fail_with(Failure::refused, "service accounts do not approve stages");
    if (auto s = store::approve_rollout_stage(tx, tenant, rollout.id, stage->idx, principal); !s)
      return store_failed(std::move(s.error()));
    return applied;
  }

  // A missing, empty or all-blank reason counts as none. What gets recorded is the trimmed text,
  // so "  hotfix " is passed on as "hotfix".
  const auto trimmed = reason ? core::trim_white_space(*reason) : std::string_view{};
  if (trimmed.empty())
    return fail_with(Failure::missing_reason,
                     "starting a stage outside its windows needs a reason");
  // Starting by hand passes over the stage's windows but not its approval. When both reason and
  // approval are lacking, the missing reason is reported first.
  if (needs_approval && !approved)
    return fail_with(
        Failure::state_conflict,
        fmt::format("stage {} of RO-{} waits for its approval first", stage->name, rollout.number));
  if (auto s =
          store::record_rollout_stage_start(tx, tenant, rollout.id, stage->idx, principal, trimmed);
      !s)
    return store_failed(std::move(s.error()));
  return applied;
}

}  // namespace td::render
