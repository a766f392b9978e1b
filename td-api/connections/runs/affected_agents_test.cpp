/*
 * Tests the count against a database with a small set of layers, each selected by a role or owner
 * label, so a label change has a predictable rendering. Tests insert hosts and agents, commit, and
 * pass label changes to count, which calls the function in a transaction of its own. The renderer
 * counts its calls, which lets tests check sharing as well as the numbers.
 */
#include "td-api/connections/runs/affected_agents.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testing/connection_runs.hpp"

namespace td::api::connections {

// Lets GoogleTest print "2 of 5" in a failed comparison. It stands outside the unnamed namespace
// because the lookup by argument type searches the namespace of AffectedAgents.
void PrintTo(const AffectedAgents& agents, std::ostream* out) {
  *out << agents.changed << " of " << agents.total;
}

namespace {

using core::Uuid;
using td::testing::ok;

using AgentRow = td::testing::RunAgentRow;
using td::testing::instance_listing_digest;

class AffectedAgentsTest : public td::testing::ConnectionRunsTest {
 protected:
  // The base fixture is set up first, as tx() and tenant_ are used right after. The commit at the
  // end makes the layers and the pin visible to the later transactions of each test.
  void SetUp() override {
    ConnectionRunsTest::SetUp();
    auto t = tx();
    role_layer(t, "web", "sources.http.web");
    role_layer(t, "db", "sources.http.db");
    role_layer(t, "fail", "sources.http.fail");
    layer(t, "owned", "{ matchLabels = { owner = \"web-team\" } }", "sources.http.owned");
    // Revision 3 has the same Layers; a selector pin sends the rack r9 there.
    td::testing::add_spec_revisions(t, tenant_, 3);
    ok(t.execute("INSERT INTO pin (id, tenant_id, selector, agent_kinds, revision_id, reason) "
                 "VALUES ($1, $2, '{\"matchLabels\":{\"rack\":\"r9\"}}', "
                 "ARRAY['vector']::agent_kind[], 3, 'test')",
                 Uuid::v7(), tenant_));
    ok(t.commit());
  }

  // Hosts and agents must be committed before this is called. On an error it records a failure and
  // returns 0 of 0, so the caller's comparison fails too.
  AffectedAgents count(const HostChangeSets& changes) {
    auto t = tx();
    auto counted = count_affected_agents(t, cache_, rendering_, tenant_, changes);
    EXPECT_TRUE(counted) << (counted ? "" : counted.error().message);
    return counted ? *counted : AffectedAgents{};
  }
};

LabelChange change(std::optional<std::string> before, std::optional<std::string> after) {
  return LabelChange{std::move(before), std::move(after)};
}

TEST_F(AffectedAgentsTest, NoChangedHostRendersNothingButCountsEveryAgent) {
  {
    auto t = tx();
    agent(t, host(t, "a", R"({"role":"web"})"));
    agent(t, host(t, "b", R"({"role":"db"})"), {.quarantined = true});
    ok(t.commit());
  }
  // The quarantined agent is part of the total of 2 although it can not count as changed.
  EXPECT_EQ(count({}), (AffectedAgents{0, 2}));
  EXPECT_EQ(renderer_->renders, 0);
}

TEST_F(AffectedAgentsTest, EachAgentIsJudgedAgainstWhatItIsMeantToRun) {
  const auto web = instance_listing_digest("sources.http.web");
  const auto owned = instance_listing_digest("sources.http.owned");
  struct Case {
    const char* what;
    const char* labels;  // the host's before the run
    std::map<std::string, LabelChange> changes;
    AgentRow agent;
    std::uint64_t changed;
  };
  // Agents resolve to revision 2 unless the rack becomes r9, which the pin sends to 3. In that row
  // the digest still equals web, so the 1 comes from 3 against 2 alone. The row with owner "ops"
  // already has the digest for "web-team" and gives 0, which shows that rendering uses the new
  // owner and not the old one.
  const std::vector<Case> cases = {
      {"same digest and revision", R"({"role":"web","rack":"r1"})",
       {{"rack", change("r1", "r2")}}, {web, 2}, 0},
      {"a new layer applies", R"({"role":"web"})", {{"role", change("web", "db")}}, {web, 2}, 1},
      {"no desired artifact, the render succeeds", R"({"role":"web"})",
       {{"rack", change(std::nullopt, "r1")}}, {}, 1},
      {"no desired artifact nor revision, the render fails", R"({"role":"fail"})",
       {{"rack", change(std::nullopt, "r1")}}, {}, 0},
      {"no desired artifact, the render fails, another revision", R"({"role":"fail"})",
       {{"rack", change(std::nullopt, "r1")}}, {std::nullopt, 1}, 1},
      {"a desired artifact, the render fails", R"({"role":"web"})",
       {{"role", change("web", "fail")}}, {web, 2}, 1},
      {"a desired artifact of another length", R"({"role":"web"})",
       {{"rack", change(std::nullopt, "r1")}}, {store::Bytes{1, 2, 3}, 2}, 1},
      {"same digest, a pin on the changed label moves the revision", R"({"role":"web"})",
       {{"rack", change(std::nullopt, "r9")}}, {web, 2}, 1},
      {"quarantined", R"({"role":"web"})", {{"role", change("web", "db")}},
       {web, 2, true}, 0},
      {"only the owner changes, rendered with the new owner", R"({"owner":"ops"})",
       {{"owner", change("ops", "web-team")}}, {owned, 2}, 0},
      {"the owner is cleared", R"({"owner":"web-team"})",
       {{"owner", change("web-team", std::nullopt)}}, {owned, 2}, 1},
  };
  // The cases share one tenant, so the total grows by one with each. Agents of earlier cases stay
  // in the database but not in changes, which is why the changed count covers the current row
  // only.
  std::uint64_t agents = 0;
  for (const auto& c : cases) {
    HostChangeSets changes;
    {
      auto t = tx();
      const auto h = host(t, c.what, c.labels);
      agent(t, h, c.agent);
      ok(t.commit());
      changes.emplace(h, c.changes);
    }
    ++agents;
    EXPECT_EQ(count(changes), (AffectedAgents{c.changed, agents})) << c.what;
  }
}

TEST_F(AffectedAgentsTest, AgentsOfOneRenderClassShareOneRender) {
  HostChangeSets changes;
  const auto to_db = std::map<std::string, LabelChange>{{"role", change("web", "db")}};
  {
    auto t = tx();
    for (const char* name : {"a", "b"}) {
      const auto h = host(t, name, R"({"role":"web"})");
      agent(t, h);
      changes.emplace(h, to_db);
    }
    const auto other = host(t, "c", R"({"role":"db"})");
    // Already on the db digest and revision 2, so this agent joins the shared render without
    // counting as changed.
    agent(t, other, {instance_listing_digest("sources.http.db"), 2});
    changes.emplace(other, std::map<std::string, LabelChange>{{"rack", change("r1", "r2")}});
    const auto resting = host(t, "d", R"({"role":"web"})");
    // Its host does change, so quarantine alone keeps it out of the count.
    agent(t, resting, {.quarantined = true});
    changes.emplace(resting, to_db);
    // Host "e" is left out of changes: its agent adds to the total and nothing else. That makes a
    // and b the 2 changed agents out of 5.
    agent(t, host(t, "e", R"({"role":"web"})"));
    ok(t.commit());
  }
  // a, b and c compose the same instance from the same Layers: one render,
  // and c already runs it.
  EXPECT_EQ(count(changes), (AffectedAgents{2, 5}));
  EXPECT_EQ(renderer_->renders, 1);
}

}  // namespace
}  // namespace td::api::connections
