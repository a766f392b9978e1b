// The agents of a rollout through the real `taldrin serve`: the
// administrator that `init` made starts a rollout and follows the agents
// it took, page by page and stage by stage.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-store/pg/db.hpp"
#include "testing/api_app.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// Adds nothing to ProgramTest; the name of its own groups the test in the results.
class RolloutAgentsServed : public ProgramTest {};

TEST_F(RolloutAgentsServed, FollowTheAgentsARolloutTook) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  // A fatal failure inside a helper only returns from that helper, so this wrapper is what ends
  // the test when the server does not come up.
  ASSERT_NO_FATAL_FAILURE(serve(db, management));
  const AdminSession session(management);
  ASSERT_TRUE(session.ok());
  const auto ask = [&](std::string_view path) { return session.ask("GET", path, {}); };
  const auto tenant = *core::Uuid::parse(session.who().tenant);

  // Revision 2 adds a Secret; the rollout delivers it to the vector agents.
  auto pool = pool_on(db);
  // Written before the rollout is asked for, since `to_revision` 2 has to exist by then.
  write_spec_files(pool, tenant, {{"secrets/db.toml", secret_toml("db", "ops")}}, "add db");
  auto started =
      session.ask("POST", "/api/v1/rollouts", R"({"agent_kind":"vector","to_revision":2})");
  ASSERT_EQ(started.status, 201) << started.body;
  // Copied into a string of its own, because the parsed JSON is a temporary that is gone after
  // this statement. The id serves the inserts and the second page below.
  const std::string rollout(json::parse(started.body).at("id").as_string());

  // No agent exists yet, so the list is empty but still a 200. The whole body is compared, which
  // also fixes the null cursor and the order of the keys.
  auto empty = ask("/api/v1/rollouts/RO-1/agents");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"total":0,"items":[],"next_cursor":null})");

  // Two enrolled vector agents that the rollout's first stage took, and
  // one it did not. (The controller may have finished the empty rollout
  // meanwhile: its list shows whatever assignments it has.)
  std::vector<std::string> taken;
  // One transaction in the tenant's scope seeds all the rows. The first statement that fails ends
  // the lambda with its error, which the assertion after it prints.
  auto seeded = store::transact(pool, store::TxScope::tenant(tenant), [&](store::Tx& tx) {
    for (const char* name : {"edge-1", "edge-2", "edge-3"}) {
      const auto host = core::Uuid::v7();
      const auto agent = core::Uuid::v7();
      if (auto done = tx.execute("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, $3)", host,
                                 tenant, std::string(name));
          !done)
        return store::StoreResult<void>(std::unexpected(done.error()));
      if (auto done = tx.execute(
              "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version) "
              "VALUES ($1, $2, $3, 'vector', $4, '0.59.0')",
              agent, tenant, host, std::string(name));
          !done)
        return store::StoreResult<void>(std::unexpected(done.error()));
      // edge-3 gets a host and an agent but no assignment, so a total of 2 below shows that the
      // list follows assignments and not every agent of the kind.
      if (std::string_view(name) == "edge-3") continue;
      // The rollout id is text from the API's answer, hence the cast of $2; the other ids are Uuid
      // values already.
      if (auto done = tx.execute(
              "INSERT INTO rollout_assignment (tenant_id, rollout_id, agent_instance_id, "
              "stage_idx, baseline_health) VALUES ($1, $2::uuid, $3, 0, 'healthy')",
              tenant, rollout, agent);
          !done)
        return store::StoreResult<void>(std::unexpected(done.error()));
      taken.push_back(agent.to_string());
    }
    return store::StoreResult<void>();
  });
  ASSERT_TRUE(seeded.has_value()) << seeded.error().message;
  // The pages are expected in the order of the ids, so the expectation is sorted and does not lean
  // on the order in which the ids were made.
  std::sort(taken.begin(), taken.end());

  auto first = ask("/api/v1/rollouts/RO-1/agents?limit=1");
  ASSERT_EQ(first.status, 200) << first.body;
  auto page = json::parse(first.body).as_object();
  // The total counts both assigned agents although the page holds one.
  EXPECT_EQ(page.at("total").as_int64(), 2);
  ASSERT_EQ(page.at("items").as_array().size(), 1u);
  // Refers into `page`, so it must not be used once `page` is assigned the second answer.
  const auto& agent = page.at("items").at(0).as_object();
  EXPECT_EQ(agent.at("id").as_string(), taken[0]);
  EXPECT_EQ(agent.at("kind").as_string(), "vector");
  EXPECT_EQ(agent.at("version").as_string(), "0.59.0");
  EXPECT_EQ(agent.at("baseline_health").as_string(), "healthy");
  EXPECT_TRUE(agent.at("forget_at").is_null());

  // Asks by the rollout's id where the first page used RO-1: both name the same rollout, and the
  // cursor of one works with the other.
  auto second = ask("/api/v1/rollouts/" + rollout +
                    "/agents?limit=1&cursor=" + std::string(page.at("next_cursor").as_string()));
  ASSERT_EQ(second.status, 200) << second.body;
  page = json::parse(second.body).as_object();
  EXPECT_EQ(page.at("items").at(0).at("id").as_string(), taken[1]);
  // The second page is as full as its limit allows, yet it is known to be the last, so no extra
  // empty page follows.
  EXPECT_TRUE(page.at("next_cursor").is_null());

  // Both assignments were inserted with stage_idx 0, so stage 1 has none.
  EXPECT_EQ(json::parse(ask("/api/v1/rollouts/RO-1/agents?stage=1").body).at("total").as_int64(),
            0);
  // A malformed cursor is refused and not taken for the first page.
  auto refused = ask("/api/v1/rollouts/RO-1/agents?cursor=bm90LWEtdXVpZA");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body).at("code").as_string(), "invalid_cursor");
  // Only one rollout was started. An unknown one is a 404, unlike the known but empty one above.
  EXPECT_EQ(ask("/api/v1/rollouts/RO-2/agents").status, 404);
}

}  // namespace
}  // namespace td::taldrin
