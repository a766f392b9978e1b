#pragma once
// The effect of an inventory run, worked out as a dry run before anything
// is written: which existing hosts get other effective labels or another
// owner, which lose labels the connection set, how many hosts are created,
// which label keys change and which of them access rules select on, how
// many agents would get another configuration, and the plan's problems.
// Also the run's effect in its stored JSON form and the summary of it that
// audit details carry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/connections/inventory/plan.hpp"
#include "td-core/api/connections.hpp"
#include "td-core/uuid.hpp"
#include "td-render/reconcile/targets.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::connections {

// How many changed hosts and problems an effect lists; the counts keep
// the full numbers.
inline constexpr std::size_t kListedHostChanges = 100;
inline constexpr std::size_t kListedProblems = 100;

// The precedence of a label source: agent 0, zone 1, enrollment 2,
// inventory 3, placement 4, manual 5; any other text 0.
int label_source_precedence(std::string_view source);
inline constexpr int kInventoryPrecedence = 3;

// Per-source values of one label key on one host, by precedence.
using SourceValues = std::map<int, std::string>;

// The effective value once `precedence` holds `value` (or nothing): the
// value of the highest precedence left. `values` is not changed.
std::optional<std::string> effective_label_value(const SourceValues& values, int precedence,
                                                 const std::optional<std::string>& value);

// Writes nothing; the first failed query or tree load is the error.
// `managed_keys` are the connection's label keys in key order.
store::StoreResult<Effect> compute_connection_run_effect(store::Tx& tx,
                                                         render::SpecTreeCache& cache,
                                                         const render::PlanRendering& rendering,
                                                         const core::Uuid& tenant,
                                                         const std::vector<std::string>& managed_keys,
                                                         const InventoryPlan& plan);

// The stored form of the `effect` column.
boost::json::value serialize_connection_run_effect(const Effect& effect);

// The counts an audit event of the run carries: a target-set run's set
// figures, or the host, owner, agent, key, problem and member counts.
boost::json::object summarize_connection_run_effect(const Effect& effect);

}  // namespace td::api::connections
