#pragma once
// The rollout step: per running rollout of a tenant, at most one move per
// run — record or clear why the next stage waits, start it (assigning its
// agents), evaluate the running stage against its bake time and
// guardrails, or complete the rollout and move its kind's release. One
// transaction per rollout, its row locked, its state read again under the
// lock; hand actions take the same lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/uuid.hpp"
#include "td-render/rollouts/plan.hpp"
#include "td-spec/objects/policy.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/rollouts.hpp"

namespace td::render {

// A database failure keeps its kind so that callers can map it; anything
// else (an unreadable selector or guardrails) is a plain message.
using RolloutStepError = std::variant<store::StoreError, Error>;
std::string rollout_step_error_text(const RolloutStepError& error);

template <class T>
using RolloutStepResult = td::Result<T, RolloutStepError>;

struct RolloutStepOptions {
  RenderSetup render;
  // Told each outcome ("stage_started", "stage_skipped", "stage_passed",
  // "halted", "completed") with the rollout's kind; may be empty.
  std::function<void(core::AgentKind, std::string_view)> count;
};

// What a running stage measured; written to its row on every evaluation.
struct StageObservations {
  double agents = 0;
  double in_sync_ratio = 1.0;
  double health_regression = 0;
  double not_reporting = 0;
  std::int64_t intermittent_offline = 0;

  friend bool operator==(const StageObservations&, const StageObservations&) = default;
};
boost::json::value observations_json(const StageObservations& observations);

// The halt reason of the last breached guardrail, in the order in-sync,
// health regression, not reporting; none when all hold. A ratio equal to
// its threshold holds.
std::optional<std::string> guardrail_breach(const spec::Guardrails& guardrails,
                                            const StageObservations& observations);

// Elapsed whole milliseconds against the stage's bake seconds.
bool stage_has_baked(std::chrono::milliseconds elapsed, double bake_time_secs);

struct StageVerdict {
  enum Kind { not_baked, breached, passed };
  Kind kind = not_baked;
  std::string reason;  // breached only
  StageObservations observations;
};

// Counts the stage's agents, writes the observations to its row and gives
// the verdict. Unreadable guardrails fail with "guardrails of RO-{n}: …"
// before anything is written.
RolloutStepResult<StageVerdict> evaluate_stage(store::Tx& tx, const core::Uuid& tenant,
                                               const store::RolloutRecord& rollout,
                                               const store::RolloutStage& stage);

// Why a pending stage may not start at `now`: "approval" when its gate asks
// for one not yet given, else "window" when it has windows, was not
// started by an operator and none is open; none otherwise. Windows that do
// not read count as none.
std::optional<std::string> stage_wait_reason(const store::RolloutStage& stage,
                                             std::chrono::sys_time<std::chrono::nanoseconds> now);

// Advances one running rollout whose row the caller holds locked in `tx`;
// true when something moved. Writes only through `tx`; the caller commits.
RolloutStepResult<bool> advance_rollout(store::Tx& tx, const core::Uuid& tenant,
                                        const store::RolloutRecord& rollout,
                                        const RolloutStepOptions& options);

// Every running rollout of the tenant, each in its own transaction; true
// when any moved. The first failure ends the run (rollouts before it stay
// committed).
RolloutStepResult<bool> run_rollout_step(const store::StorePool& pool, const core::Uuid& tenant,
                                         const RolloutStepOptions& options);

}  // namespace td::render
