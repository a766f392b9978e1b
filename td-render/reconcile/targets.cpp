/*
 * Plans what a new list of targets would change, and writes it as a new version of its set. The
 * plan compares the proposed records with the latest stored version, renders the agents that use
 * the set as if the list were already in place, and counts those whose artifact would differ.
 * Limits are then checked against these counts and reported in the plan, not enforced here.
 * Storing is a separate call, which also wakes the reconciler when a version was written.
 */
#include "td-render/reconcile/targets.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "td-render/memo.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/inputs.hpp"
#include "td-render/reconcile/revisions.hpp"
#include "td-store/agents.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/reconcile_rows.hpp"

namespace td::render {

namespace {

// Caps the listed changes and the listed dropped records separately; the totals are counted in
// full.
constexpr std::size_t kListedChanges = 50;

bool names_set(const boost::json::value* value, std::string_view set) {
  return value != nullptr && value->is_string() && value->get_string() == set;
}

// The key isn't compared, since the caller has already paired both records by it.
bool same_record(const store::Endpoint& a, const store::Endpoint& b) {
  return a.address == b.address && a.name == b.name && a.attrs == b.attrs;
}

}  // namespace

// Only layers of this kind whose selector matches the labels count. The set may be named in an
// instance's own targets option, or one level down in a table passed to a use; deeper nesting
// isn't searched.
bool uses_target_set(const spec::SpecTree& tree, core::AgentKind kind, const core::Labels& labels,
                     std::string_view set) {
  for (const auto& [path, file] : tree.objects) {
    const auto* layer = std::get_if<spec::LayerSpec>(&file->object.spec);
    if (layer == nullptr || layer->agent_kind != kind ||
        !core::selector_matches_labels(layer->selector, labels))
      continue;
    for (const auto& [key, instance] : layer->instances)
      if (names_set(instance.options.if_contains("targets"), set)) return true;
    for (const auto& [name, use] : layer->uses)
      for (const auto& entry : use.with) {
        const auto* table = entry.value().if_object();
        if (table != nullptr && names_set(table->if_contains("targets"), set)) return true;
      }
  }
  return false;
}

// An empty optional means the set has no version yet. A version that is listed but has no content
// is an internal error, so it can't pass for an empty set and make each record look added.
store::StoreResult<std::optional<LatestTargetSetContent>> load_latest_target_set_content(
    store::Tx& tx, const core::Uuid& tenant, std::string_view set) {
  auto latest = store::select_latest_target_set_version(tx, tenant, set);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (!*latest) return std::optional<LatestTargetSetContent>();
  auto content = store::select_target_set_version_content(tx, tenant, set, (*latest)->version);
  if (!content) return std::unexpected(std::move(content.error()));
  if (!*content)
    return store::store_fail(store::StoreError::internal(
        fmt::format("target set {} v{}: the version is gone", set, (*latest)->version)));
  return LatestTargetSetContent{(*latest)->version, std::move(**content)};
}

store::StoreResult<TargetSetPlan> plan_target_set_run(SpecTreeCache& cache, store::Tx& tx,
                                                      const core::Uuid& tenant,
                                                      const TargetSetRun& run,
                                                      const PlanRendering& rendering) {
  auto latest = load_latest_target_set_content(tx, tenant, run.set);
  if (!latest) return std::unexpected(std::move(latest.error()));
  // The maps point into latest and run.records, so both must stay unchanged while the maps are in
  // use. If a key occurs twice, the last record wins.
  std::map<std::string, const store::Endpoint*> current, proposed;
  if (*latest)
    for (const auto& e : (*latest)->endpoints) current.insert_or_assign(e.key, &e);
  for (const auto& e : run.records) proposed.insert_or_assign(e.key, &e);

  TargetSetPlan plan;
  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& [key, record] : proposed) {
    auto old = current.find(key);
    if (old == current.end())
      changes.emplace_back(key, "added");
    else if (!same_record(*old->second, *record))
      changes.emplace_back(key, "changed");
  }
  for (const auto& [key, record] : current)
    if (!proposed.contains(key)) changes.emplace_back(key, "removed");
  // Removals were appended last, so sorting by key mixes them in. With a, b, c stored and b
  // altered, c, d proposed, the list reads a removed, b changed, d added. The later cut then keeps
  // the first keys, whatever their change.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, change] : changes) {
    if (change == "added") ++plan.added;
    if (change == "removed") ++plan.removed;
    if (change == "changed") ++plan.changed;
  }

  auto agents = store::list_reconcile_agents(tx, tenant);
  if (!agents) return std::unexpected(std::move(agents.error()));
  auto hosts = load_host_map(tx, tenant);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  auto inputs = load_render_inputs(cache, tx, tenant);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  {
    // Every rendering below sees the proposed list in place of the stored one.
    auto& versions = inputs->composition_extras.target_set_versions;
    if (!versions) versions.emplace();
    std::vector<spec::Target> targets;
    targets.reserve(run.records.size());
    for (const auto& e : run.records) targets.push_back(to_spec_target(e));
    // A set at version 7 is entered as 8, a new one as 1. This must come before the loop, because
    // both the memo key and the rendering read these inputs.
    versions->set(run.set, static_cast<std::uint64_t>(*latest ? (*latest)->version + 1 : 1),
                  std::move(targets));
  }
  auto lookup = load_release_pins_and_assignments(tx, tenant);
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  auto maps = load_token_and_connector_maps(tx, tenant);
  if (!maps) return std::unexpected(std::move(maps.error()));

  // With an unchanged list no agent is rendered and agents_changed stays 0.
  if (!changes.empty()) {
    static const core::Labels no_labels;
    // Agents with the same memo key share one rendering. A failed one is kept as an empty digest,
    // so it isn't tried again for the next agent.
    std::unordered_map<std::string, std::optional<core::Sha256Digest>> rendered;
    for (const auto& agent : *agents) {
      // Skipped agents still count in agents_total, which is the size of the whole list.
      if (agent.quarantined_at) continue;
      auto host = hosts->find(agent.host_id);
      // An agent with an unknown host is treated as having no labels, so only selectors that match
      // empty labels reach it. The static object keeps the reference valid.
      const core::Labels& labels = host != hosts->end() ? host->second : no_labels;
      const auto revision =
          resolve_agent_revision(*lookup, agent.id, agent.kind, labels).revision_id;
      auto tree = get_spec_tree_at_revision(cache, tx, tenant, revision);
      if (!tree) return std::unexpected(std::move(tree.error()));
      // Asked before rendering, which spares the work for agents the set can't affect.
      if (!uses_target_set(**tree, agent.kind, labels, run.set)) continue;
      auto context = build_agent_render_context(agent, labels, *maps);
      auto key = render_memo_key(**tree, revision, context, *inputs);
      auto it = rendered.find(key);
      if (it == rendered.end()) {
        auto result = render_for_agent_kind(**tree, context, *inputs, rendering.agent_base_url,
                                            *rendering.renderers);
        std::optional<core::Sha256Digest> digest;
        if (result) digest = result->digest;
        it = rendered.emplace(std::move(key), digest).first;
      }
      const auto& desired = agent.desired_artifact;
      // An agent counts as changed if the digests differ, if it has no artifact yet and would get
      // one, or if it has one and the rendering now fails. A failure without an artifact changes
      // nothing.
      if (it->second) {
        const bool same = desired && desired->size() == it->second->size() &&
                          std::equal(desired->begin(), desired->end(), it->second->begin());
        if (!same) ++plan.agents_changed;
      } else if (desired) {
        ++plan.agents_changed;
      }
    }
  }

  // The run's size before dropping: 40 kept and 3 dropped give 43 records.
  plan.records = run.records.size() + run.dropped.size();
  plan.agents_total = agents->size();
  plan.problem_count = run.dropped.size();
  plan.count = run.records.size();
  plan.dropped_count = run.dropped.size();
  // The minimum keeps resize from growing the list with empty entries; the counts were taken
  // earlier and stay complete.
  changes.resize(std::min(changes.size(), kListedChanges));
  plan.changes = std::move(changes);
  plan.dropped.assign(run.dropped.begin(),
                      run.dropped.begin() + static_cast<std::ptrdiff_t>(
                                                std::min(run.dropped.size(), kListedChanges)));

  if (run.connection_guards)
    plan.exceeded = run.connection_guards(plan.agents_changed, plan.agents_total);
  // The limit is derived from the stored list, not the proposed one. Removing exactly the allowed
  // number passes; one more is reported.
  const std::uint64_t allowed_removals = spec::target_removal_limit(run.limits, current.size());
  if (plan.removed > allowed_removals) plan.exceeded.emplace_back("targets_removed");
  return plan;
}

