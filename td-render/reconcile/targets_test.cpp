/*
 * Checks target-set planning and writing against a test store that holds a set "web" and four
 * agents. The fixture commits its seed rows first, so the transaction opened by each later step
 * can see them. Plan tests go through the fixture's plan helper, or build the run by hand where
 * they need limits, and compare the proposed list with the ten stored members k101 to k110. The
 * other tests call the write, max and lookup functions directly within one transaction.
 */
#include "td-render/reconcile/targets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-store/artifacts.hpp"
#include "testing/spec_rows.hpp"
#include "testing/store_agents.hpp"
#include "testing/store_spec.hpp"
#include "testing/target_sets.hpp"
#include "testing/test_renderers.hpp"

namespace td::render {
namespace {

using core::Uuid;
using td::testing::ok;
using td::testing::spec_file_text;
using td::testing::SpecRow;
using td::testing::target_members;

class TargetSetPlanTest : public td::testing::StoreTenantTest {
 protected:
  void SetUp() override {
    StoreTenantTest::SetUp();
    table_.set(core::AgentKind::vector, std::make_shared<td::testing::KeyListingRenderer>());
    // PlanRendering keeps a plain pointer, so the table has to outlive the plans made with it.
    // Both are fixture members, which ensures that.
    rendering_.renderers = &table_;
    auto t = tx();
    td::testing::seed_probe_of_web(t, tenant_, "{ matchLabels = { env = \"prod\" } }");
    // The order matters, because tests address agents by index: 0 and 1 are plain prod agents, 2
    // is the dev agent, and 3 is the prod agent quarantined below.
    for (const char* env : {"prod", "prod", "dev", "prod"}) {
      auto agent = create_agent(t, tenant_, "vector");
      auto host =
          ok(t.query_value<Uuid>("SELECT host_id FROM agent_instance WHERE id = $1", agent));
      ok(t.execute("UPDATE host SET labels = jsonb_build_object('env', $2::text) WHERE id = $1",
                   host, std::string(env)));
      agents_.push_back(agent);
    }
    // Agent 3 has the matching label, so quarantine is the one thing that keeps it out of the
    // changed count.
    ok(
        t.execute("UPDATE agent_instance SET quarantined_at = now(), quarantine_reason = 'x' "
                  "WHERE id = $1",
                  agents_[3]));
    ok(t.commit());
  }

  using Guards = decltype(TargetSetRun::connection_guards);
  // Proposes the records for "web" with default limits. The transaction ends without a commit,
  // which loses nothing because planning only reads. Calls within one test share cache_.
  TargetSetPlan plan(std::vector<store::Endpoint> records, Guards guards = {},
                     std::vector<std::string> dropped = {}) {
    TargetSetRun run;
    run.set = "web";
    run.records = std::move(records);
    run.dropped = std::move(dropped);
    run.connection_guards = std::move(guards);
    auto t = tx();
    return ok(plan_target_set_run(cache_, t, tenant_, run, rendering_));
  }

  SpecTreeCache cache_;
  RendererTable table_;
  PlanRendering rendering_;
  std::vector<Uuid> agents_;
};

TEST_F(TargetSetPlanTest, AnUnchangedListRendersNothing) {
  auto p = plan(target_members(1, 10));
  EXPECT_TRUE(p.changes.empty());
  EXPECT_EQ(p.added + p.removed + p.changed, 0u);
  EXPECT_EQ(p.agents_changed, 0u);
  // The total includes the dev and the quarantined agent, although neither could be counted as
  // changed.
  EXPECT_EQ(p.agents_total, 4u);
  EXPECT_EQ(p.count, 10u);
  EXPECT_TRUE(p.exceeded.empty());
}

TEST_F(TargetSetPlanTest, ChangesAreCountedByKeyAndGuardsTrip) {
  auto records = target_members(5, 11);  // k101..k104 removed, k111 added
  records[0].attrs["zone"] = "a";        // k105 changed
  records.push_back(records[1]);         // a repeated key counts once in the map
  // The connection's guards judge the plan's counts and come first; the
  // plan adds only its own removal guard.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> judged;
  const auto guards = [&](std::uint64_t changed, std::uint64_t total) {
    judged.emplace_back(changed, total);
    return std::vector<std::string>{"agents_changed"};
  };
  auto p = plan(records, guards, {"line 3: no address"});
  EXPECT_EQ(p.added, 1u);
  EXPECT_EQ(p.removed, 4u);
  EXPECT_EQ(p.changed, 1u);
  ASSERT_EQ(p.changes.size(), 6u);
  // Changes come in key order, not grouped by kind: k101 to k104 removed, then k105 changed at
  // index 4, then k111 added.
  EXPECT_EQ(p.changes.front(), (std::pair<std::string, std::string>{"k101", "removed"}));
  EXPECT_EQ(p.changes[4], (std::pair<std::string, std::string>{"k105", "changed"}));
  EXPECT_EQ(p.changes.back(), (std::pair<std::string, std::string>{"k111", "added"}));
  // The count keeps the repeated key: seven members k105 to k111 plus the second k106 make 8. The
  // one dropped line brings records to 9.
  EXPECT_EQ(p.count, 8u);
  EXPECT_EQ(p.records, 9u);
  EXPECT_EQ(p.problem_count, 1u);
  // The two prod agents that take the set have no desired artifact yet;
  // the dev agent does not use it, the quarantined one is skipped.
  EXPECT_EQ(p.agents_changed, 2u);
  EXPECT_EQ(judged, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 4}}));
  EXPECT_EQ(p.exceeded, (std::vector<std::string>{"agents_changed", "targets_removed"}));
  // With a connection guard that trips nothing, the plan's own removal guard still reports, since
  // four removals exceed the default allowance for a set of ten.
  EXPECT_EQ(plan(records, [](std::uint64_t, std::uint64_t) { return std::vector<std::string>{}; })
                .exceeded,
            std::vector<std::string>{"targets_removed"});

  // An agent already running what it would render is not counted.
  {
    auto t = tx();
    // The text has to be exactly what the test renderer yields for this agent, because
    // desired_artifact holds just the hash of it.
    auto hash =
        ok(store::insert_artifact(t, tenant_, core::AgentKind::vector, "sources.http.probe\n", {}));
    ok(t.execute("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1", agents_[0],
                 store::Bytes(hash.begin(), hash.end())));
    ok(t.commit());
  }
  // This list removes k101 and adds k111, yet agent 0 would render what it already has. That
  // leaves agent 1 as the single changed one.
  EXPECT_EQ(plan(target_members(2, 11)).agents_changed, 1u);
}

