#pragma once
// Rollouts with their progress, and the pin list. A rollout view costs four
// statements whatever its number of stages (stages, applied counts per
// stage, change-set numbers, actors); the pin list costs the pins, one
// statement that counts every pin's agents in the database, and the
// actors.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/error.hpp"
#include "td-core/api/actor_ref.hpp"
#include "td-core/api/page.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/rollout.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/rollouts.hpp"

namespace td::api::views {

// One limit of the rollout's policy against the value last observed in a
// stage; value and ok are none without an observation.
struct Guardrail {
  std::string name;  // the policy key
  double threshold = 0;
  std::optional<double> value;
  std::optional<bool> ok;
  friend bool operator==(const Guardrail&, const Guardrail&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<Guardrail>("Guardrail", {}, field("name", &Guardrail::name),
                                   field("threshold", &Guardrail::threshold),
                                   field("value", &Guardrail::value), field("ok", &Guardrail::ok));
  }
};

struct RolloutStageView {
  std::int32_t idx = 0;
  std::string name;
  boost::json::value selector;
  std::string bake_time;  // compact: "1m30s", "0s"
  core::StageState state = core::StageState::pending;
  std::optional<std::int32_t> agents_total;
  std::optional<std::int64_t> agents_applied;  // none: no agent assigned
  std::vector<Guardrail> guardrails;
  std::optional<core::Timestamp> started_at;
  std::optional<core::Timestamp> finished_at;
  bool approval = false;
  boost::json::value windows;
  std::optional<std::string> waiting;
  std::optional<ActorRef> approved_by;
  std::optional<core::Timestamp> approved_at;
  std::optional<ActorRef> started_by;
  std::optional<std::string> start_reason;
  friend bool operator==(const RolloutStageView&, const RolloutStageView&) = default;
  static constexpr auto describe() {
    using core::field;
    using S = RolloutStageView;
    return core::record<S>(
        "RolloutStage", {}, field("idx", &S::idx), field("name", &S::name),
        field("selector", &S::selector), field("bake_time", &S::bake_time),
        field("state", &S::state), field("agents_total", &S::agents_total),
        field("agents_applied", &S::agents_applied), field("guardrails", &S::guardrails),
        field("started_at", &S::started_at), field("finished_at", &S::finished_at),
        field("approval", &S::approval), field("windows", &S::windows),
        field("waiting", &S::waiting), field("approved_by", &S::approved_by),
        field("approved_at", &S::approved_at), field("started_by", &S::started_by),
        field("start_reason", &S::start_reason));
  }
};

struct RolloutView {
  core::Uuid id;
  std::int64_t number = 0;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::vector<std::int64_t> change_sets;  // merged into (from, to]
  std::int64_t from_revision = 0;
  std::int64_t to_revision = 0;
  std::optional<std::string> policy;
  core::RolloutState state = core::RolloutState::running;
  std::optional<std::int32_t> current_stage;
  std::vector<RolloutStageView> stages;
  std::optional<std::string> halt_reason;
  std::optional<ActorRef> created_by;
  core::Timestamp created_at{};
  std::optional<core::Timestamp> finished_at;
  friend bool operator==(const RolloutView&, const RolloutView&) = default;
  static constexpr auto describe() {
    using core::field;
    using R = RolloutView;
    return core::record<R>(
        "Rollout", {}, field("id", &R::id), field("number", &R::number),
        field("agent_kind", &R::agent_kind), field("change_sets", &R::change_sets),
        field("from_revision", &R::from_revision), field("to_revision", &R::to_revision),
        field("policy", &R::policy), field("state", &R::state),
        field("current_stage", &R::current_stage), field("stages", &R::stages),
        field("halt_reason", &R::halt_reason), field("created_by", &R::created_by),
        field("created_at", &R::created_at), field("finished_at", &R::finished_at));
  }
};

// A pin targets one agent (agent_id) or a selector over agent kinds.
struct PinView {
  std::int64_t revision = 0;
  std::string reason;
  core::Timestamp starts_at{};
  std::optional<core::Timestamp> expires_at;
  std::optional<boost::json::value> selector;
  std::optional<std::vector<core::AgentKind>> agent_kinds;
  std::optional<core::Uuid> agent_id;
  core::Uuid id;
  std::int64_t agents = 0;  // agents the pin applies to now
  bool active_now = false;
  std::optional<ActorRef> created_by;
  core::Timestamp created_at{};
  friend bool operator==(const PinView&, const PinView&) = default;
  static constexpr auto describe() {
    using core::field;
    using P = PinView;
    return core::record<P>("Pin", {}, field("revision", &P::revision), field("reason", &P::reason),
                           field("starts_at", &P::starts_at), field("expires_at", &P::expires_at),
                           field("selector", &P::selector).omit_absent(),
                           field("agent_kinds", &P::agent_kinds).omit_absent(),
                           field("agent_id", &P::agent_id).omit_absent(), field("id", &P::id),
                           field("agents", &P::agents), field("active_now", &P::active_now),
                           field("created_by", &P::created_by),
                           field("created_at", &P::created_at));
  }
};

// The guardrails of the rollout's limits (a JSON object; members that are
// not numbers are left out) against one stage's observations (null: none).
std::vector<Guardrail> evaluate_guardrails(const boost::json::value& limits,
                                           const std::optional<boost::json::value>& observed);

// The stage a rollout is at: halted, the last breached stage; completed or
// aborted, none; otherwise the first stage running or pending.
std::optional<std::int32_t> current_stage_of(core::RolloutState state,
                                             const std::vector<store::RolloutStage>& stages);

td::Result<RolloutView, ApiError> load_rollout_progress_view(store::Tx& tx,
                                                             const core::Uuid& tenant_id,
                                                             const store::RolloutRecord& rollout);

// Every pin of the tenant, newest first; `now` decides active_now.
td::Result<core::api::ItemList<PinView>, ApiError> list_pin_views(store::Tx& tx,
                                                                  const core::Uuid& tenant_id,
                                                                  core::Timestamp now);

}  // namespace td::api::views
