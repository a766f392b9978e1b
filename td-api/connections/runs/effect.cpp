/*
 * Works out what an inventory plan would change before anything is written. Stored label values
 * and the plan give a change set per host, owner changes are merged into the same sets, and those
 * sets feed the count of affected agents, the listed host changes and the changed label keys. Keys
 * that access rules select on are then picked out as sensitive. The order matters: agents are
 * counted from complete sets, and the sets are moved into the effect afterwards. Two further
 * functions turn an effect into stored JSON and into a short summary.
 */
#include "td-api/connections/runs/effect.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/json/array.hpp>

#include "td-api/connections/runs/affected_agents.hpp"
#include "td-core/record/core.hpp"
#include "td-core/selector.hpp"
#include "td-spec/objects/envelope.hpp"
#include "td-store/connection_runs_effect.hpp"
#include "td-store/connections.hpp"
#include "td-store/identity.hpp"
#include "td-store/inventory.hpp"

namespace td::api::connections {

namespace json = boost::json;

namespace {

// The position is the precedence: agent is 0, inventory 3, manual 5. Reordering the entries
// therefore changes which source wins.
constexpr std::array<std::string_view, 6> kSourcesByPrecedence = {
    "agent", "zone", "enrollment", "inventory", "placement", "manual"};

// Host id to label key to the values of its sources.
using CurrentValues = std::unordered_map<core::Uuid, std::unordered_map<std::string, SourceValues>>;

// Relies on the map being sorted by precedence, so the last entry is the strongest source. No
// entries means that the label has no value.
std::optional<std::string> highest(const SourceValues& values) {
  if (values.empty()) return std::nullopt;
  return values.rbegin()->second;
}

// Label changes of every candidate host; marks the hosts that lose a value
// this connection set, even where a higher source keeps the effective one.
void plan_label_changes(const CurrentValues& current, const std::vector<std::string>& managed_keys,
                        const InventoryPlan& plan, HostChangeSets& changes,
                        std::uint64_t& hosts_losing_labels) {
  // Two groups of hosts can change: those the plan lists, and those that hold an inventory value
  // now. The second group is needed because a host the plan no longer mentions loses its labels
  // without appearing in it. The set keeps a host found in both from being counted twice.
  std::unordered_set<core::Uuid> candidates;
  for (const auto& [host, labels] : plan.host_labels) candidates.insert(host);
  for (const auto& [host, keys] : current)
    for (const auto& [key, values] : keys)
      if (values.contains(kInventoryPrecedence)) candidates.insert(host);

  // Shared empty values let the loop point at something valid for hosts or keys without data, with
  // no copy and no separate branch.
  static const core::Labels no_labels;
  static const SourceValues no_values;
  for (const auto& host : candidates) {
    auto listed = plan.host_labels.find(host);
    const core::Labels& planned = listed != plan.host_labels.end() ? listed->second : no_labels;
    const auto* keys = [&]() -> const std::unordered_map<std::string, SourceValues>* {
      auto it = current.find(host);
      return it != current.end() ? &it->second : nullptr;
    }();
    bool losing = false;
    std::map<std::string, LabelChange> set;
    // Only managed keys are compared; a planned label under another key has no effect here.
    for (const auto& key : managed_keys) {
      const SourceValues* values = &no_values;
      if (keys != nullptr)
        if (auto it = keys->find(key); it != keys->end()) values = &it->second;
      std::optional<std::string> planned_value;
      if (auto it = planned.find(key); it != planned.end()) planned_value = it->second;
      // With agent "x" at 0 and inventory "y" at 3, a plan without the key turns "y" into "x" and
      // is recorded. With manual "z" at 5 as well, both sides are "z" and no change is recorded.
      auto before = highest(*values);
      auto after = effective_label_value(*values, kInventoryPrecedence, planned_value);
      if (before != after) set.insert_or_assign(key, LabelChange{std::move(before), std::move(after)});
      // Looks at the inventory's own value and not the effective one, so a removal hidden by a
      // manual label still counts as a loss.
      if (values->contains(kInventoryPrecedence) && !planned_value) losing = true;
    }
    // Counted once per host, however many keys it loses.
    if (losing) ++hosts_losing_labels;
    // Hosts without an effective change stay out, since the size of this map later becomes the
    // number of changed hosts.
    if (!set.empty()) changes.emplace(host, std::move(set));
  }
}

// Adds an "owner" entry to the change set of each host whose owner would differ and returns how
// many there are. Hosts still to be created are not in the owner list and are counted by the
// caller.
store::StoreResult<std::uint64_t> plan_owner_changes(store::Tx& tx, const core::Uuid& tenant,
                                                     const InventoryPlan& plan,
                                                     HostChangeSets& changes) {
  auto teams = store::list_teams(tx, tenant);
  if (!teams) return std::unexpected(std::move(teams.error()));
  std::unordered_map<core::Uuid, std::string> slugs;
  for (auto& team : *teams) slugs.emplace(team.id, std::move(team.slug));
  auto owners = store::list_host_owners(tx, tenant);
  if (!owners) return std::unexpected(std::move(owners.error()));

  // A team missing from the list gives no slug, just like a host without an owner.
  auto slug_of = [&](const std::optional<core::Uuid>& team) -> std::optional<std::string> {
    if (!team) return std::nullopt;
    auto it = slugs.find(*team);
    if (it == slugs.end()) return std::nullopt;
    return it->second;
  };
  std::uint64_t changed = 0;
  for (const auto& host : *owners) {
    const auto& current = host.owner_team_id;
    // What setting the owner will do: replace one of no higher precedence.
    const bool replaceable =
        !current || store::owner_precedence(host.owner_source.value_or("")) <=
                        store::owner_precedence("inventory");
    // Starts from the present owner, so a host keeps it unless one of the branches below applies.
    // A planned owner that may not replace the current one therefore counts as no change.
    std::optional<core::Uuid> next = current;
    auto planned = plan.host_owners.find(host.id);
    if (planned != plan.host_owners.end() && planned->second) {
      if (replaceable) next = planned->second;
    } else if (current && host.owner_source == "inventory") {
      // Only the owner the inventory set is cleared when the plan names none.
      next = std::nullopt;
    }
    // Compares team ids, not slugs, so planning the owner a host already has is no change.
    if (next == current) continue;
    ++changed;
    // The entry joins any label changes of the host, which keeps a host with both kinds of change
    // a single changed host.
    changes[host.id].insert_or_assign("owner", LabelChange{slug_of(current), slug_of(next)});
  }
  return changed;
}

// The label keys that role binding scopes, Secret grants and approval
// policies select on.
store::StoreResult<std::set<std::string, std::less<>>> load_selected_keys(
    store::Tx& tx, render::SpecTreeCache& cache, const core::Uuid& tenant) {
  std::set<std::string, std::less<>> keys;
  auto add = [&](const core::Selector& selector) {
    // Keys from different selectors fall together in the set; which rule uses a key is not kept.
    for (auto key : core::selector_label_keys(selector)) keys.emplace(key);
  };
  auto bindings = store::list_role_bindings(tx, tenant);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  for (const auto& binding : *bindings) {
    if (!binding.scope_selector) continue;
    // A scope that does not read selects nothing.
    if (auto selector = core::parse_label_selector_value(*binding.scope_selector)) add(*selector);
  }
  auto head = render::get_head_spec_tree(cache, tx, tenant);
  if (!head) return std::unexpected(std::move(head.error()));
  for (const auto& [path, file] : head->tree->objects) {
    if (const auto* secret = std::get_if<spec::Secret>(&file->object.spec)) add(secret->grant);
    if (const auto* policy = std::get_if<spec::ApprovalPolicy>(&file->object.spec))
      add(policy->any_host);
  }
  return keys;
}

}  // namespace

// An unknown source ranks 0, level with agent, so it can never outrank another known source.
int label_source_precedence(std::string_view source) {
  for (std::size_t i = 0; i < kSourcesByPrecedence.size(); ++i)
    if (kSourcesByPrecedence[i] == source) return static_cast<int>(i);
  return 0;
}

std::optional<std::string> effective_label_value(const SourceValues& values, int precedence,
                                                 const std::optional<std::string>& value) {
  // Works on a copy, so the caller can compare the result with the unchanged values. With only {3:
  // "a"}, precedence 3 and no value, the copy ends up empty and the label has no effective value.
  SourceValues next = values;
  if (value)
    next.insert_or_assign(precedence, *value);
  else
    next.erase(precedence);
  return highest(next);
}

store::StoreResult<Effect> compute_connection_run_effect(store::Tx& tx,
                                                         render::SpecTreeCache& cache,
                                                         const render::PlanRendering& rendering,
                                                         const core::Uuid& tenant,
                                                         const std::vector<std::string>& managed_keys,
                                                         const InventoryPlan& plan) {
  Effect effect;

  auto rows = store::list_host_labels_of_keys(tx, tenant, managed_keys);
  if (!rows) return std::unexpected(std::move(rows.error()));
  CurrentValues current;
  // Regroups the flat rows by host, key and precedence. A second row for the same place overwrites
  // the first.
  for (auto& row : *rows)
    current[row.host_id][row.key].insert_or_assign(label_source_precedence(row.source),
                                                   std::move(row.value));

  HostChangeSets changes;
  plan_label_changes(current, managed_keys, plan, changes, effect.hosts_losing_labels);

  // When the plan does not set owners, existing ones are left alone, including those the inventory
  // set earlier.
  if (plan.sets_owners) {
    auto owners = plan_owner_changes(tx, tenant, plan, changes);
    if (!owners) return std::unexpected(std::move(owners.error()));
    effect.owners_changed = *owners;
  }

  // Has to run before the loop below, which moves the label sets out of changes.
  auto agents = count_affected_agents(tx, cache, rendering, tenant, changes);
  if (!agents) return std::unexpected(std::move(agents.error()));
  effect.agents_changed = agents->changed;
  effect.agents_total = agents->total;

  auto hosts = store::list_hosts(tx, tenant);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  std::unordered_map<core::Uuid, std::string> names;
  for (auto& host : *hosts) names.emplace(host.id, std::move(host.name));
  std::set<std::string> keys_changed;
  effect.changes.reserve(changes.size());
  for (auto& [host, labels] : changes) {
    // The owner shares the change set but is not a label key, so it must not reach the check for
    // sensitive keys.
    for (const auto& [key, change] : labels)
      if (key != "owner") keys_changed.insert(key);
    // A host missing from the list is shown by its id, so its change is not lost.
    auto name = names.find(host);
    effect.changes.push_back(HostChange{
        name != names.end() ? name->second : host.to_string(), std::move(labels), false});
  }
  // Taken before the list is cut, so it remains the full count.
  effect.hosts_changed = effect.changes.size();
  // Sorting before the cut makes the kept entries the first by host name and not whichever the map
  // yields first.
  std::sort(effect.changes.begin(), effect.changes.end(),
            [](const HostChange& a, const HostChange& b) { return a.host < b.host; });
  if (effect.changes.size() > kListedHostChanges) effect.changes.resize(kListedHostChanges);

  // New hosts bring label keys too, and these can be sensitive even when no existing host changes.
  for (const auto& create : plan.creates)
    for (const auto& [key, value] : create.labels) keys_changed.insert(key);
  // The keys come out of the set sorted and without duplicates, and sensitive_keys below follows
  // the same order.
  effect.keys_changed.assign(keys_changed.begin(), keys_changed.end());

  auto selected = load_selected_keys(tx, cache, tenant);
  if (!selected) return std::unexpected(std::move(selected.error()));
  for (const auto& key : effect.keys_changed)
    if (selected->contains(key)) effect.sensitive_keys.push_back(key);

  effect.matched = plan.matched;
  effect.hosts_created = plan.creates.size();
  // Owners of new hosts add to the count of existing ones: two changed owners and three new hosts,
  // one of them with an owner, make three.
  for (const auto& create : plan.creates)
    if (create.owner) ++effect.owners_changed;
  // Every pushed record once: the planned ones and those left out for
  // their key. A record that another record's host name made a duplicate
  // is still planned and counts only there.
  effect.records = plan.records.size() + plan.dropped;
  // The count covers every problem, while the list below holds at most the first kListedProblems.
  // The min keeps the end iterator inside a shorter list.
  effect.problem_count = plan.problems.size();
  effect.problems.assign(plan.problems.begin(),
                         plan.problems.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                     plan.problems.size(), kListedProblems)));
  return effect;
}

