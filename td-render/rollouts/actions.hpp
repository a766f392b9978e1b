#pragma once
// The checks and writes of the hand actions on a rollout: which rollout
// states allow each action, which stage it acts on, and the row it
// changes. The caller holds the rollout's row locked and commits.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/rollouts.hpp"

namespace td::render {

enum class RolloutAction { pause, resume, advance, abort, approve, start_stage };

struct RolloutActionNames {
  std::string_view verb;        // "cannot {verb} RO-{n}: it is {state}"
  std::string_view audit;       // "rollout.pause"
  std::string_view event_kind;  // "rollout.paused"
  bool runs_step = false;       // the rollout step runs at once after the commit
};
RolloutActionNames rollout_action_names(RolloutAction action);

struct AppliedRolloutAction {
  std::string audit_action;
  std::string event_kind;
  std::optional<std::string> stage;  // the stage acted on (advance, approve, start-stage)
};

struct RolloutActionFailure {
  enum Kind { state_conflict, missing_reason, refused };
  Kind kind = state_conflict;
  std::string message;
};
using RolloutActionError = std::variant<RolloutActionFailure, store::StoreError>;

td::Result<AppliedRolloutAction, RolloutActionError> apply_rollout_action(
    store::Tx& tx, const core::Uuid& tenant, const store::RolloutRecord& rollout,
    RolloutAction action, const std::optional<std::string>& reason, const core::Uuid& principal,
    bool is_service_account);

}  // namespace td::render
