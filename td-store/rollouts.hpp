#pragma once
// Rollouts with their stages and agent assignments, the per-kind release
// pointers and the pins: the rows from which each agent's revision is
// resolved (agent pins, then selector pins, then the active rollout that
// assigned it, then its kind's release).
//
// The store moves no state on its own; the rows guarantee at most one
// active rollout per tenant and agent kind, a finish time exactly in the
// finished states, first start and finish times of a stage, and one
// assignment per agent and rollout.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/types/agent_kind.hpp"
#include "td-core/types/agent_status.hpp"
#include "td-core/types/rollout.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// --- rollouts -------------------------------------------------------------------------

struct RolloutRecord {
  Uuid id;
  std::int64_t number = 0;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::int64_t from_revision_id = 0;
  std::int64_t to_revision_id = 0;
  std::optional<std::string> policy_name;
  boost::json::value guardrails;
  core::RolloutState state = core::RolloutState::running;
  std::optional<Uuid> created_by;
  Timestamp created_at{};
  std::optional<Timestamp> finished_at;
  std::optional<std::string> halt_reason;
};

template <>
struct RowShape<RolloutRecord> {
  using T = RolloutRecord;
  static constexpr std::string_view table = "rollout";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("number", &T::number), col("agent_kind", &T::agent_kind).text(),
      col("from_revision_id", &T::from_revision_id), col("to_revision_id", &T::to_revision_id),
      col("policy_name", &T::policy_name), col("guardrails", &T::guardrails),
      col("state", &T::state).text(), col("created_by", &T::created_by),
      col("created_at", &T::created_at), col("finished_at", &T::finished_at),
      col("halt_reason", &T::halt_reason));
};

struct RolloutStage {
  std::int32_t idx = 0;
  std::string name;
  boost::json::value selector;
  double bake_time_secs = 0;
  core::StageState state = core::StageState::pending;
  std::optional<std::int32_t> agents_total;
  std::optional<boost::json::value> guardrails;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  boost::json::value gate;
  std::optional<std::string> waiting;
  std::optional<Uuid> approved_by;
  std::optional<Timestamp> approved_at;
  std::optional<Uuid> started_by;
  std::optional<std::string> start_reason;
};

template <>
struct RowShape<RolloutStage> {
  using T = RolloutStage;
  static constexpr auto columns = row_columns<T>(
      col("idx", &T::idx), col("name", &T::name), col("selector", &T::selector),
      col("bake_time_secs", &T::bake_time_secs).computed("extract(epoch FROM bake_time)::float8"),
      col("state", &T::state).text(), col("agents_total", &T::agents_total),
      col("guardrails", &T::guardrails), col("started_at", &T::started_at),
      col("finished_at", &T::finished_at), col("gate", &T::gate), col("waiting", &T::waiting),
      col("approved_by", &T::approved_by), col("approved_at", &T::approved_at),
      col("started_by", &T::started_by), col("start_reason", &T::start_reason));
};

struct StageCreate {
  std::string name;
  boost::json::value selector;
  std::int64_t bake_time_secs = 0;
  boost::json::value gate;
};

struct RolloutCreate {
  Uuid id;
  std::int64_t number = 0;  // from the rollout counter
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::int64_t from_revision_id = 0;
  std::int64_t to_revision_id = 0;
  std::optional<std::string> policy_name;
  boost::json::value guardrails;
  std::optional<Uuid> created_by;
  std::vector<StageCreate> stages;
};

struct RolloutAssignmentRecord {
  Uuid agent_instance_id;
  std::int32_t stage_idx = 0;
  Timestamp assigned_at{};
  std::optional<core::Health> baseline_health;
};

template <>
struct RowShape<RolloutAssignmentRecord> {
  using T = RolloutAssignmentRecord;
  static constexpr auto columns = row_columns<T>(
      col("agent_instance_id", &T::agent_instance_id), col("stage_idx", &T::stage_idx),
      col("assigned_at", &T::assigned_at), col("baseline_health", &T::baseline_health).text());
};

struct RolloutAssignment {
  Uuid agent_instance_id;
  std::int32_t stage_idx = 0;
  std::optional<core::Health> baseline_health;
};

template <>
struct RowShape<RolloutAssignment> {
  using T = RolloutAssignment;
  static constexpr auto columns = row_columns<T>(
      col("agent_instance_id", &T::agent_instance_id), col("stage_idx", &T::stage_idx),
      col("baseline_health", &T::baseline_health).text());
};

