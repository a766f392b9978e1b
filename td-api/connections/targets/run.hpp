#pragma once
// Connection runs that give a target set a new list of targets: a push
// through the API now, outside sources such as Infoblox next. Each is
// planned as a dry run first (which targets are added, removed or changed,
// how many agents that set reaches would get another configuration), held
// for a decision when it trips a guard of the connection or removes more
// targets than the set allows, else applied: the list becomes the set's
// next version unless it equals the current one. Everything runs on the
// caller's transaction; nothing here commits.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/connections/driver.hpp"
#include "td-api/connections/runs/decide.hpp"
#include "td-render/reconcile/targets.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-store/targets.hpp"

namespace td::api::connections {

// The planned effect as a connection run records it: the set's figures
// under `targets` (no version yet), the records and agents counted.
Effect target_set_run_effect(const render::TargetSetPlan& plan, std::string set);

// What a run would do: its effect and the guards it trips, the
// connection's ("agents_changed", ...) first, then "targets_removed".
struct TargetSetPreview {
  Effect effect;
  std::vector<std::string> exceeded;
};

struct TargetSetChange {
  std::string set;  // the Targets object's name
  const spec::Targets* targets = nullptr;
  std::vector<store::Endpoint> endpoints;  // the proposed list, stored in this order
  std::vector<std::string> dropped;        // the records the caller could not use, with why
};

// Writes nothing. The effect is the one run_target_set records: where
// every record was dropped the set keeps its targets, so the effect counts
// them, adds and removes none and lists the dropped records.
store::StoreResult<TargetSetPreview> preview_target_set_run(
    render::SpecTreeCache& cache, const render::PlanRendering& rendering, store::Tx& tx,
    const core::Uuid& tenant, const store::ConnectionRecord& connection,
    const TargetSetChange& change);

// Stores the run (a held run of the same connection and set becomes
// "replaced"): held with approver "operator" and the list as its payload
// ({"targets": [...]}) when a guard trips, else applied, in which case the
// list is written as the set's next version (a version asks the
// controllers to reconcile at commit) and its number recorded in the
// effect. A list that is empty because every record was dropped writes no
// version: the run is "failed" with the reason, its effect that of keeping
// the set's targets. Then the audit event and the change event of the
// outcome.
store::StoreResult<store::ConnectionRunRecord> run_target_set(
    render::SpecTreeCache& cache, const render::PlanRendering& rendering, store::Tx& tx,
    const core::Uuid& tenant, const store::ConnectionRecord& connection, store::RunTrigger trigger,
    TargetSetChange change, const std::optional<core::Uuid>& created_by,
    const RunAuditBuilder& audit);

// Applies a held target-set run that an approver accepts: its payload's
// list planned again against the present state and written as the set's
// next version, whatever the guards; the effect, with the version written.
// A run without target set or without a readable list is 500 "internal"
// (logged); a set the head spec no longer has is 409 "targets.gone".
ApiResult<Effect> apply_held_target_set_run(render::SpecTreeCache& cache,
                                            const render::PlanRendering& rendering, store::Tx& tx,
                                            const core::Uuid& tenant,
                                            const store::ConnectionRecord& connection,
                                            const store::ConnectionRunRecord& run);

}  // namespace td::api::connections
