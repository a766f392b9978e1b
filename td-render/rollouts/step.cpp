/*
 * Moves rollouts forward by reading their rows, deciding on one change and writing it back, so
 * whatever has to survive between runs lives in the database. run_rollout_step lists the rollouts,
 * then locks each running one and hands it to advance_rollout, which looks for the first stage
 * still pending or running. A pending stage goes through gate_and_start to start_stage, a running
 * one through judge_stage to evaluate_stage, and with neither left complete_rollout ends the
 * rollout. Errors travel up as unexpected values and the dropped transaction undoes that rollout's
 * writes.
 */
#include "td-render/rollouts/step.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/log.hpp"
#include "td-core/selector.hpp"
#include "td-core/time.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/revisions.hpp"
#include "td-render/rollouts/stage_plan.hpp"
#include "td-store/agents.hpp"
#include "td-store/audit.hpp"
#include "td-store/inventory.hpp"

namespace td::render {

namespace {

const log::Logger& rollout_log() {
  static const log::Logger logger("td_rollouts");
  return logger;
}

// T appears only in the return type, so callers have to name it. The store error is moved in
// whole, which keeps its kind for whoever maps it.
template <class T>
RolloutStepResult<T> store_failed(store::StoreError error) {
  return std::unexpected(RolloutStepError(std::move(error)));
}

template <class T>
RolloutStepResult<T> failed(std::string message) {
  return std::unexpected(RolloutStepError(Error{"", std::move(message)}));
}

// The check matters because calling an empty std::function throws.
void count(const RolloutStepOptions& options, core::AgentKind kind, std::string_view outcome) {
  if (options.count) options.count(kind, outcome);
}

// The event is appended through the caller's transaction, so the audit trail and the change it
// describes commit together or not at all.
RolloutStepResult<void> audit(store::Tx& tx, const core::Uuid& tenant,
                              const store::RolloutRecord& rollout, std::string action,
                              boost::json::object details) {
  auto event = rollout_audit_event(std::move(action), rollout, std::move(details));
  if (auto appended = store::append_audit_event(tx, tenant, event); !appended)
    return store_failed<void>(std::move(appended.error()));
  return {};
}

// PostgreSQL fixes now() at the start of a transaction, so repeated calls within one step give the
// same instant, and the clock of the machine running this code plays no part in gates or bake
// times.
RolloutStepResult<core::Timestamp> database_now(store::Tx& tx) {
  auto now = tx.query_value<core::Timestamp>("SELECT now()");
  if (!now) return store_failed<core::Timestamp>(std::move(now.error()));
  return *now;
}

// An empty optional equals neither value, so unknown health counts as not degraded. evaluate_stage
// relies on this for agents without a baseline.
bool degraded_or_failed(std::optional<core::Health> health) {
  return health == core::Health::degraded || health == core::Health::failed;
}

// Completion: the kind's release moves to the target revision.
RolloutStepResult<bool> complete_rollout(store::Tx& tx, const core::Uuid& tenant,
                                         const store::RolloutRecord& rollout,
                                         const RolloutStepOptions& options) {
  // The release is set in the name of the rollout's creator. A result of 0 means the kind had no
  // release row to move; that is logged, and the rollout still completes.
  auto moved = store::set_release(tx, tenant, rollout.agent_kind, rollout.to_revision_id,
                                  rollout.id, rollout.created_by);
  if (!moved) return store_failed<bool>(std::move(moved.error()));
  if (*moved == 0)
    rollout_log().warn("rollout completed without a release row for its kind",
                       {{"rollout", rollout.id.to_string()},
                        {"agent_kind", std::string(core::enum_text(rollout.agent_kind))}});
  if (auto done = store::update_rollout_state(tx, tenant, rollout.id, "completed", std::nullopt);
      !done)
    return store_failed<bool>(std::move(done.error()));
  count(options, rollout.agent_kind, "completed");
  if (auto a =
          audit(tx, tenant, rollout, "rollout.complete", {{"release", rollout.to_revision_id}});
      !a)
    return std::unexpected(std::move(a.error()));
  return true;
}

// Picks the agents of the stage from the plan, records them with their present health and sets the
// stage running. With nobody to take, the stage is skipped instead. Either way the result is true,
// because the stage has left pending.
RolloutStepResult<bool> start_stage(store::Tx& tx, const core::Uuid& tenant,
                                    const store::RolloutRecord& rollout,
                                    const store::RolloutStage& stage,
                                    const RolloutStepOptions& options) {
  auto selector = core::parse_label_selector_value(stage.selector);
  if (!selector)
    return failed<bool>(fmt::format("selector of stage {} of RO-{}: {}", stage.name, rollout.number,
                                    selector.error().message));
  // These are the assignments of the whole rollout, not just of this stage. An agent taken by an
  // earlier stage is therefore not taken again, even when a later selector such as {} matches it
  // too.
  auto assignments = store::select_rollout_assignments_with_times(tx, tenant, rollout.id);
  if (!assignments) return store_failed<bool>(std::move(assignments.error()));
  const std::unordered_set<core::Uuid> assigned = collect_assigned_agent_ids(*assignments);
  auto lookup = load_release_pins_and_assignments(tx, tenant);
  if (!lookup) return store_failed<bool>(std::move(lookup.error()));
  auto plan = compute_rollout_stage_plan(tx, tenant, rollout.agent_kind, rollout.from_revision_id,
                                         rollout.to_revision_id, options.render);
  if (!plan) return store_failed<bool>(std::move(plan.error()));

  // Parallel lists: the baseline at an index belongs to the agent id at the same index, so both
  // must be pushed together.
  std::vector<core::Uuid> ids;
  std::vector<std::optional<std::string>> baselines;
  for (const auto& impacted : *plan) {
    const auto& agent = impacted.agent;
    if (assigned.contains(agent.id)) continue;
    if (!core::selector_matches_labels(*selector, impacted.labels)) continue;
    if (agent_revision_is_pinned(*lookup, agent.id, agent.kind, impacted.labels)) continue;
    ids.push_back(agent.id);
    // Health at the start of the stage, kept as text. evaluate_stage later compares against it, so
    // that an agent already degraded here is not blamed on the rollout.
    baselines.emplace_back(std::string(core::enum_text(agent.health)));
  }

  // A skipped stage is neither pending nor running, so the next run passes over it to the
  // following stage.
  if (ids.empty()) {
    if (auto s = store::update_rollout_stage_state(tx, tenant, rollout.id, stage.idx,
                                                   core::StageState::skipped, 0, std::nullopt);
        !s)
      return store_failed<bool>(std::move(s.error()));
    count(options, rollout.agent_kind, "stage_skipped");
    return true;
  }
  if (auto inserted =
          store::insert_rollout_assignments(tx, tenant, rollout.id, stage.idx, ids, baselines);
      !inserted)
    return store_failed<bool>(std::move(inserted.error()));
  // The number of agents taken becomes the stage's total; agents pinned later do not lower it,
  // although they leave the observations.
  if (auto s = store::update_rollout_stage_state(
          tx, tenant, rollout.id, stage.idx, core::StageState::running,
          static_cast<std::int32_t>(ids.size()), std::nullopt);
      !s)
    return store_failed<bool>(std::move(s.error()));
  count(options, rollout.agent_kind, "stage_started");
  return true;
}

// Either records why the stage waits, or clears an old reason and starts the stage within the same
// transaction, so a stage is not left running with a stale reason.
RolloutStepResult<bool> gate_and_start(store::Tx& tx, const core::Uuid& tenant,
                                       const store::RolloutRecord& rollout,
                                       const store::RolloutStage& stage,
                                       const RolloutStepOptions& options) {
  auto now = database_now(tx);
  if (!now) return std::unexpected(std::move(now.error()));
  const auto reason = stage_wait_reason(stage, *now);
  if (reason) {
    // An unchanged reason is no move. Without this check each run would write the row and another
    // audit event: a stage waiting for approval over three runs gets one event, from the first.
    if (reason == stage.waiting) return false;
    if (auto s = store::set_rollout_stage_waiting(tx, tenant, rollout.id, stage.idx, *reason); !s)
      return store_failed<bool>(std::move(s.error()));
    if (auto a = audit(tx, tenant, rollout, "rollout.stage_waiting",
                       {{"stage", stage.name}, {"for", *reason}});
        !a)
      return std::unexpected(std::move(a.error()));
    return true;
  }
  if (stage.waiting) {
    if (auto s = store::set_rollout_stage_waiting(tx, tenant, rollout.id, stage.idx, std::nullopt);
        !s)
      return store_failed<bool>(std::move(s.error()));
  }
  return start_stage(tx, tenant, rollout, stage, options);
}

// Turns the verdict into state changes. evaluate_stage has already written the observations by
// then, so not_baked needs no further write and just reports that nothing moved.
RolloutStepResult<bool> judge_stage(store::Tx& tx, const core::Uuid& tenant,
                                    const store::RolloutRecord& rollout,
                                    const store::RolloutStage& stage,
                                    const RolloutStepOptions& options) {
  auto verdict = evaluate_stage(tx, tenant, rollout, stage);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (verdict->kind == StageVerdict::not_baked) return false;
  const auto observations = observations_json(verdict->observations);
  if (verdict->kind == StageVerdict::breached) {
    // The breached state takes the stage out of pending and running. If the rollout is later set
    // running again, it goes on with the next stage and does not judge this one a second time.
    if (auto s = store::update_rollout_stage_state(tx, tenant, rollout.id, stage.idx,
                                                   core::StageState::breached, std::nullopt,
                                                   observations);
        !s)
      return store_failed<bool>(std::move(s.error()));
    // Once halted, the rollout fails the running check in run_rollout_step and stays where it is
    // until something else sets it running.
    if (auto s = store::update_rollout_state(tx, tenant, rollout.id, "halted", verdict->reason); !s)
      return store_failed<bool>(std::move(s.error()));
    count(options, rollout.agent_kind, "halted");
    if (auto a = audit(tx, tenant, rollout, "rollout.halt",
                       {{"stage", stage.name}, {"reason", verdict->reason}});
        !a)
      return std::unexpected(std::move(a.error()));
    return true;
  }
  // Passing ends this run's move. The next stage stays pending until another run, and the rollout
  // stays running even if this stage was the last.
  if (auto s = store::update_rollout_stage_state(
          tx, tenant, rollout.id, stage.idx, core::StageState::passed, std::nullopt, observations);
      !s)
    return store_failed<bool>(std::move(s.error()));
  count(options, rollout.agent_kind, "stage_passed");
  if (auto a = audit(tx, tenant, rollout, "rollout.stage_passed", {{"stage", stage.name}}); !a)
    return std::unexpected(std::move(a.error()));
  return true;
}

}  // namespace

// The variant has two alternatives, so when it holds no store error the std::get for Error cannot
// throw.
std::string rollout_step_error_text(const RolloutStepError& error) {
  if (const auto* store_error = std::get_if<store::StoreError>(&error)) return store_error->message;
  return std::get<Error>(error).message;
}

boost::json::value observations_json(const StageObservations& o) {
  return boost::json::object{{"agents", o.agents},
                             {"inSyncRatio", o.in_sync_ratio},
                             {"healthRegression", o.health_regression},
                             {"notReporting", o.not_reporting},
                             {"intermittentOffline", o.intermittent_offline}};
}

std::optional<std::string> guardrail_breach(const spec::Guardrails& g, const StageObservations& o) {
  // The last breached check names the halt.
  std::optional<std::string> reason;
  // An unset threshold switches its check off. Each later breach overwrites the reason: 0.5 in
  // sync under a minimum of 1 together with 0.5 not reporting over a maximum of 0.1 gives "not
  // reporting 0.500 above 0.1". The measured ratio is printed with three decimals, the threshold
  // as given.
  if (g.min_in_sync_ratio && *g.min_in_sync_ratio > o.in_sync_ratio)
    reason = fmt::format("in-sync ratio {:.3f} below {}", o.in_sync_ratio, *g.min_in_sync_ratio);
  if (g.max_health_regression && o.health_regression > *g.max_health_regression)
    reason = fmt::format("health regression {:.3f} above {}", o.health_regression,
                         *g.max_health_regression);
  if (g.max_not_reporting && o.not_reporting > *g.max_not_reporting)
    reason = fmt::format("not reporting {:.3f} above {}", o.not_reporting, *g.max_not_reporting);
  return reason;
}

// Dividing as double keeps the fraction: 299999 ms is 299.999 s and falls short of 300, while
// 300000 ms reaches it. A bake time of 0 is met at once.
bool stage_has_baked(std::chrono::milliseconds elapsed, double bake_time_secs) {
  return static_cast<double>(elapsed.count()) / 1000.0 >= bake_time_secs;
}

// Loads everything first, then walks the kind's agents once and counts those that belong to the
// stage, and only then writes and judges. The caller may overwrite the written state in the same
// transaction.
RolloutStepResult<StageVerdict> evaluate_stage(store::Tx& tx, const core::Uuid& tenant,
                                               const store::RolloutRecord& rollout,
                                               const store::RolloutStage& stage) {
  auto now = database_now(tx);
  if (!now) return std::unexpected(std::move(now.error()));
  // A stage without a start time counts as just started, so only a bake time of zero or less would
  // count as served.
  const auto elapsed =
      stage.started_at
          ? std::chrono::duration_cast<std::chrono::milliseconds>(*now - *stage.started_at)
          : std::chrono::milliseconds(0);
  const bool baked = stage_has_baked(elapsed, stage.bake_time_secs);

  auto assignments = store::select_rollout_assignments_with_times(tx, tenant, rollout.id);
  if (!assignments) return store_failed<StageVerdict>(std::move(assignments.error()));
  // Serves twice: the keys tell which agents belong to this stage, and the values hold their
  // health when it started, which may be empty.
  std::unordered_map<core::Uuid, std::optional<core::Health>> baseline;
  for (const auto& a : *assignments)
    if (a.stage_idx == stage.idx) baseline.emplace(a.agent_instance_id, a.baseline_health);
  auto lookup = load_release_pins_and_assignments(tx, tenant);
  if (!lookup) return store_failed<StageVerdict>(std::move(lookup.error()));
  auto labels = load_host_map(tx, tenant);
  if (!labels) return store_failed<StageVerdict>(std::move(labels.error()));
  auto hosts = store::list_hosts(tx, tenant);
  if (!hosts) return store_failed<StageVerdict>(std::move(hosts.error()));
  std::unordered_map<core::Uuid, core::HostAvailability> availability;
  for (const auto& host : *hosts) availability.emplace(host.id, host.availability);
  auto agents =
      store::list_agent_instances_of_kind(tx, tenant, core::enum_text(rollout.agent_kind));
  if (!agents) return store_failed<StageVerdict>(std::move(agents.error()));

  // Used for an agent whose host has no entry in the map, so that the pin check still has labels
  // to look at.
  static const core::Labels no_labels;
  StageObservations o;
  double in_sync = 0, regressed = 0, silent = 0;
  for (const auto& agent : *agents) {
    auto taken = baseline.find(agent.id);
    if (taken == baseline.end()) continue;
    auto host_labels = labels->find(agent.host_id);
    // An agent pinned after the stage took it no longer follows the rollout, so it leaves both the
    // counts and the divisor.
    if (agent_revision_is_pinned(*lookup, agent.id, agent.kind,
                                 host_labels != labels->end() ? host_labels->second : no_labels))
      continue;
    auto host = availability.find(agent.host_id);
    // A host marked intermittent is expected to go away at times, so its silent agent is tallied
    // apart and not held against the rollout. While it reports, it counts like any other agent.
    if (host != availability.end() && host->second == core::HostAvailability::intermittent &&
        agent.health == core::Health::not_reporting) {
      ++o.intermittent_offline;
      continue;
    }
    o.agents += 1;
    // Matching artifacts are not enough: an agent that has applied exactly what revision 2 asked
    // for is not in sync with a rollout to revision 3. Both artifacts must also be present, so two
    // empty ones do not count as equal.
    if (agent.desired_revision_id == rollout.to_revision_id && agent.desired_artifact &&
        agent.applied_artifact && *agent.desired_artifact == *agent.applied_artifact)
      in_sync += 1;
    if (agent.health == core::Health::not_reporting) silent += 1;
    // Only a change for the worse counts. Degraded to failed is no regression, healthy to failed
    // is one, and so is failed with no baseline recorded.
    if (degraded_or_failed(agent.health) && !degraded_or_failed(taken->second)) regressed += 1;
  }
  // With no agents left to count, the defaults stand: in-sync ratio 1.0 and the other ratios 0.
  // That avoids dividing by zero and lets a minimum ratio of up to 1 hold.
  if (o.agents > 0) {
    o.in_sync_ratio = in_sync / o.agents;
    o.health_regression = regressed / o.agents;
    o.not_reporting = silent / o.agents;
  }

  auto guardrails = read_guardrails(rollout.guardrails);
  if (!guardrails)
    return failed<StageVerdict>(
        fmt::format("guardrails of RO-{}: {}", rollout.number, guardrails.error().message));
  // Written before the bake check, so progress shows while the stage is still baking. The state
  // stays running here; judge_stage sets the final one.
  if (auto written = store::update_rollout_stage_state(tx, tenant, rollout.id, stage.idx,
                                                       core::StageState::running, std::nullopt,
                                                       observations_json(o));
      !written)
    return store_failed<StageVerdict>(std::move(written.error()));

  StageVerdict verdict;
  verdict.observations = o;
  // Bake time comes before guardrails: a breach seen early decides nothing, because agents need
  // time to take up the new revision. The verdict's default kind is not_baked.
  if (!baked) return verdict;
  if (auto breach = guardrail_breach(*guardrails, o)) {
    verdict.kind = StageVerdict::breached;
    verdict.reason = std::move(*breach);
  } else {
    verdict.kind = StageVerdict::passed;
  }
  return verdict;
}

std::optional<std::string> stage_wait_reason(const store::RolloutStage& stage,
                                             std::chrono::sys_time<std::chrono::nanoseconds> now) {
  if (gate_wants_approval(stage.gate) && !stage.approved_at) return "approval";
  // An operator's start lifts the windows but not the approval, which has been checked above.
  if (stage.started_by) return std::nullopt;
  auto windows = read_gate_windows(stage.gate);
  if (!windows || windows->empty()) return std::nullopt;
  // One open window is enough, however many others are closed.
  for (const auto& window : *windows)
    if (spec::window_contains(window, now)) return std::nullopt;
  return "window";
}

RolloutStepResult<bool> advance_rollout(store::Tx& tx, const core::Uuid& tenant,
                                        const store::RolloutRecord& rollout,
                                        const RolloutStepOptions& options) {
  auto stages = store::list_rollout_stages(tx, tenant, rollout.id);
  if (!stages) return store_failed<bool>(std::move(stages.error()));
  const store::RolloutStage* current = nullptr;
  // Passed, skipped and breached stages are all passed over, so the first one left in list order
  // is the one to work on. A rollout created without stages leaves current null and completes on
  // its first run.
  for (const auto& stage : *stages) {
    if (stage.state == core::StageState::pending || stage.state == core::StageState::running) {
      current = &stage;
      break;
    }
  }
  if (current == nullptr) return complete_rollout(tx, tenant, rollout, options);
  if (current->state == core::StageState::pending)
    return gate_and_start(tx, tenant, rollout, *current, options);
  return judge_stage(tx, tenant, rollout, *current, options);
}

RolloutStepResult<bool> run_rollout_step(const store::StorePool& pool, const core::Uuid& tenant,
                                         const RolloutStepOptions& options) {
  // The listing has a transaction of its own, finished before the first rollout is locked, so no
  // transaction spans several rollouts.
  std::vector<store::RolloutRecord> listed;
  {
    auto tx = store::begin_tenant_tx(pool, tenant);
    if (!tx) return store_failed<bool>(std::move(tx.error()));
    auto rows = store::fetch_rollout_rows(*tx, tenant);
    if (!rows) return store_failed<bool>(std::move(rows.error()));
    if (auto committed = tx->commit(); !committed)
      return store_failed<bool>(std::move(committed.error()));
    listed = std::move(*rows);
  }
  bool changed = false;
  for (const auto& listed_rollout : listed) {
    // A first filter on the listed state saves a transaction and a lock for rollouts that were not
    // running. It may be out of date, hence the second check under the lock.
    if (listed_rollout.state != core::RolloutState::running) continue;
    auto tx = store::begin_tenant_tx(pool, tenant);
    if (!tx) return store_failed<bool>(std::move(tx.error()));
    auto locked = store::lock_rollout(*tx, tenant, listed_rollout.id);
    if (!locked) return store_failed<bool>(std::move(locked.error()));
    // Paused, halted or aborted since the listing: left alone (the
    // transaction rolls back when dropped).
    if (!*locked || (*locked)->state != core::RolloutState::running) continue;
    // Works on the locked row, not on the listed copy, whose fields may have changed since.
    auto moved = advance_rollout(*tx, tenant, **locked, options);
    if (!moved) return std::unexpected(std::move(moved.error()));
    // Commits even when nothing moved, because a baking stage has had its observations written and
    // they would otherwise be lost.
    if (auto committed = tx->commit(); !committed)
      return store_failed<bool>(std::move(committed.error()));
    changed = changed || *moved;
  }
  return changed;
}

}  // namespace td::render
