// The agents of a rollout through the management application: paging,
// the stage filter, visibility by host and the record of each agent.

#include "td-api/mgmt/rollouts/agents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "td-store/rollouts.hpp"
#include "testing/api_app.hpp"
#include "testing/rollout_app.hpp"

namespace td::api::mgmt::rollouts {
namespace {

using core::Uuid;
namespace json = boost::json;

// Each test starts with one tenant, one running rollout of two stages and no agents. The tests add
// agents through `agent` and read them back through the HTTP route.
class RolloutAgents : public td::testing::RolloutAppTest {
 protected:
  void SetUp() override {
    RolloutAppTest::SetUp();
    start_with_caller("viewer");
    // Three revisions, with the first released and the rollout aiming at the third, make the
    // source of a desired revision readable from its number: 1 comes from the release, 3 from the
    // rollout, and 2 is left for a pin.
    revisions(tenant_, 3);
    release_first_revision(tenant_);
    auto create = td::testing::new_rollout(1, core::AgentKind::vector, 1, 3);
    rollout_ = create.id;
    create.created_by = caller_.user;
    for (const char* name : {"canary", "rest"})
      create.stages.push_back({name, json::object(), 0, json::object()});
    insert_rollout(tenant_, create);
  }

  // A vector agent on its own host in the zone, assigned to the stage
  // (none: not assigned).
  Uuid agent(std::string_view host_name, std::string_view zone, std::optional<int> stage,
             std::optional<std::string> baseline = {}) {
    const auto host = Uuid::v7();
    const auto id = Uuid::v7();
    // The zone becomes a host label, which the selector of a role binding can match.
    sql("INSERT INTO host (id, tenant_id, name, labels) VALUES ($1, $2, $3, "
        "jsonb_build_object('zone', $4::text))",
        host, tenant_, std::string(host_name), std::string(zone));
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
        "VALUES ($1, $2, $3, 'vector', $4)",
        id, tenant_, host, id.to_string());
    // Without a stage the agent exists in the tenant but has no assignment row, which is what sets
    // it apart from the rollout's agents. A missing baseline is stored as null.
    if (stage)
      sql("INSERT INTO rollout_assignment (tenant_id, rollout_id, agent_instance_id, stage_idx, "
          "baseline_health) VALUES ($1, $2, $3, $4, $5::agent_health)",
          tenant_, rollout_, id, static_cast<std::int32_t>(*stage), baseline);
    return id;
  }

  // An empty `bearer` stands for the fixture's caller; a test passes a full Authorization header
  // to ask as someone else.
  td::testing::HttpReply list(std::string_view query = "", const std::string& bearer = {}) {
    return get("/api/v1/rollouts/RO-1/agents" + std::string(query),
               {bearer.empty() ? caller_.bearer() : bearer});
  }

  static json::object body_of(const td::testing::HttpReply& reply) {
    return json::parse(reply.body).as_object();
  }
  static std::vector<std::string> ids_of(const json::object& page) {
    std::vector<std::string> out;
    for (const auto& item : page.at("items").as_array())
      out.emplace_back(item.at("id").as_string());
    return out;
  }

  Uuid rollout_;
};

TEST_F(RolloutAgents, ARolloutWithoutAssignmentsListsNothing) {
  // The agent is of the rollout's kind, so its absence from the answer shows that the assignment
  // decides, not the kind.
  agent("web-1", "prod", std::nullopt);
  auto reply = list();
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Comparing the whole text also pins that an empty page writes `items` as an array and
  // `next_cursor` as null instead of leaving them out.
  EXPECT_EQ(reply.body, R"({"total":0,"items":[],"next_cursor":null})");
}

TEST_F(RolloutAgents, PagesFollowTheAgentIdsAndCountEveryVisibleAgent) {
  std::vector<std::string> ids;
  for (const char* name : {"web-1", "web-2", "web-3"})
    ids.push_back(agent(name, "prod", 0).to_string());
  agent("web-4", "prod", std::nullopt);  // not taken by the rollout
  // The answer is ordered by agent id, not by host name, so the expected ids are sorted before
  // they are compared.
  std::sort(ids.begin(), ids.end());

  // Three assigned agents and a limit of 2 give a full page with a cursor, then a page with the
  // one agent left and no cursor; the total stays 3 on both.
  auto first = list("?limit=2");
  ASSERT_EQ(first.status, 200) << first.body;
  auto page = body_of(first);
  EXPECT_EQ(page.at("total"), 3);
  EXPECT_EQ(ids_of(page), (std::vector<std::string>{ids[0], ids[1]}));
  ASSERT_TRUE(page.at("next_cursor").is_string());

  auto second = list("?limit=2&cursor=" + std::string(page.at("next_cursor").as_string()));
  ASSERT_EQ(second.status, 200) << second.body;
  page = body_of(second);
  EXPECT_EQ(page.at("total"), 3);
  EXPECT_EQ(ids_of(page), (std::vector<std::string>{ids[2]}));
  EXPECT_TRUE(page.at("next_cursor").is_null());

  // Page sizes are clamped, never refused.
  for (const char* limit : {"0", "-5"}) {
    auto clamped = list(std::string("?limit=") + limit);
    ASSERT_EQ(clamped.status, 200) << limit;
    EXPECT_EQ(body_of(clamped).at("items").as_array().size(), 1u) << limit;
  }
  EXPECT_EQ(body_of(list("?limit=5000")).at("items").as_array().size(), 3u);
  // The rollout is found by its UUID as well.
  auto by_id = get("/api/v1/rollouts/" + rollout_.to_string() + "/agents", {caller_.bearer()});
  EXPECT_EQ(body_of(by_id).at("total"), 3);
}

TEST_F(RolloutAgents, TheStageFilterTakesOneStage) {
  const auto canary = agent("web-1", "prod", 0, "healthy");
  const auto rest = agent("web-2", "prod", 1);
  auto reply = list("?stage=1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(ids_of(body_of(reply)), std::vector<std::string>{rest.to_string()});
  reply = list("?stage=0");
  const auto item = body_of(reply).at("items").at(0).as_object();
  EXPECT_EQ(item.at("id"), json::value(canary.to_string()));
  EXPECT_EQ(item.at("baseline_health"), "healthy");
  // No stage has index 7, yet the filter is accepted and matches nothing.
  EXPECT_EQ(body_of(list("?stage=7")).at("total"), 0);
}

TEST_F(RolloutAgents, AgentsOnHostsTheCallerMayNotReadAreLeftOut) {
  agent("dmz-1", "dmz", 0);
  // Both agents are assigned to the same stage, so the host's zone is what accounts for the
  // difference between the two callers.
  const auto prod = agent("web-1", "prod", 0);
  const auto viewer = make_user("prod-viewer");
  add_member(tenant_, viewer);
  // The binding gives the viewer role on hosts labelled with zone prod alone. The dmz host is
  // outside it, so its agent is missing from the items and from the total.
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_selector) "
      "VALUES ($1, $2, $3, 'viewer', 'selector', '{\"matchLabels\": {\"zone\": \"prod\"}}')",
      Uuid::v7(), tenant_, viewer);
  auto reply = list("", "Authorization: Bearer " + issue_token(tenant_, viewer));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto page = body_of(reply);
  EXPECT_EQ(page.at("total"), 1);
  EXPECT_EQ(ids_of(page), std::vector<std::string>{prod.to_string()});
  EXPECT_EQ(body_of(list()).at("total"), 2);  // a tenant-wide viewer sees both
}

