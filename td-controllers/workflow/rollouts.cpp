/*
 * Plans and creates the rollouts that follow a merge, one for each affected agent kind without an
 * active rollout. Planning compares the base with the proposed tree, checks the principal's rights
 * and picks a policy; it also renders agents against the released and the merged tree to find the
 * hosts that change. Creation turns the finished plans into rows once the number of the new
 * revision is known. Both work in the caller's transaction and return the first error, so the
 * caller must not commit after a failure.
 */
#include "td-controllers/workflow/rollouts.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "td-render/memo.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/inputs.hpp"
#include "td-store/agents.hpp"
#include "td-store/inventory.hpp"
#include "td-store/spec.hpp"

namespace td::controllers::workflow {

namespace {

using authz::AuthzResource;
using authz::TenantAction;

std::unexpected<ChangeSetError> store_failure(store::StoreError error) {
  return std::unexpected(ChangeSetError::store(std::move(error)));
}

// The render inputs of the merged tree: its Secret rules over the loaded
// secret and target-set versions.
render::RenderInputs inputs_for_tree(const render::RenderInputs& loaded,
                                     const spec::SpecTree& tree) {
  // Starts from a copy so that versions and other inputs stay the same on both sides of the
  // comparison; just the secret rules are rebuilt from the tree.
  render::RenderInputs out = loaded;
  out.secrets.clear();
  out.unreviewed_secrets.clear();
  for (const auto& [path, file] : tree.objects) {
    const auto* secret = std::get_if<spec::Secret>(&file->object.spec);
    if (secret == nullptr) continue;
    const auto& name = file->object.metadata.name;
    // If two files name the same secret, the one visited later wins.
    out.secrets.insert_or_assign(
        name, render::SecretRule{secret->grant, secret->min_assurance == core::Assurance::high});
    // The erase keeps the set in step with that: a later file that does not allow the secret must
    // undo the permission an earlier one added.
    if (secret->allow_in_unreviewed)
      out.unreviewed_secrets.insert(name);
    else
      out.unreviewed_secrets.erase(name);
  }
  return out;
}

// The hosts whose agents of the kind render differently from the released
// revision and from the merged tree; a failed rendering only takes part in
// the comparison.
store::StoreResult<std::vector<Uuid>> changed_hosts(const MergeContext& context, store::Tx& tx,
                                                    const Uuid& tenant_id, core::AgentKind kind,
                                                    std::int64_t from_revision,
                                                    const spec::SpecTree& merged) {
  auto before_inputs = render::load_render_inputs(*context.trees, tx, tenant_id);
  if (!before_inputs) return std::unexpected(std::move(before_inputs.error()));
  // Secret rules can change in the merge too, so the merged tree is rendered with its own rules
  // and the released one with those loaded.
  const render::RenderInputs after_inputs = inputs_for_tree(*before_inputs, merged);
  auto hosts = render::load_host_map(tx, tenant_id);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  auto maps = render::load_token_and_connector_maps(tx, tenant_id);
  if (!maps) return std::unexpected(std::move(maps.error()));
  // The starting point is the revision released for the kind, which can be older than the base of
  // the change set.
  auto from_tree = render::get_spec_tree_at_revision(*context.trees, tx, tenant_id, from_revision);
  if (!from_tree) return std::unexpected(std::move(from_tree.error()));
  auto agents = store::list_agent_instances_of_kind(tx, tenant_id, core::enum_text(kind));
  if (!agents) return std::unexpected(std::move(agents.error()));

  // Both renderings of the agents share this cache, the released side under "b" and the merged
  // side under "a".
  render::ImpactDigestState cache;
  cache.agent_base_url = context.agent_base_url;
  const core::Labels no_labels;
  std::set<Uuid> changed;
  for (const auto& agent : *agents) {
    auto host = hosts->find(agent.host_id);
    // An agent whose host is not in the map is rendered with empty labels instead of being
    // skipped.
    const auto agent_context = render::build_agent_render_context(
        agent, host == hosts->end() ? no_labels : host->second, *maps);
    auto before = render::render_agent_digest(cache, **from_tree, agent_context, *before_inputs,
                                              "b", *context.renderers);
    auto after = render::render_agent_digest(cache, merged, agent_context, after_inputs, "a",
                                             *context.renderers);
    // If one side fails and the other renders, the host counts as changed; if both fail, it does
    // not. Otherwise the digests decide.
    const bool differs = before.has_value() != after.has_value() ||
                         (before.has_value() && after.has_value() && *before != *after);
    // A set, because a host with several agents of the kind must be counted once.
    if (differs) changed.insert(agent.host_id);
  }
  return std::vector<Uuid>(changed.begin(), changed.end());
}

}  // namespace

// Rights are checked in two steps: starting rollouts for the tenant first, then operating the
// hosts whose output changes, kind by kind. Any refusal or error discards the plans made so far.
ChangeSetResult<std::vector<MergeRolloutPlan>> plan_merge_rollouts(
    const ActingPrincipal& principal, const MergeContext& context, store::Tx& tx,
    const Uuid& tenant_id, const spec::SpecTree& base, const ProposedChange& change) {
  const std::set<std::string> affected = collect_merge_agent_kinds(base, change);
  auto active = store::fetch_rollout_rows(tx, tenant_id);
  if (!active) return store_failure(std::move(active.error()));
  std::set<std::string> busy;
  for (const auto& rollout : *active) busy.insert(std::string(core::enum_text(rollout.agent_kind)));
  std::vector<std::string> kinds;
  // Needs both ranges sorted, which the two sets ensure. With alloy, telegraf and vector affected
  // and telegraf busy, alloy and vector remain.
  std::ranges::set_difference(affected, busy, std::back_inserter(kinds));
  // Returns before any right is asked for, so a merge that starts no rollout does not need the
  // operator role.
  if (kinds.empty()) return std::vector<MergeRolloutPlan>{};

  auto may_start = principal.is_allowed(TenantAction::rollout_write, AuthzResource::tenant_data());
  if (!may_start) return std::unexpected(std::move(may_start.error()));
  if (!*may_start) return std::unexpected(ChangeSetError::denied("needs role operator"));

  // Declared at this level because merged may refer to it until the function ends; it serves a
  // change without a proposed tree.
  const spec::SpecTree empty;
  const spec::SpecTree& merged = change.proposed ? *change.proposed : empty;
  std::vector<MergeRolloutPlan> plans;
  for (const auto& name : kinds) {
    auto kind = core::parse_agent_kind(name);
    if (!kind)
      return std::unexpected(
          ChangeSetError::service(api::OtherFailure{fmt::format("unknown agent kind {}", name)}));
    auto release = store::select_release_by_agent_kind(tx, tenant_id, *kind);
    if (!release) return store_failure(std::move(release.error()));
    if (!*release)
      return store_failure(store::StoreError::internal(fmt::format("no release of {}", name)));
    // Selected from the merged tree, so a policy changed by this merge already governs its own
    // rollout.
    auto policy = render::select_rollout_policy(merged, *kind, std::nullopt);
    if (!policy) return std::unexpected(ChangeSetError::rollout_policy(policy.error().message));

    auto host_ids = changed_hosts(context, tx, tenant_id, *kind, **release, merged);
    if (!host_ids) return store_failure(std::move(host_ids.error()));
    // With no changed host the right to operate is not checked, but the kind still gets a plan.
    if (!host_ids->empty()) {
      auto hosts = store::list_hosts_by_ids(tx, tenant_id, *host_ids);
      if (!hosts) return store_failure(std::move(hosts.error()));
      std::vector<AuthzResource> resources;
      resources.reserve(hosts->size());
      // Keeps the order of hosts, since denied_among answers with indexes that are used to look up
      // a host below.
      for (const auto& host : *hosts)
        resources.push_back(AuthzResource::host(host.id, host.owner_team_id,
                                                render::labels_from_json(host.labels)));
      auto refused = principal.denied_among(TenantAction::rollout_operate, resources);
      if (!refused) return std::unexpected(std::move(refused.error()));
      // Names the first refused host as the example: index 1 refused among web-01 and web-02 gives
      // "1 of 2 hosts (e.g. web-02)".
      if (!refused->empty())
        return std::unexpected(ChangeSetError::denied(
            fmt::format("rollout.operate denied on {} of {} hosts (e.g. {})", refused->size(),
                        hosts->size(), (*hosts)[refused->front()].name)));
    }
    plans.push_back({*kind, **release, std::move(*policy)});
  }
  return plans;
}

// Expects plans from plan_merge_rollouts and the revision the merge has written. If a later plan
// fails, the rows of earlier ones are already inserted in the transaction.
ChangeSetResult<std::vector<store::RolloutRecord>> create_merge_rollouts(
    const ActingPrincipal& principal, store::Tx& tx, const Uuid& tenant_id, std::int64_t revision,
    const std::vector<MergeRolloutPlan>& plans) {
  std::vector<store::RolloutRecord> created;
  for (const auto& plan : plans) {
    // Drawn separately for each plan, so numbers follow the order of the plans.
    auto number = store::next_tenant_counter(tx, tenant_id, store::counter_rollout);
    if (!number) return store_failure(std::move(number.error()));
    store::RolloutCreate create;
    create.id = Uuid::v7();
    create.number = *number;
    create.agent_kind = plan.kind;
    // The rollout leads from the kind's release, recorded while planning, to the merged revision.
    create.from_revision_id = plan.from_revision;
    create.to_revision_id = revision;
    create.policy_name = plan.policy.policy_name;
    create.guardrails = plan.policy.guardrails;
    create.created_by = principal.user_id();
    create.stages = plan.policy.stages;
    auto row = store::insert_rollout(tx, tenant_id, create);
    if (!row) return store_failure(std::move(row.error()));
    created.push_back(std::move(*row));
  }
  return created;
}

}  // namespace td::controllers::workflow
