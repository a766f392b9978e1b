/*
 * Counts the agents for which a run would change the desired configuration. The tenant's agents,
 * host labels, render inputs, pins and token maps are loaded once through the caller's
 * transaction, and a failed load ends the count with its error. Each unquarantined agent on a
 * changed host then goes through labels, revision, context and rendering in that order, as each
 * step feeds the next. Digests are kept by render class for the length of the call.
 */
#include "td-api/connections/runs/affected_agents.hpp"

#include <algorithm>
#include <optional>

#include "td-core/hash.hpp"
#include "td-render/memo.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/inputs.hpp"
#include "td-render/reconcile/revisions.hpp"
#include "td-store/reconcile_rows.hpp"

namespace td::api::connections {

namespace {

// The host's labels with the run's changes applied; an owner change moves
// the "owner" label like any other.
core::Labels labels_after(const render::HostLabelMap& hosts, const core::Uuid& host,
                          const std::map<std::string, LabelChange>& changes) {
  // Changes go into a copy, because the loaded host map serves every agent in the loop. A host
  // missing from the map starts without labels.
  core::Labels labels;
  if (auto it = hosts.find(host); it != hosts.end()) labels = it->second;
  for (const auto& [key, change] : changes) {
    if (change.after)
      labels.insert_or_assign(key, *change.after);
    else
      labels.erase(key);
  }
  return labels;
}

// The size test must come first: std::equal walks the stored length, so three stored bytes could
// match as a prefix and a longer value would read past the digest.
bool same_digest(const store::Bytes& stored, const core::Sha256Digest& digest) {
  return stored.size() == digest.size() && std::equal(stored.begin(), stored.end(), digest.begin());
}

// A matching digest or a failed render without a desired artifact leaves the decision to the
// revision; other combinations count as a change. An agent with no desired revision is not taken
// to have another one: without an artifact and with a failed render it stays unchanged.
bool agent_changes(const store::ReconcileAgent& agent, const std::optional<core::Sha256Digest>& digest,
                   std::int64_t revision) {
  const bool other_revision = agent.desired_revision_id && *agent.desired_revision_id != revision;
  if (digest) {
    if (agent.desired_artifact && same_digest(*agent.desired_artifact, *digest)) return other_revision;
    return true;
  }
  if (agent.desired_artifact) return true;
  return other_revision;
}

}  // namespace

store::StoreResult<AffectedAgents> count_affected_agents(store::Tx& tx,
                                                         render::SpecTreeCache& cache,
                                                         const render::PlanRendering& rendering,
                                                         const core::Uuid& tenant,
                                                         const HostChangeSets& changes) {
  auto agents = store::list_reconcile_agents(tx, tenant);
  if (!agents) return std::unexpected(std::move(agents.error()));
  auto hosts = render::load_host_map(tx, tenant);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  auto inputs = render::load_render_inputs(cache, tx, tenant);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto lookup = render::load_release_pins_and_assignments(tx, tenant);
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  auto maps = render::load_token_and_connector_maps(tx, tenant);
  if (!maps) return std::unexpected(std::move(maps.error()));

  AffectedAgents out;
  // Taken before the loop, so agents skipped there are still in the total.
  out.total = agents->size();
  // Render class key to the digest of its rendering (none: the render failed).
  std::unordered_map<std::string, std::optional<core::Sha256Digest>> rendered;
  for (const auto& agent : *agents) {
    if (agent.quarantined_at) continue;
    auto changed = changes.find(agent.host_id);
    if (changed == changes.end()) continue;
    const auto labels = labels_after(*hosts, agent.host_id, changed->second);
    // Resolved from the labels after the run, so a label change can move an agent to another
    // pinned revision even when the layers it gets stay the same.
    const auto revision =
        render::resolve_agent_revision(*lookup, agent.id, agent.kind, labels).revision_id;
    const auto context = render::build_agent_render_context(agent, labels, *maps);
    auto tree = render::get_spec_tree_at_revision(cache, tx, tenant, revision);
    if (!tree) return std::unexpected(std::move(tree.error()));
    auto key = render::render_memo_key(**tree, revision, context, *inputs);
    auto it = rendered.find(key);
    if (it == rendered.end()) {
      auto result = render::render_for_agent_kind(**tree, context, *inputs,
                                                  rendering.agent_base_url, *rendering.renderers);
      std::optional<core::Sha256Digest> digest;
      // A failed render is stored as an empty digest, so agents of the same class do not try it
      // again.
      if (result) digest = result->digest;
      it = rendered.emplace(std::move(key), digest).first;
    }
    // Judged for each agent even when the render is shared, since agents of one class may differ
    // in what they are meant to run now.
    if (agent_changes(agent, it->second, revision)) ++out.changed;
  }
  return out;
}

}  // namespace td::api::connections
