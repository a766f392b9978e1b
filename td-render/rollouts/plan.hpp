#pragma once
// The impacted agents of a rollout: the agents of its kind whose rendered
// configuration differs between its two revisions. Rollout creation, the
// hand actions and each stage start compute it afresh; nothing is kept.

#include <cstdint>
#include <string>
#include <vector>

#include "td-core/hash.hpp"
#include "td-core/selector.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/uuid.hpp"
#include "td-render/lib.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-store/agents.hpp"
#include "td-store/pg/db.hpp"

namespace td::render {

// Where plans render from; tests give their own renderers and cache.
struct RenderSetup {
  SpecTreeCache* trees = &process_spec_tree_cache();
  const RendererTable* renderers = &builtin_renderers();
  std::string agent_base_url;
};

struct ImpactedAgent {
  store::AgentInstance agent;
  core::Labels labels;  // of its host; empty without one
};

// One render of one agent at one revision, shared by agents of equal
// render keys for the life of one plan. A failed render is an outcome,
// not an error.
struct RenderOutcome {
  bool rendered = false;
  core::Sha256Digest digest{};
};

// Impacted when exactly one side renders, or both do with different
// digests; in the order the store lists the agents.
store::StoreResult<std::vector<ImpactedAgent>> compute_rollout_stage_plan(
    store::Tx& tx, const core::Uuid& tenant, core::AgentKind kind, std::int64_t from_revision,
    std::int64_t to_revision, const RenderSetup& setup = {});

// The hosts of the plan's agents, ascending by their bytes, each once.
std::vector<core::Uuid> collect_plan_host_ids(const std::vector<ImpactedAgent>& plan);

}  // namespace td::render
