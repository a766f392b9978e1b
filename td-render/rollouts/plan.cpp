/*
 * Finds the agents a change of revision affects by rendering each one twice, against the old tree
 * and the new, and comparing the outcomes. Everything except the tree is loaded once and used for
 * both sides, so a difference can come only from the revision. A load that fails ends the
 * computation with its error, while a render that fails is just an outcome to compare.
 */
#include "td-render/rollouts/plan.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "td-render/memo.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/inputs.hpp"

namespace td::render {

namespace {

// Keeps references to the inputs and the setup, so both must outlive it; here it lives for one
// plan computation.
class RenderCache {
 public:
  RenderCache(const RenderInputs& inputs, const RenderSetup& setup)
      : inputs_(inputs), setup_(setup) {}

  // The revision is part of the key, so both sides share one cache.
  RenderOutcome render(const AgentRenderContext& context, const spec::SpecTree& tree,
                       std::int64_t revision) {
    auto key = render_memo_key(tree, revision, context, inputs_);
    if (auto hit = outcomes_.find(key); hit != outcomes_.end()) return hit->second;
    auto rendered =
        render_for_agent_kind(tree, context, inputs_, setup_.agent_base_url, *setup_.renderers);
    RenderOutcome outcome;
    // A failed render keeps the default outcome and is cached as well, so agents with the same key
    // do not repeat it.
    if (rendered) outcome = {true, rendered->digest};
    outcomes_.emplace(std::move(key), outcome);
    return outcome;
  }

 private:
  const RenderInputs& inputs_;
  const RenderSetup& setup_;
  std::unordered_map<std::string, RenderOutcome> outcomes_;
};

// Two failed renders count as equal, whatever their errors: an agent that fails on both sides is
// not impacted, one that fails on one side is.
bool differs(const RenderOutcome& a, const RenderOutcome& b) {
  if (a.rendered != b.rendered) return true;
  return a.rendered && a.digest != b.digest;
}

}  // namespace

store::StoreResult<std::vector<ImpactedAgent>> compute_rollout_stage_plan(
    store::Tx& tx, const core::Uuid& tenant, core::AgentKind kind, std::int64_t from_revision,
    std::int64_t to_revision, const RenderSetup& setup) {
  auto inputs = load_render_inputs(*setup.trees, tx, tenant);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto hosts = load_host_map(tx, tenant);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  auto maps = load_token_and_connector_maps(tx, tenant);
  if (!maps) return std::unexpected(std::move(maps.error()));
  auto from_tree = get_spec_tree_at_revision(*setup.trees, tx, tenant, from_revision);
  if (!from_tree) return std::unexpected(std::move(from_tree.error()));
  auto to_tree = get_spec_tree_at_revision(*setup.trees, tx, tenant, to_revision);
  if (!to_tree) return std::unexpected(std::move(to_tree.error()));
  auto agents = store::list_agent_instances_of_kind(tx, tenant, core::enum_text(kind));
  if (!agents) return std::unexpected(std::move(agents.error()));

  RenderCache cache(*inputs, setup);
  std::vector<ImpactedAgent> plan;
  for (auto& agent : *agents) {
    core::Labels labels;
    // An agent whose host is not in the map is still rendered, with empty labels.
    if (auto host = hosts->find(agent.host_id); host != hosts->end()) labels = host->second;
    const auto context = build_agent_render_context(agent, labels, *maps);
    const auto before = cache.render(context, **from_tree, from_revision);
    const auto after = cache.render(context, **to_tree, to_revision);
    // The agent and labels are moved out only here, after both renders have used the context built
    // from them.
    if (differs(before, after)) plan.push_back({std::move(agent), std::move(labels)});
  }
  return plan;
}

std::vector<core::Uuid> collect_plan_host_ids(const std::vector<ImpactedAgent>& plan) {
  std::vector<core::Uuid> ids;
  ids.reserve(plan.size());
  for (const auto& impacted : plan) ids.push_back(impacted.agent.host_id);
  // std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a,
  // b, b and then a, b.
  std::sort(ids.begin(), ids.end());  // byte order
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace td::render
