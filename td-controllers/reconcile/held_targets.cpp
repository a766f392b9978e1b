/*
 * Plans a held run's stored target list against the set as it stands now, writes it as the next
 * version and reports the difference. The checks and the planning come before the write, so a
 * refused run does not reach it. Committing stays with the caller, whose transaction all
 * statements share.
 */
#include "td-controllers/reconcile/held_targets.hpp"

#include <boost/json.hpp>

#include "td-api/connections/runs/limits.hpp"
#include "td-core/json_write.hpp"

namespace td::controllers {

namespace {

HeldRunError internal(std::string message) {
  return HeldRunError{HeldRunError::Kind::Internal, {}, std::move(message), std::nullopt};
}

// The text is copied first because the error itself is moved into the same record; both `message`
// and `store` carry it.
HeldRunError from_store(store::StoreError error) {
  auto message = error.message;
  return HeldRunError{HeldRunError::Kind::Store, {}, std::move(message), std::move(error)};
}

}  // namespace

// The version stays unset, since a plan exists before anything is written. The caller fills it in
// after the write.
api::views::Effect target_set_run_effect(const render::TargetSetPlan& plan, std::string set) {
  api::views::Effect effect;
  effect.records = plan.records;
  effect.agents_changed = plan.agents_changed;
  effect.agents_total = plan.agents_total;
  effect.problem_count = plan.problem_count;
  api::views::TargetsEffect targets;
  targets.set = std::move(set);
  targets.count = plan.count;
  targets.added = plan.added;
  targets.removed = plan.removed;
  targets.changed = plan.changed;
  targets.changes.reserve(plan.changes.size());
  for (const auto& [key, change] : plan.changes) targets.changes.push_back({key, change});
  targets.dropped = plan.dropped;
  targets.dropped_count = plan.dropped_count;
  effect.targets = std::move(targets);
  return effect;
}

td::Result<api::views::Effect, HeldRunError> apply_held_target_set_run(
    render::SpecTreeCache& cache, store::Tx& tx, const core::Uuid& tenant,
    const store::ConnectionRecord& connection, const store::ConnectionRunRecord& run,
    const render::PlanRendering& rendering) {
  if (!run.target_set) return std::unexpected(internal("not a target set run"));
  const std::string& set = *run.target_set;

  // A missing member reads as null, which is no list.
  const boost::json::value* listed = nullptr;
  // No payload, a payload that is no object and an object without "targets" all leave the pointer
  // null and end in the same refusal below.
  if (run.payload)
    if (const auto* payload = run.payload->if_object()) listed = payload->if_contains("targets");
  auto records = store::read_endpoints_json(
      listed != nullptr ? core::to_json_text(*listed) : std::string("null"));
  if (!records) return std::unexpected(internal("held run without payload"));

  // There are two layers: a failed statement is the outer error, while an empty inner value means
  // the lookup worked and found no such set.
  auto targets = render::find_head_targets_object(cache, tx, tenant, set);
  if (!targets) return std::unexpected(from_store(std::move(targets.error())));
  if (!*targets)
    return std::unexpected(HeldRunError{HeldRunError::Kind::Conflict, "targets.gone",
                                        "target set " + set + " no longer exists", std::nullopt});

  const auto guards = api::connections::read_connection_run_limits(connection.limits);
  render::TargetSetRun planned;
  planned.set = set;
  // The list is moved, so the write below has to take it from `planned`. The limits come from the
  // set's present object, the guards from the connection.
  planned.records = std::move(*records);
  planned.limits = (*targets)->limits;
  planned.agents_changed_percent = guards.agents_changed_percent;
  planned.agents_changed_min = guards.agents_changed_min;
  // Planning has to precede the write: it compares the list with the newest version, and after the
  // write it would find the list equal to itself.
  auto plan = render::plan_target_set_run(cache, tx, tenant, planned, rendering);
  if (!plan) return std::unexpected(from_store(std::move(plan.error())));

  auto effect = target_set_run_effect(*plan, set);
  auto written = render::write_target_set_version(tx, tenant, set, planned.records, run.id);
  if (!written) return std::unexpected(from_store(std::move(written.error())));
  // No value means the list equals the newest version and nothing was written; the effect then
  // names no version.
  if (*written) effect.targets->version = (*written)->version;
  return effect;
}

}  // namespace td::controllers
