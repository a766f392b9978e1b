/*
 * Plans, records and applies new target lists for a set. A change is turned into a
 * render::TargetSetRun and planned against the stored state, and the plan becomes an Effect. The
 * dry run stops there; a run also stores its row as failed, held or applied, writes a version in
 * the last case, and then records the outcome. A held run comes back later through its payload, is
 * planned afresh and written. The steps share the caller's transaction, so after an error the
 * caller must not commit what was done before it.
 */
#include "td-api/connections/targets/run.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "td-api/connections/runs/effect.hpp"
#include "td-api/connections/runs/limits.hpp"
#include "td-api/error_map.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

// Needs change.targets to be set, as the set's own limits are read through it. The change is
// copied, not consumed, since run_target_set still needs its list after planning.
render::TargetSetRun planned_run(const store::ConnectionRecord& connection,
                                 const TargetSetChange& change) {
  const auto guards = read_connection_run_limits(connection.limits);
  render::TargetSetRun run;
  run.set = change.set;
  run.records = change.endpoints;
  run.dropped = change.dropped;
  run.limits = change.targets->limits;
  // The connection's guards go to the planner as a function of two counts, so it needs to know
  // neither Effect nor the form of the limits. They are captured by value, and the function stays
  // valid whatever happens to the connection record.
  run.connection_guards = [guards](std::uint64_t agents_changed, std::uint64_t agents_total) {
    Effect counts;
    counts.agents_changed = agents_changed;
    counts.agents_total = agents_total;
    return tripped_connection_run_guards(guards, counts);
  };
  return run;
}

// Records that were all dropped say nothing about the targets (an outside
// system sending a format the set cannot read): the set keeps its targets
// rather than losing them all. An empty push is another thing, a set of no
// targets.
bool every_record_dropped(const TargetSetChange& change) {
  // No endpoints and three dropped records is true; no endpoints and none dropped is false and
  // goes on as a real change that empties the set; one endpoint and five dropped is false too, and
  // the one is used.
  return change.endpoints.empty() && !change.dropped.empty();
}

// The dry run and the run tell one story: where every record was dropped
// the set keeps its targets, so the effect is planned with those and
// changes nothing; its records are the ones pushed, all dropped.
store::StoreResult<TargetSetPreview> preview(render::SpecTreeCache& cache,
                                             const render::PlanRendering& rendering, store::Tx& tx,
                                             const core::Uuid& tenant,
                                             const store::ConnectionRecord& connection,
                                             const TargetSetChange& change) {
  render::TargetSetRun run = planned_run(connection, change);
  const bool kept = every_record_dropped(change);
  if (kept) {
    auto latest = render::load_latest_target_set_content(tx, tenant, change.set);
    if (!latest) return std::unexpected(std::move(latest.error()));
    // A set that has no version yet keeps the empty list it was planned with.
    if (*latest) run.records = std::move((*latest)->endpoints);
  }
  auto plan = render::plan_target_set_run(cache, tx, tenant, run, rendering);
  if (!plan) return std::unexpected(std::move(plan.error()));
  TargetSetPreview out;
  out.effect = target_set_run_effect(*plan, run.set);
  // The plan was made with the targets kept, so its own count would be theirs: with ten targets
  // held and three records pushed and dropped, the effect has to say 3.
  if (kept) out.effect.records = change.dropped.size();
  out.exceeded = std::move(plan->exceeded);
  return out;
}

json::value endpoints_value(const std::vector<store::Endpoint>& endpoints) {
  // The store's own text form, so that the decision reads back exactly the list held.
  auto value = core::read_json(store::endpoints_to_json_text(endpoints));
  if (!value) return json::array();
  return std::move(*value);
}

}  // namespace

Effect target_set_run_effect(const render::TargetSetPlan& plan, std::string set) {
  Effect effect;
  effect.records = plan.records;
  effect.agents_changed = plan.agents_changed;
  effect.agents_total = plan.agents_total;
  effect.problem_count = plan.problem_count;
  TargetsEffect targets;
  targets.set = std::move(set);
  targets.count = plan.count;
  targets.added = plan.added;
  targets.removed = plan.removed;
  targets.changed = plan.changed;
  targets.changes.reserve(plan.changes.size());
  for (const auto& [key, change] : plan.changes) targets.changes.push_back({key, change});
  targets.dropped = plan.dropped;
  targets.dropped_count = plan.dropped_count;
  // The member is always filled here, which is what lets the callers below write
  // effect.targets->version without a check. The version stays unset until a list has really been
  // written.
  effect.targets = std::move(targets);
  return effect;
}

store::StoreResult<TargetSetPreview> preview_target_set_run(
    render::SpecTreeCache& cache, const render::PlanRendering& rendering, store::Tx& tx,
    const core::Uuid& tenant, const store::ConnectionRecord& connection,
    const TargetSetChange& change) {
  return preview(cache, rendering, tx, tenant, connection, change);
}