// The max itself is allowed: with a max of 100, 100 targets pass and 101 give the message.
std::optional<std::string> check_target_set_max(const spec::Targets& targets, std::size_t count) {
  if (count <= targets.max) return std::nullopt;
  return fmt::format("{} targets exceed the set's max of {}", count, targets.max);
}

// An object missing from the head revision gives an empty optional, not an error. The result is a
// copy, so it doesn't depend on the cached tree.
store::StoreResult<std::optional<spec::Targets>> find_head_targets_object(SpecTreeCache& cache,
                                                                          store::Tx& tx,
                                                                          const core::Uuid& tenant,
                                                                          std::string_view name) {
  auto head = get_head_spec_tree(cache, tx, tenant);
  if (!head) return std::unexpected(std::move(head.error()));
  const auto* file = spec::find_spec_object_body(*head->tree, core::SpecKind::Targets, name);
  const auto* targets = file ? std::get_if<spec::Targets>(&file->object.spec) : nullptr;
  if (targets == nullptr) return std::optional<spec::Targets>();
  return std::optional<spec::Targets>(*targets);
}

store::StoreResult<std::optional<store::TargetSetVersion>> write_target_set_version(
    store::Tx& tx, const core::Uuid& tenant, std::string_view set,
    const std::vector<store::Endpoint>& records, std::optional<core::Uuid> run_id) {
  auto written = store::append_target_set_version(tx, tenant, set, records, run_id);
  if (!written) return written;
  // An empty result means no version was written, so there is nothing to announce. If the
  // notification fails the caller gets the error, although the version was already appended in
  // this transaction.
  if (*written)
    if (auto notified = store::notify_reconcile(tx, tenant); !notified)
      return std::unexpected(std::move(notified.error()));
  return written;
}

}  // namespace td::render
