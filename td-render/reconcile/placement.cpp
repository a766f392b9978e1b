/*
 * Decides which hosts carry the labels that placements hand out. build_placement_hosts joins host,
 * label and agent rows into one view per host, and evaluate_placements compares that view with
 * each placement, keeps valid holders, drops the others and fills free places at random. Nothing
 * is written here: the outcome is a set of label changes per host and a plan per placement. Both
 * functions take `now` from the caller and should get the same one, so that liveness and staleness
 * are judged at one moment.
 */
#include "td-render/reconcile/placement.hpp"

#include <algorithm>
#include <random>

#include "td-core/duration.hpp"

namespace td::render {

namespace {

using std::chrono::nanoseconds;

// The limit itself still counts as seen, and so does a time slightly ahead of `now`, because the
// difference is then negative.
bool seen_within(core::Timestamp now, core::Timestamp seen, nanoseconds window) {
  return now - seen <= window;
}

// One engine per thread, seeded once, so threads can shuffle at the same time without a lock.
std::mt19937_64& random_engine() {
  thread_local std::mt19937_64 engine(std::random_device{}());
  return engine;
}

}  // namespace

PlacementHosts build_placement_hosts(std::span<const PlacementHostRecord> hosts,
                                     std::span<const PlacementLabelRow> labels,
                                     std::span<const PlacementAgentRow> agents, core::Timestamp now,
                                     std::chrono::nanoseconds liveness_interval) {
  PlacementHosts view;
  view.reserve(hosts.size());
  for (const auto& h : hosts) {
    PlacementHost host;
    host.id = h.id;
    host.name = h.name;
    // These built-in labels are set first, so a label row with the same key replaces them below.
    host.labels = {{"host.name", h.name}, {"host.kind", h.kind}};
    if (h.owner) host.labels["owner"] = *h.owner;
    view.insert_or_assign(h.id, std::move(host));
  }
  for (const auto& row : labels) {
    auto it = view.find(row.host);
    if (it == view.end()) continue;
    auto& host = it->second;
    // Placement labels are kept out of `labels`, so the selector and the spread key of a placement
    // never see what placements have handed out themselves.
    if (row.source == "placement") {
      host.placement_labels[row.key] = {row.value, row.updated_at};
      continue;
    }
    if (row.source == "manual") host.manual_keys.insert(row.key);
    host.labels.insert_or_assign(row.key, row.value);
  }
  // A host may miss one report: with an interval of 30 seconds it counts as live for 60.
  const nanoseconds live_window = liveness_interval * 2;
  for (const auto& agent : agents) {
    auto it = view.find(agent.host);
    if (it == view.end() || !agent.last_seen_at) continue;
    auto& host = it->second;
    // Any agent's report counts for newest_seen, even one that is not approved or is quarantined,
    // while `live` needs an approved agent that is not quarantined. A host can thus keep a label
    // without being fit to get a new one.
    if (!host.newest_seen || *host.newest_seen < *agent.last_seen_at)
      host.newest_seen = agent.last_seen_at;
    if (agent.approved && !agent.quarantined && seen_within(now, *agent.last_seen_at, live_window))
      host.live = true;
  }
  return view;
}

PlacementEvaluation evaluate_placements(std::span<const NamedPlacement> placements,
                                        const PlacementHosts& hosts, core::Timestamp now,
                                        bool apply) {
  PlacementEvaluation out;
  std::set<std::string> label_keys;
  for (const auto& named : placements) {
    const auto& p = named.placement;
    auto label = spec::placement_label(p);
    if (!label) continue;  // validation admits exactly one key
    const auto& [key, value] = *label;
    const nanoseconds grace =
        std::chrono::duration_cast<nanoseconds>(spec::placement_grace(p).to_chrono());
    label_keys.insert(key);

    struct Group {
      // Hosts that could get the label, and hosts that keep it together with the time their label
      // was last updated.
      std::vector<core::Uuid> candidates;
      std::vector<std::pair<core::Uuid, core::Timestamp>> holders;
    };
    // Without a spread key all hosts share the one group under the empty optional.
    std::map<std::optional<std::string>, Group> groups;
    for (const auto& [id, host] : hosts) {
      const bool matches = core::selector_matches_labels(p.among, host.labels);
      std::optional<std::string> group_value;
      if (p.spread) {
        auto label = host.labels.find(*p.spread);
        group_value = label != host.labels.end() ? label->second : std::string();
      }
      auto placed = host.placement_labels.find(key);
      // A host whose spread label is missing or empty belongs to no group, so it loses the key and
      // can't be picked.
      if (p.spread && group_value->empty()) {
        if (placed != host.placement_labels.end()) out.changes[id].removed.push_back(key);
        continue;
      }
      const bool holds = placed != host.placement_labels.end() && placed->second.first == value;
      // Holders are judged by the grace period and not by `live`, so a short outage does not move
      // the label to another host.
      const bool stale = !host.newest_seen || now - *host.newest_seen > grace;
      const bool manual = host.manual_keys.contains(key);
      if (holds) {
        if (!matches || stale || manual) {
          out.changes[id].removed.push_back(key);
        } else {
          groups[group_value].holders.emplace_back(id, placed->second.second);
          continue;
        }
      } else if (placed != host.placement_labels.end()) {
        // The key has another value here. The host may still be picked below, which leaves the key
        // in both its `removed` and its `set`.
        out.changes[id].removed.push_back(key);
      }
      if (matches && host.live && !manual) groups[group_value].candidates.push_back(id);
    }
    // Without any fitting host there would be no group and the shortage would go unreported: a
    // count of 2 now gives a plan that is short by 2.
    if (!p.spread && groups.empty()) groups[std::nullopt];

    PlacementPlan plan{named.name, named.owner, p.label, {}};
    for (auto& [group_value, group] : groups) {
      // The oldest holders come first, so when the count is lowered the labels handed out last are
      // taken back first.
      std::stable_sort(group.holders.begin(), group.holders.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
      while (group.holders.size() > p.count) {
        out.changes[group.holders.back().first].removed.push_back(key);
        group.holders.pop_back();
      }
      std::sort(group.candidates.begin(), group.candidates.end());
      std::shuffle(group.candidates.begin(), group.candidates.end(), random_engine());
      PlacementGroupPlan g;
      g.spread_value = group_value;
      g.eligible = group.holders.size() + group.candidates.size();
      for (const auto& [id, at] : group.holders) g.picked.push_back(hosts.at(id).name);
      // `apply` decides only about new picks; removals are recorded either way. The check against
      // the holders also keeps the unsigned subtraction from wrapping.
      if (apply && p.count > group.holders.size()) {
        std::size_t need = p.count - group.holders.size();
        for (const auto& id : group.candidates) {
          if (need == 0) break;
          out.changes[id].set[key] = value;
          g.picked.push_back(hosts.at(id).name);
          --need;
        }
      }
      std::sort(g.picked.begin(), g.picked.end());
      g.wanted = p.count;
      // With a count of 3, one holder and one candidate, applying gives two picked hosts and a
      // shortage of 1; without applying the shortage is 2.
      g.short_by =
          g.picked.size() >= p.count ? 0 : p.count - static_cast<std::uint32_t>(g.picked.size());
      plan.groups.push_back(std::move(g));
    }
    out.plans.push_back(std::move(plan));
  }
  // Cleans up after placements that are gone: keys that no evaluated placement uses are removed
  // from the hosts that still carry them.
  for (const auto& [id, host] : hosts)
    for (const auto& [key, placed] : host.placement_labels)
      if (!label_keys.contains(key)) out.changes[id].removed.push_back(key);
  return out;
}

}  // namespace td::render