store::StoreResult<store::ConnectionRunRecord> run_target_set(
    render::SpecTreeCache& cache, const render::PlanRendering& rendering, store::Tx& tx,
    const core::Uuid& tenant, const store::ConnectionRecord& connection, store::RunTrigger trigger,
    TargetSetChange change, const std::optional<core::Uuid>& created_by,
    const RunAuditBuilder& audit) {
  auto planned = preview(cache, rendering, tx, tenant, connection, change);
  if (!planned) return std::unexpected(std::move(planned.error()));
  // A reference, because the version is added to this effect further down and the summary for the
  // outcome is made from it afterwards.
  Effect& effect = planned->effect;

  store::NewConnectionRun run;
  run.connection_id = connection.id;
  run.trigger = std::string(core::enum_text(trigger));
  run.effect = serialize_connection_run_effect(effect);
  run.exceeded = planned->exceeded;
  run.created_by = created_by;
  run.target_set = change.set;
  const bool all_dropped = every_record_dropped(change);
  // Every record dropped goes before the guards: such a run is failed even if a guard trips, and
  // leaves nothing for an operator to accept.
  const bool held = !all_dropped && !run.exceeded.empty();
  if (all_dropped) {
    run.state = "failed";
    run.error = fmt::format("every record was dropped ({}): the target set keeps its targets",
                            effect.targets->dropped_count);
  } else if (held) {
    run.state = "held";
    run.approver = "operator";
    run.payload = json::object{{"targets", endpoints_value(change.endpoints)}};
  } else {
    run.state = "applied";
  }
  // The row has to be inserted before the version, which records the run's id. The version's
  // number is known only after that, so the effect is stored a second time below.
  auto stored = store::insert_connection_run(tx, tenant, run);
  if (!stored) return stored;

  if (!held && !all_dropped) {
    auto written =
        render::write_target_set_version(tx, tenant, change.set, change.endpoints, stored->id);
    if (!written) return std::unexpected(std::move(written.error()));
    // No version comes back when the list equals the current one; the run is still applied, and
    // its effect then has no version.
    if (*written) effect.targets->version = (*written)->version;
    stored->effect = serialize_connection_run_effect(effect);
    if (auto updated = store::update_connection_run_effect(tx, tenant, stored->id, stored->effect);
        !updated)
      return std::unexpected(std::move(updated.error()));
  }
  if (auto reported = record_connection_run_outcome(tx, tenant, *stored,
                                                    summarize_connection_run_effect(effect), audit);
      !reported)
    return std::unexpected(std::move(reported.error()));
  return stored;
}

ApiResult<Effect> apply_held_target_set_run(render::SpecTreeCache& cache,
                                            const render::PlanRendering& rendering, store::Tx& tx,
                                            const core::Uuid& tenant,
                                            const store::ConnectionRecord& connection,
                                            const store::ConnectionRunRecord& run) {
  if (!run.target_set)
    return std::unexpected(
        make_internal_error("not a target set run", {{"run_id", run.id.to_string()}}));
  const std::string& set = *run.target_set;

  // A missing member reads as null, which is no list.
  const json::value* listed = nullptr;
  if (run.payload)
    if (const auto* payload = run.payload->if_object()) listed = payload->if_contains("targets");
  // A run without payload, a payload that is no object, a missing member and a list of the wrong
  // form all fail in this one reader and give the same internal error.
  auto endpoints = store::read_endpoints_json(listed != nullptr ? core::to_json_text(*listed)
                                                                : std::string("null"));
  if (!endpoints)
    return std::unexpected(make_internal_error(
        "held run without payload",
        {{"run_id", run.id.to_string()}, {"detail", endpoints.error().message}}));

  auto targets = render::find_head_targets_object(cache, tx, tenant, set);
  if (!targets) return std::unexpected(convert_db_error_to_api_error(targets.error()));
  if (!*targets)
    return std::unexpected(
        make_api_error_with_detail(409, "targets.gone", "target set " + set + " no longer exists"));

  // change points into targets, which therefore has to outlive the planning below. No records are
  // dropped at this stage, so an empty held list is taken as it stands and empties the set.
  TargetSetChange change{set, &**targets, std::move(*endpoints), {}};
  auto plan =
      render::plan_target_set_run(cache, tx, tenant, planned_run(connection, change), rendering);
  if (!plan) return std::unexpected(convert_db_error_to_api_error(plan.error()));
  Effect effect = target_set_run_effect(*plan, set);
  // The version carries the id of the held run, not of a new one. This function does not update
  // the run's row itself; the effect goes back to the caller.
  auto written = render::write_target_set_version(tx, tenant, set, change.endpoints, run.id);
  if (!written) return std::unexpected(convert_db_error_to_api_error(written.error()));
  if (*written) effect.targets->version = (*written)->version;
  return effect;
}

}  // namespace td::api::connections