struct RolloutFilter {
  std::vector<core::RolloutState> states;    // empty: any
  std::vector<core::AgentKind> agent_kinds;  // empty: any
  // Rollouts that bring agents to this revision (from < revision <= to).
  std::optional<std::int64_t> revision;
  std::optional<std::int64_t> before_number;  // keyset cursor
  std::int64_t limit = 50;
};

// Inserts the rollout (running) and its stages, numbered from 0.
StoreResult<RolloutRecord> insert_rollout(Tx& tx, const Uuid& tenant_id, const RolloutCreate& r);
StoreResult<std::optional<RolloutRecord>> select_rollout_by_id(Tx& tx, const Uuid& tenant_id,
                                                               const Uuid& rollout_id);
// The same, locked until the transaction ends.
StoreResult<std::optional<RolloutRecord>> lock_rollout(Tx& tx, const Uuid& tenant_id,
                                                       const Uuid& rollout_id);
StoreResult<std::optional<RolloutRecord>> select_rollout_by_number(Tx& tx, const Uuid& tenant_id,
                                                                   std::int64_t number);
// The active (running, paused, halted) rollouts.
StoreResult<std::vector<RolloutRecord>> fetch_rollout_rows(Tx& tx, const Uuid& tenant_id);
StoreResult<std::optional<RolloutRecord>> lock_active_rollout_of_kind(Tx& tx, const Uuid& tenant_id,
                                                                      core::AgentKind agent_kind);
// Newest number first.
StoreResult<std::vector<RolloutRecord>> list_rollouts(Tx& tx, const Uuid& tenant_id,
                                                      const RolloutFilter& filter);
// The active rollouts plus the newest rollout of each agent kind, by number.
StoreResult<std::vector<RolloutRecord>> list_rollouts_for_summary(Tx& tx, const Uuid& tenant_id);
// Sets state and halt reason (a missing one clears it); the finish time is
// now in completed and aborted, else cleared. Returns the rows changed.
StoreResult<std::int64_t> update_rollout_state(Tx& tx, const Uuid& tenant_id,
                                               const Uuid& rollout_id, std::string_view state,
                                               std::optional<std::string_view> halt_reason);

// --- stages -----------------------------------------------------------------------------

StoreResult<std::vector<RolloutStage>> list_rollout_stages(Tx& tx, const Uuid& tenant_id,
                                                           const Uuid& rollout_id);
// Missing totals or guardrails keep the stored ones; the first start and
// first finish are kept.
StoreResult<std::int64_t> update_rollout_stage_state(
    Tx& tx, const Uuid& tenant_id, const Uuid& rollout_id, std::int32_t idx, core::StageState state,
    std::optional<std::int32_t> agents_total, const std::optional<boost::json::value>& guardrails);
StoreResult<std::int64_t> set_rollout_stage_waiting(Tx& tx, const Uuid& tenant_id,
                                                    const Uuid& rollout_id, std::int32_t idx,
                                                    std::optional<std::string_view> waiting);
StoreResult<std::int64_t> approve_rollout_stage(Tx& tx, const Uuid& tenant_id,
                                                const Uuid& rollout_id, std::int32_t idx,
                                                const Uuid& user_id);
StoreResult<std::int64_t> record_rollout_stage_start(Tx& tx, const Uuid& tenant_id,
                                                     const Uuid& rollout_id, std::int32_t idx,
                                                     const Uuid& user_id,
                                                     std::optional<std::string_view> reason);
// Shortens the bake time to what has elapsed since the stage started (zero
// for a stage that never started).
StoreResult<std::int64_t> end_rollout_stage_bake(Tx& tx, const Uuid& tenant_id,
                                                 const Uuid& rollout_id, std::int32_t idx);
// Per stage: assigned agents that want the revision and run what they want.
StoreResult<std::vector<std::pair<std::int32_t, std::int64_t>>> count_rollout_stage_progress(
    Tx& tx, const Uuid& tenant_id, const Uuid& rollout_id, std::int64_t revision_id);

// --- assignments ----------------------------------------------------------------------

// One row per agent (parallel lists); an agent already assigned keeps its
// first stage and baseline. Returns the rows inserted.
StoreResult<std::int64_t> insert_rollout_assignments(
    Tx& tx, const Uuid& tenant_id, const Uuid& rollout_id, std::int32_t stage_idx,
    const std::vector<Uuid>& agent_ids, const std::vector<std::optional<std::string>>& baselines);