// This is the form stored with the run; the tests read it back with read_effect and expect an
// equal effect.
json::value serialize_connection_run_effect(const Effect& effect) {
  return core::to_json_value(effect);
}

json::object summarize_connection_run_effect(const Effect& effect) {
  json::object out;
  // An effect with targets has a summary of its own and returns early, so host, label and member
  // counts do not appear in it.
  if (effect.targets) {
    const auto& targets = *effect.targets;
    out["targets"] = targets.count;
    out["added"] = targets.added;
    out["removed"] = targets.removed;
    out["changed"] = targets.changed;
    out["dropped"] = targets.dropped_count;
    // A missing version is written as null, so that the key is there in either case.
    if (targets.version)
      out["version"] = *targets.version;
    else
      out["version"] = nullptr;
    out["agents_changed"] = effect.agents_changed;
    return out;
  }
  out["records"] = effect.records;
  out["hosts_created"] = effect.hosts_created;
  out["hosts_changed"] = effect.hosts_changed;
  out["owners_changed"] = effect.owners_changed;
  out["hosts_losing_labels"] = effect.hosts_losing_labels;
  out["agents_changed"] = effect.agents_changed;
  json::array keys;
  for (const auto& key : effect.keys_changed) keys.emplace_back(key);
  out["keys_changed"] = std::move(keys);
  // The number of problems, not their texts.
  out["problems"] = effect.problem_count;
  out["members_added"] = effect.members_added;
  out["members_removed"] = effect.members_removed;
  out["members_pending"] = effect.members_pending;
  return out;
}

}  // namespace td::api::connections
