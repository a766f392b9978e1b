/*
 * Checks both halves of the placement code with plain values and no database. The first test feeds
 * host, label and agent rows to build_placement_hosts and reads back the merged labels and
 * liveness. The others skip that step: view_of builds the host view directly, gateway supplies the
 * placement, and evaluate_placements gets both. Results are read from the group plans and, through
 * removed_of and set_on, from the label changes of each host.
 */
#include "td-render/reconcile/placement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace td::render {
namespace {

using core::Uuid;
using std::chrono::minutes;
using std::chrono::seconds;

// Fixed, so that ages such as exactly 120 seconds or exactly 15 minutes fall on their limits in
// each run.
const core::Timestamp now = core::Timestamp(std::chrono::hours(500'000));

// Only the last byte carries n, so ids are distinct for n from 0 to 255; 256 would repeat the id
// of 0.
Uuid host_id(int n) {
  Uuid id;
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

TEST(PlacementHosts, LabelsSourcesAndLiveness) {
  std::vector<PlacementHostRecord> hosts = {{host_id(1), "a", "server", "ops"},
                                            {host_id(2), "b", "client", std::nullopt}};
  const auto t = now - minutes(5);
  // The rows keep the order build_placement_hosts asks for: host, then key, then source. For env
  // the agent's dev comes before the inventory's prod, and prod is expected to stand.
  std::vector<PlacementLabelRow> labels = {
      {host_id(1), "agent", "env", "dev", t},         {host_id(1), "inventory", "env", "prod", t},
      {host_id(1), "manual", "host.kind", "edge", t}, {host_id(1), "placement", "role", "gw", t},
      {host_id(9), "agent", "env", "x", t},  // no such host
  };
  // With a 60 second interval an agent counts as live up to 120 seconds. Each agent of host 2
  // fails exactly one condition: one second too old, not approved, or quarantined.
  std::vector<PlacementAgentRow> agents = {
      {host_id(1), now - seconds(120), true, false},  // exactly twice the interval: live
      {host_id(2), now - seconds(121), true, false},
      {host_id(2), now - seconds(1), false, false},  // newest but not approved
      {host_id(2), now - seconds(2), true, true},    // quarantined
  };
  auto view = build_placement_hosts(hosts, labels, agents, now, seconds(60));
  const auto& a = view.at(host_id(1));
  // host.name and owner come from the host record. host.kind reads edge from the manual row, not
  // server from the record, and the placement's role stays out of these labels.
  EXPECT_EQ(
      a.labels,
      (core::Labels{{"env", "prod"}, {"host.kind", "edge"}, {"host.name", "a"}, {"owner", "ops"}}));
  EXPECT_EQ(a.manual_keys, (std::set<std::string>{"host.kind"}));
  ASSERT_EQ(a.placement_labels.size(), 1u);
  EXPECT_EQ(a.placement_labels.at("role").first, "gw");
  EXPECT_TRUE(a.live);
  const auto& b = view.at(host_id(2));
  EXPECT_FALSE(b.labels.contains("owner"));
  EXPECT_FALSE(b.live);
  // The newest sighting ignores approval, so a host can be recently seen and still not live.
  // Holders are judged by the sighting, new picks by liveness.
  EXPECT_EQ(b.newest_seen, now - seconds(1));
}

// Hosts for the evaluation: name, labels, placement labels (value, set
// minutes ago), manual keys, last seen (minutes ago) and liveness.
struct TestHost {
  int n;
  core::Labels labels;
  std::map<std::string, std::pair<std::string, int>> placed = {};
  std::set<std::string> manual = {};
  // By default a host was seen a minute ago and is live, so a test spells out only what differs.
  // The two fields are independent: an old sighting doesn't clear live by itself.
  std::optional<int> seen_minutes = 1;
  bool live = true;
};

// Numbers must be unique within one list: emplace keeps the first host of an id and drops a later
// one silently.
PlacementHosts view_of(const std::vector<TestHost>& hosts) {
  PlacementHosts view;
  for (const auto& h : hosts) {
    PlacementHost p;
    p.id = host_id(h.n);
    p.name = "h" + std::to_string(h.n);
    p.labels = h.labels;
    p.manual_keys = h.manual;
    for (const auto& [key, placed] : h.placed)
      p.placement_labels[key] = {placed.first, now - minutes(placed.second)};
    if (h.seen_minutes) p.newest_seen = now - minutes(*h.seen_minutes);
    p.live = h.live;
    view.emplace(p.id, std::move(p));
  }
  return view;
}

NamedPlacement gateway(std::uint32_t count, std::optional<std::string> spread = std::nullopt) {
  spec::Placement p;
  p.among.match_labels["env"] = "prod";
  p.count = count;
  p.spread = std::move(spread);
  p.label = {{"role", "gw"}};
  return {"gateway", "ops", p};
}

// Empty both for a host with no change entry and for one that only gains labels.
std::vector<std::string> removed_of(const PlacementEvaluation& e, int n) {
  auto it = e.changes.find(host_id(n));
  return it == e.changes.end() ? std::vector<std::string>{} : it->second.removed;
}
bool set_on(const PlacementEvaluation& e, int n) {
  auto it = e.changes.find(host_id(n));
  return it != e.changes.end() && it->second.set.contains("role");
}

const core::Labels prod = {{"env", "prod"}};

// Four holders still qualify for three places: h5, h1, h2 and h3, with labels set 40, 30, 20 and
// 10 minutes ago. The longest holders stay, so h3 loses its label. h5 stays although it isn't
// live, since keeping asks only for a sighting within the 15 minute grace period.
TEST(PlacementEvaluation, HoldersKeepPickedHostsAndLoseStaleOnes) {
  auto view = view_of({
      {1, prod, {{"role", {"gw", 30}}}},                // oldest holder
      {2, prod, {{"role", {"gw", 20}}}},                // kept
      {3, prod, {{"role", {"gw", 10}}}},                // newest: over count
      {4, prod, {{"role", {"gw", 5}}}, {}, 16},         // unseen beyond grace
      {5, prod, {{"role", {"gw", 40}}}, {}, 15, false},  // seen exactly at grace: kept
      {6, {{"env", "dev"}}, {{"role", {"gw", 5}}}},     // no longer matches
      {7, prod, {{"role", {"other", 5}}}},              // another value
      {8, prod, {{"role", {"gw", 5}}}, {"role"}},       // a manual key wins
      {9, prod, {{"old", {"x", 5}}}},                   // key of no placement
  });
  auto e = evaluate_placements(std::vector{gateway(3)}, view, now, true);
  ASSERT_EQ(e.plans.size(), 1u);
  ASSERT_EQ(e.plans[0].groups.size(), 1u);
  const auto& g = e.plans[0].groups[0];
  EXPECT_EQ(g.picked, (std::vector<std::string>{"h1", "h2", "h5"}));
  EXPECT_EQ(g.short_by, 0u);
  EXPECT_EQ(removed_of(e, 3), std::vector<std::string>{"role"});
  EXPECT_EQ(removed_of(e, 4), std::vector<std::string>{"role"});
  EXPECT_TRUE(removed_of(e, 5).empty());
  EXPECT_EQ(removed_of(e, 6), std::vector<std::string>{"role"});
  EXPECT_EQ(removed_of(e, 7), std::vector<std::string>{"role"});
  EXPECT_EQ(removed_of(e, 8), std::vector<std::string>{"role"});
  EXPECT_EQ(removed_of(e, 9), std::vector<std::string>{"old"});
  // Those who keep the label already carry it, so even with apply on nothing needs to be set.
  for (int n = 1; n <= 9; ++n) EXPECT_FALSE(set_on(e, n)) << n;
}

// Of three wanted hosts h1 already holds the label and h2 is the one candidate, so eligible is 2.
// The preview leaves 3 - 1 = 2 places short, the applied run 3 - 2 = 1.
TEST(PlacementEvaluation, ShortGroupsPickLiveCandidatesOnlyWhenApplying) {
  auto view = view_of({
      {1, prod, {{"role", {"gw", 30}}}},
      {2, prod, {{"role", {"other", 5}}}},  // may be picked in the same pass
      {3, prod, {}, {}, 1, false},          // not live: no candidate
      {4, prod, {}, {"role"}},              // manual: no candidate
  });
  auto preview = evaluate_placements(std::vector{gateway(3)}, view, now, false);
  const auto& pg = preview.plans[0].groups[0];
  EXPECT_EQ(pg.picked, std::vector<std::string>{"h1"});
  EXPECT_EQ(pg.eligible, 2u);
  EXPECT_EQ(pg.short_by, 2u);
  EXPECT_FALSE(set_on(preview, 2));
  // The wrong value is removed even in a preview; only the new pick waits for apply.
  EXPECT_EQ(removed_of(preview, 2), std::vector<std::string>{"role"});

  // Picks are random, but one candidate for two open places leaves a single possible outcome.
  auto applied = evaluate_placements(std::vector{gateway(3)}, view, now, true);
  const auto& ag = applied.plans[0].groups[0];
  EXPECT_EQ(ag.picked, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(ag.short_by, 1u);
  EXPECT_TRUE(set_on(applied, 2));
  EXPECT_FALSE(set_on(applied, 3));
  EXPECT_FALSE(set_on(applied, 4));
}

TEST(PlacementEvaluation, GroupsFollowTheSpreadLabel) {
  auto view = view_of({
      {1, {{"env", "prod"}, {"zone", "a"}}},
      {2, {{"env", "prod"}, {"zone", "a"}}},
      {3, {{"env", "prod"}, {"zone", "b"}}},
      {4, prod, {{"role", {"gw", 5}}}},  // no zone: loses the label
  });
  auto e = evaluate_placements(std::vector{gateway(1, "zone")}, view, now, true);
  ASSERT_EQ(e.plans[0].groups.size(), 2u);
  EXPECT_EQ(e.plans[0].groups[0].spread_value, "a");
  // Either h1 or h2 may be drawn, so only the number picked is checked here, and further down that
  // exactly one of them gains the label.
  EXPECT_EQ(e.plans[0].groups[0].picked.size(), 1u);
  EXPECT_EQ(e.plans[0].groups[0].eligible, 2u);
  EXPECT_EQ(e.plans[0].groups[1].picked, std::vector<std::string>{"h3"});
  EXPECT_EQ(removed_of(e, 4), std::vector<std::string>{"role"});
  EXPECT_TRUE(set_on(e, 1) != set_on(e, 2));

  // No host with a zone: no groups at all. Without spread and without a
  // matching host: one empty group.
  auto none = evaluate_placements(std::vector{gateway(2, "rack")}, view, now, true);
  EXPECT_TRUE(none.plans[0].groups.empty());
  auto nobody = view_of({{1, {{"env", "dev"}}}});
  auto empty = evaluate_placements(std::vector{gateway(2)}, nobody, now, true);
  ASSERT_EQ(empty.plans[0].groups.size(), 1u);
  // In field order: no spread value, nobody picked, 0 eligible, 2 wanted, 2 short.
  EXPECT_EQ(empty.plans[0].groups[0], (PlacementGroupPlan{std::nullopt, {}, 0, 2, 2}));
  // Count 0: nobody keeps it and nothing is short.
  auto zero = evaluate_placements(std::vector{gateway(0)},
                                  view_of({{1, prod, {{"role", {"gw", 5}}}}}), now, true);
  EXPECT_EQ(zero.plans[0].groups[0].short_by, 0u);
  EXPECT_EQ(removed_of(zero, 1), std::vector<std::string>{"role"});
}

}  // namespace
}  // namespace td::render