StoreResult<std::vector<RolloutAssignmentRecord>> select_rollout_assignments_with_times(
    Tx& tx, const Uuid& tenant_id, const Uuid& rollout_id);
StoreResult<std::vector<RolloutAssignment>> select_rollout_assignment(
    Tx& tx, const Uuid& tenant_id, const Uuid& rollout_id, std::optional<std::int32_t> stage_idx);
// (agent, to revision) of every assignment of an active rollout.
StoreResult<std::vector<std::pair<Uuid, std::int64_t>>> list_active_assignment_revisions(
    Tx& tx, const Uuid& tenant_id);

// --- releases and pins ------------------------------------------------------------------

struct ReleaseRecord {
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::int64_t revision_id = 0;
  std::optional<Uuid> rollout_id;
  Timestamp set_at{};
  std::optional<Uuid> set_by;
};

template <>
struct RowShape<ReleaseRecord> {
  using T = ReleaseRecord;
  static constexpr auto columns = row_columns<T>(
      col("agent_kind", &T::agent_kind).text(), col("revision_id", &T::revision_id),
      col("rollout_id", &T::rollout_id), col("set_at", &T::set_at), col("set_by", &T::set_by));
};

struct PinRecord {
  Uuid id;
  std::optional<boost::json::value> selector;
  std::optional<std::vector<core::AgentKind>> agent_kinds;
  std::optional<Uuid> agent_instance_id;
  std::int64_t revision_id = 0;
  std::string reason;
  std::optional<Uuid> created_by;
  Timestamp created_at{};
  Timestamp starts_at{};
  std::optional<Timestamp> expires_at;
};

template <>
struct RowShape<PinRecord> {
  using T = PinRecord;
  static constexpr std::string_view table = "pin";
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("selector", &T::selector),
                     col("agent_kinds", &T::agent_kinds).cast_to("text[]"),
                     col("agent_instance_id", &T::agent_instance_id),
                     col("revision_id", &T::revision_id), col("reason", &T::reason),
                     col("created_by", &T::created_by), col("created_at", &T::created_at),
                     col("starts_at", &T::starts_at), col("expires_at", &T::expires_at));
};

// Either an agent pin (agent only) or a selector pin (selector and kinds).
struct PinCreate {
  Uuid id;
  std::optional<boost::json::value> selector;
  std::optional<std::vector<std::string>> agent_kinds;
  std::optional<Uuid> agent_instance_id;
  std::int64_t revision_id = 0;
  std::string reason;
  std::optional<Uuid> created_by;
  std::optional<Timestamp> starts_at;  // none: now
  std::optional<Timestamp> expires_at;
};

// In the agent kinds' own order (telegraf, elastic-agent, taldrin-agent,
// vector, logstash, alloy), as every listing of kinds shows them.
StoreResult<std::vector<ReleaseRecord>> list_releases(Tx& tx, const Uuid& tenant_id);
StoreResult<std::optional<std::int64_t>> select_release_by_agent_kind(Tx& tx, const Uuid& tenant_id,
                                                                      core::AgentKind agent_kind);
// Moves the kind's existing release; 0 rows for a kind without one.
StoreResult<std::int64_t> set_release(Tx& tx, const Uuid& tenant_id, core::AgentKind agent_kind,
                                      std::int64_t revision_id, std::optional<Uuid> rollout_id,
                                      std::optional<Uuid> user_id);

StoreResult<PinRecord> insert_pin(Tx& tx, const Uuid& tenant_id, const PinCreate& pin);
StoreResult<std::optional<PinRecord>> select_pin(Tx& tx, const Uuid& tenant_id, const Uuid& pin_id);
StoreResult<std::int64_t> delete_pin_by_id(Tx& tx, const Uuid& tenant_id, const Uuid& pin_id);
// Every pin, expired and future ones included, newest first.
StoreResult<std::vector<PinRecord>> list_pins(Tx& tx, const Uuid& tenant_id);
// The pins in force now (start inclusive, expiry exclusive) in resolution
// order: agent pins before selector pins, each newest first.
StoreResult<std::vector<PinRecord>> list_active_pins(Tx& tx, const Uuid& tenant_id);

}  // namespace td::store
