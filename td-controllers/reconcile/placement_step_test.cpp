/*
 * Runs the placement step against a test database through the life of one Placement: preview,
 * apply, a repeat without changes, and removal. The stages are judged by what they leave behind,
 * namely label rows, audit events and notifications, next to the returned plans. They build on
 * each other's rows, so their order matters.
 */
#include "td-controllers/reconcile/placement_step.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/spec_rows.hpp"
#include "testing/store_agents.hpp"
#include "testing/store_spec.hpp"

namespace td::controllers {
namespace {

using td::testing::ok;
using td::testing::spec_file_text;
using td::testing::SpecRow;

class PlacementStepTest : public td::testing::StoreTenantTest {
 protected:
  // Leaves one Placement that wants a single host with env prod and labels it role gw, and three
  // hosts: 0 and 1 are prod, 2 is dev. So two hosts are eligible for one place.
  void SetUp() override {
    StoreTenantTest::SetUp();
    auto t = tx();
    td::testing::add_spec_revisions(t, tenant_, 2);
    td::testing::put_spec_row(
        t, tenant_,
        SpecRow{"Placement", "gateway", "placements/gateway.toml",
                spec_file_text("Placement", "gateway",
                               "among = { matchLabels = { env = \"prod\" } }\ncount = 1\n"
                               "label = { role = \"gw\" }\n"),
                2, std::nullopt, std::nullopt});
    for (const char* env : {"prod", "prod", "dev"}) {
      auto agent = create_agent(t, tenant_, "vector");
      auto host =
          ok(t.query_value<Uuid>("SELECT host_id FROM agent_instance WHERE id = $1", agent));
      // The step weighs approval and last contact, so both are set to now for the agents to count
      // as live.
      ok(
          t.execute("UPDATE agent_instance SET approved_at = now(), last_seen_at = now() "
                    "WHERE id = $1",
                    agent));
      // The source differs from "placement", which keeps these labels apart from those the step
      // writes.
      ok(
          t.execute("INSERT INTO host_label (tenant_id, host_id, source, key, value) "
                    "VALUES ($1, $2, 'inventory', 'env', $3)",
                    tenant_, host, std::string(env)));
      hosts_.push_back(host);
    }
    ok(t.commit());
  }

  // host index: placement label value, for hosts that have one.
  std::map<std::size_t, std::string> placed() {
    auto t = tx();
    std::map<std::size_t, std::string> out;
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      auto v =
          ok(t.query_opt("SELECT value FROM host_label WHERE host_id = $1 AND "
                         "source = 'placement' AND key = 'role'",
                         hosts_[i]));
      if (v) out[i] = ok(v->get<std::string>(0));
    }
    return out;
  }

  // Ordered by seq, so back() is the latest event.
  std::vector<std::string> audit_details() {
    auto t = tx();
    auto rows =
        ok(t.query("SELECT details::jsonb::text FROM audit_event WHERE tenant_id = $1 AND "
                   "action = 'host.placement' ORDER BY seq",
                   tenant_));
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(ok(r.get<std::string>(0)));
    return out;
  }

  render::SpecTreeCache trees_;
  std::vector<Uuid> hosts_;
};

TEST_F(PlacementStepTest, ApplyingPicksWritesAuditsAndAsksForAReconcile) {
  td::testing::PayloadListener listener(db_, "td_cache");
  // A preview picks nobody and writes nothing.
  auto preview = ok(run_placement_step(pool(), tenant_, false, trees_));
  // The count is 1 and nobody holds the place, hence short by 1; both prod hosts are eligible.
  ASSERT_EQ(preview.size(), 1u);
  EXPECT_EQ(preview[0].groups[0].short_by, 1u);
  EXPECT_EQ(preview[0].groups[0].eligible, 2u);
  EXPECT_TRUE(placed().empty());

  auto plans = ok(run_placement_step(pool(), tenant_, true, trees_));
  EXPECT_EQ(plans[0].groups[0].picked.size(), 1u);
  auto now = placed();
  ASSERT_EQ(now.size(), 1u);
  const auto picked = now.begin()->first;
  EXPECT_LT(picked, 2u);  // a prod host
  {
    // The labels on the host row must follow the label rows.
    auto t = tx();
    auto labels = ok(t.query_value<std::string>("SELECT labels->>'role' FROM host WHERE id = $1",
                                                hosts_[picked]));
    EXPECT_EQ(labels, "gw");
  }
  // PostgreSQL orders jsonb keys by length first, so "set" comes before "removed".
  EXPECT_EQ(audit_details(), std::vector<std::string>{R"({"set": {"role": "gw"}, "removed": []})"});
  EXPECT_EQ(listener.payloads(), std::vector<std::string>{"reconcile:" + tenant_.to_string()});

  // Nothing left to change: no write, no event, no request.
  ok(run_placement_step(pool(), tenant_, true, trees_));
  EXPECT_EQ(placed(), now);
  EXPECT_EQ(audit_details().size(), 1u);
  EXPECT_TRUE(listener.payloads().empty());

  // A head without the Placement takes the label away again.
  {
    // Revision 3 becomes the head and the Placement's row ends there, so the head's tree holds no
    // Placement.
    auto t = tx();
    td::testing::add_spec_revisions(t, tenant_, 3);
    ok(t.execute("UPDATE spec_object SET valid_to = 3 WHERE tenant_id = $1", tenant_));
    ok(t.commit());
  }
  // No Placement means no plans, yet the evaluation still yields a change that takes the old label
  // off, so the step commits and asks for a reconcile.
  EXPECT_TRUE(ok(run_placement_step(pool(), tenant_, true, trees_)).empty());
  EXPECT_TRUE(placed().empty());
  EXPECT_EQ(audit_details().back(), R"({"set": {}, "removed": ["role"]})");
  EXPECT_EQ(listener.payloads().size(), 1u);
}

}  // namespace
}  // namespace td::controllers