TEST_F(RolloutAgents, EachAgentIsTheFleetRecordOfARolloutList) {
  const auto id = agent("web-1", "prod", 0);
  // What was last rendered for the agent is not what it shall run now.
  sql("UPDATE agent_instance SET desired_revision_id = 1 WHERE id = $1", id);
  auto reply = list();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto item = body_of(reply).at("items").at(0).as_object();
  EXPECT_EQ(item.at("host_name"), "web-1");
  EXPECT_EQ(item.at("kind"), "vector");
  EXPECT_EQ(item.at("minimum_supported_version"), "0.58.0");
  // The running rollout decides the agent's revision; nothing else is set.
  EXPECT_EQ(item.at("rollout_id"), json::value(rollout_.to_string()));
  // 3 is the rollout's revision; the 1 written above would show up here if the stored column were
  // used.
  EXPECT_EQ(item.at("desired").at("revision"), 3);
  EXPECT_TRUE(item.at("pin_id").is_null());
  EXPECT_TRUE(item.at("baseline_health").is_null());
  EXPECT_TRUE(item.at("forget_at").is_null());  // no silentAgents retention
  EXPECT_FALSE(item.contains("labels"));        // absent in rollout agent lists
  EXPECT_FALSE(item.contains("render_error"));

  // A pin of the agent decides instead; a finished rollout lists the same
  // assignments without deciding anything.
  sql("INSERT INTO pin (id, tenant_id, agent_instance_id, revision_id, reason, created_by) "
      "VALUES ($1, $2, $3, 2, 'hold', $4)",
      Uuid::v7(), tenant_, id, caller_.user);
  auto pinned = body_of(list()).at("items").at(0).as_object();
  EXPECT_FALSE(pinned.at("pin_id").is_null());
  EXPECT_TRUE(pinned.at("rollout_id").is_null());
  // The pin wins over the still running rollout, so `rollout_id` is null while the assignment
  // keeps the agent in the list.
  EXPECT_EQ(pinned.at("desired").at("revision"), 2);
  // The pin has to go first, or it would still decide and hide the fall back from the rollout to
  // the release.
  sql("DELETE FROM pin WHERE tenant_id = $1", tenant_);
  sql("UPDATE rollout SET state = 'completed', finished_at = now() WHERE id = $1", rollout_);
  auto done = body_of(list());
  EXPECT_EQ(done.at("total"), 1);
  EXPECT_TRUE(done.at("items").at(0).at("rollout_id").is_null());
  EXPECT_EQ(done.at("items").at(0).at("desired").at("revision"), 1);  // the release
}

TEST_F(RolloutAgents, RefusalsOfTheRequest) {
  struct Case {
    std::string target;
    int status;
    std::string code;
  };
  // The first four cases name an existing rollout, so the refusal comes from the query parameter;
  // the last has no parameters and an unknown rollout.
  const Case cases[] = {
      {"/api/v1/rollouts/RO-1/agents?cursor=%21%21", 400, "invalid_cursor"},
      {"/api/v1/rollouts/RO-1/agents?cursor=" + std::string("YWJj"), 400, "invalid_cursor"},
      {"/api/v1/rollouts/RO-1/agents?stage=first", 400, "invalid_query"},
      {"/api/v1/rollouts/RO-1/agents?limit=many", 400, "invalid_query"},
      {"/api/v1/rollouts/RO-9/agents", 404, "not_found"},
  };
  for (const auto& c : cases) {
    auto reply = get(c.target, {caller_.bearer()});
    EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.body;
    EXPECT_EQ(body_of(reply).at("code"), json::value(c.code)) << c.target;
  }
  // Without a bearer header the request is refused as unauthenticated, although the rollout
  // exists.
  EXPECT_EQ(get("/api/v1/rollouts/RO-1/agents").status, 401);
}

}  // namespace
}  // namespace td::api::mgmt::rollouts
