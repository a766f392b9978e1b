#pragma once
// Target sets: planning a run that proposes a new list for one set (what
// changes, key by key, and how many agents would get another
// configuration), and writing a list as the set's next version.
//
// The plan only reads. Agents whose configuration takes nothing from the
// set are not rendered; agents with equal render keys are rendered once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/uuid.hpp"
#include "td-render/lib.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/targets.hpp"

namespace td::render {

// Whether an agent of the kind on a host with these labels takes targets
// from the set: a layer of the kind selecting the host names the set in an
// instance's `targets` setting or in a template use's `targets` clause.
bool uses_target_set(const spec::SpecTree& tree, core::AgentKind kind, const core::Labels& labels,
                     std::string_view set);

struct LatestTargetSetContent {
  std::int32_t version = 0;
  std::vector<store::Endpoint> endpoints;
};
store::StoreResult<std::optional<LatestTargetSetContent>> load_latest_target_set_content(
    store::Tx& tx, const core::Uuid& tenant, std::string_view set);

struct TargetSetRun {
  std::string set;
  std::vector<store::Endpoint> records;  // the proposed list
  std::vector<std::string> dropped;      // records the caller's reader refused
  spec::TargetLimits limits;             // of the Targets object
  // The connection's run guards: the names of those the plan's counts of
  // changed and of all agents trip, in their order. None when not given.
  std::function<std::vector<std::string>(std::uint64_t agents_changed,
                                         std::uint64_t agents_total)>
      connection_guards;
};

struct TargetSetPlan {
  std::uint64_t records = 0;  // proposed and dropped
  std::uint64_t agents_changed = 0;
  std::uint64_t agents_total = 0;
  std::uint64_t problem_count = 0;
  std::uint64_t count = 0;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t changed = 0;
  std::vector<std::pair<std::string, std::string>> changes;  // first 50: key, change
  std::vector<std::string> dropped;                          // first 50
  std::uint64_t dropped_count = 0;
  std::vector<std::string> exceeded;  // "agents_changed", "targets_removed"
};

struct PlanRendering {
  std::string agent_base_url;
  const RendererTable* renderers = &builtin_renderers();
};

store::StoreResult<TargetSetPlan> plan_target_set_run(SpecTreeCache& cache, store::Tx& tx,
                                                      const core::Uuid& tenant,
                                                      const TargetSetRun& run,
                                                      const PlanRendering& rendering);

// Nothing when the list fits the set's `max`, else "<n> targets exceed the
// set's max of <max>".
std::optional<std::string> check_target_set_max(const spec::Targets& targets, std::size_t count);

// The `Targets` object of that name at the head revision.
store::StoreResult<std::optional<spec::Targets>> find_head_targets_object(SpecTreeCache& cache,
                                                                          store::Tx& tx,
                                                                          const core::Uuid& tenant,
                                                                          std::string_view name);

// Writes the list as the set's next version unless it equals the newest
// one; a written version asks the controllers to reconcile at commit.
store::StoreResult<std::optional<store::TargetSetVersion>> write_target_set_version(
    store::Tx& tx, const core::Uuid& tenant, std::string_view set,
    const std::vector<store::Endpoint>& records, std::optional<core::Uuid> run_id);

}  // namespace td::render
