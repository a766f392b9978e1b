#pragma once
// How many of a tenant's agents a connection run would give another
// configuration: each agent on a changed host is given the labels its host
// would have after the run, resolved to the revision it would then get and
// rendered, and the result compared with what it is meant to run now.
// Reads only; renders are shared by agents of one render class.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "td-core/api/connections.hpp"
#include "td-core/uuid.hpp"
#include "td-render/reconcile/targets.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::connections {

// Per existing host that changes: label key to its change, in key order.
// "owner" carries an owner change as team slugs.
using HostChangeSets = std::unordered_map<core::Uuid, std::map<std::string, LabelChange>>;

struct AffectedAgents {
  std::uint64_t changed = 0;
  std::uint64_t total = 0;  // every agent of the tenant, quarantined ones too
  friend bool operator==(const AffectedAgents&, const AffectedAgents&) = default;
};

// A render that fails is no error: it counts against the agent's desired
// artifact like any other outcome.
store::StoreResult<AffectedAgents> count_affected_agents(store::Tx& tx,
                                                         render::SpecTreeCache& cache,
                                                         const render::PlanRendering& rendering,
                                                         const core::Uuid& tenant,
                                                         const HostChangeSets& changes);

}  // namespace td::api::connections
