/*
 * Compares what each agent of one kind would get from two revisions of the spec and returns the
 * agents for which it differs. Everything is loaded first through the caller's transaction, and a
 * failed load ends the call with its error. Both renders of an agent use the same context and
 * inputs, so only the spec tree can make the difference.
 */
#include "td-api/mgmt/rollouts/plan.hpp"

#include <string>
#include <utility>

#include "td-core/enum_text.hpp"
#include "td-render/memo.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/inputs.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::api::mgmt::rollouts {

store::StoreResult<std::vector<ImpactedAgent>> compute_rollout_stage_plan(
    store::Tx& tx, const core::Uuid& tenant_id, core::AgentKind kind, std::int64_t from_revision,
    std::int64_t to_revision, std::string_view agent_base_url) {
  auto& cache = render::process_spec_tree_cache();
  auto inputs = render::load_render_inputs(cache, tx, tenant_id);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto hosts = render::load_host_map(tx, tenant_id);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  auto maps = render::load_token_and_connector_maps(tx, tenant_id);
  if (!maps) return std::unexpected(std::move(maps.error()));
  auto from = render::get_spec_tree_at_revision(cache, tx, tenant_id, from_revision);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = render::get_spec_tree_at_revision(cache, tx, tenant_id, to_revision);
  if (!to) return std::unexpected(std::move(to.error()));
  auto agents = store::list_agent_instances_of_kind(tx, tenant_id, core::enum_text(kind));
  if (!agents) return std::unexpected(std::move(agents.error()));

  // Shared by all the renders of the loop; the revision tags go with each call to tell the two
  // trees apart.
  render::ImpactDigestState renders;
  renders.agent_base_url = std::string(agent_base_url);
  const std::string from_tag = std::to_string(from_revision);
  const std::string to_tag = std::to_string(to_revision);
  std::vector<ImpactedAgent> impacted;
  for (auto& agent : *agents) {
    core::Labels labels;
    // Copied, not moved, since another agent on the same host needs the same labels.
    if (auto host = hosts->find(agent.host_id); host != hosts->end()) labels = host->second;
    const auto context = render::build_agent_render_context(agent, labels, *maps);
    auto before = render::render_agent_digest(renders, **from, context, *inputs, from_tag);
    auto after = render::render_agent_digest(renders, **to, context, *inputs, to_tag);
    // One digest and one failure differ; two failures skip the comparison of values. It is reached
    // only when both digests exist.
    const bool changed =
        before.has_value() != after.has_value() || (before.has_value() && *before != *after);
    // Moved only now, after both renders have used the context built from them.
    if (changed) impacted.push_back(ImpactedAgent{std::move(agent), std::move(labels)});
  }
  return impacted;
}

}  // namespace td::api::mgmt::rollouts