TEST_F(TargetSetPlanTest, RemovalGuardAllowsTheLargerOfMinimumAndShare) {
  // Keeping members from kept_from on removes kept_from - 1 of the ten. An unset limit leaves the
  // default in force. Reaching the allowance is accepted and exceeding it trips: at 50 % of ten, 5
  // removals pass and 6 do not.
  struct Case {
    int kept_from;  // target_members(kept_from, 10) stay of 10
    std::optional<std::uint32_t> percent, minimum;
    bool trips;
  } cases[] = {
      {4, std::nullopt, std::nullopt, false},  // 3 removed: the minimum 3 allows it
      {5, std::nullopt, std::nullopt, true},   // 4 removed
      {6, 50, 0, false},                       // 5 removed of 10 at 50 %
      {7, 50, 0, true},
  };
  for (const auto& c : cases) {
    TargetSetRun run;
    run.set = "web";
    run.records = target_members(c.kept_from, 10);
    run.limits.removed_percent = c.percent;
    // A minimum of 0 leaves the percentage alone to decide.
    run.limits.removed_min = c.minimum;
    auto t = tx();
    auto p = ok(plan_target_set_run(cache_, t, tenant_, run, rendering_));
    EXPECT_EQ(
        std::find(p.exceeded.begin(), p.exceeded.end(), "targets_removed") != p.exceeded.end(),
        c.trips)
        << c.kept_from;
  }
}

TEST_F(TargetSetPlanTest, WritingAVersionAsksForAReconcileOnlyWhenTheListChanged) {
  // The listener has to exist before the commit below, as PostgreSQL delivers notifications only
  // to sessions already listening.
  td::testing::PayloadListener listener(db_, "td_cache");
  auto t = tx();
  EXPECT_FALSE(
      ok(write_target_set_version(t, tenant_, "web", target_members(1, 10), std::nullopt)));
  auto written =
      ok(write_target_set_version(t, tenant_, "web", target_members(1, 11), std::nullopt));
  ASSERT_TRUE(written);
  // The seeded list is version 1, and the refused rewrite of the same list used up no number.
  EXPECT_EQ(written->version, 2);
  ok(t.commit());
  EXPECT_EQ(listener.payloads(), std::vector<std::string>{"reconcile:" + tenant_.to_string()});

  spec::Targets targets;
  // The max is inclusive and defaults to 1000, so 1000 targets fit and 1001 do not.
  EXPECT_EQ(check_target_set_max(targets, 1000), std::nullopt);
  EXPECT_EQ(check_target_set_max(targets, 1001), "1001 targets exceed the set's max of 1000");
}

TEST_F(TargetSetPlanTest, TheTargetsObjectIsLookedUpAtTheHead) {
  auto t = tx();
  // The seed stores members for "web" but no Targets object of that name, and the two are separate
  // things.
  EXPECT_EQ(ok(find_head_targets_object(cache_, t, tenant_, "web")), std::nullopt);
  td::testing::add_spec_revisions(t, tenant_, 3);
  // The row becomes valid at revision 3, the new head. A cached revision is not read from the
  // store again, so the object has to arrive with a revision the cache does not hold yet.
  td::testing::put_spec_row(t, tenant_,
                            SpecRow{"Targets", "web", "targets/web.toml",
                                    spec_file_text("Targets", "web",
                                                   R"(max = 5
source = { connection = "pushes" }
)"),
                                    3, std::nullopt, std::nullopt});
  // The same transaction reads its own uncommitted rows, so no commit is needed here.
  auto found = ok(find_head_targets_object(cache_, t, tenant_, "web"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->max, 5u);
  EXPECT_EQ(check_target_set_max(*found, 6), "6 targets exceed the set's max of 5");
}

}  // namespace
}  // namespace td::render
