/*
 * Seeds agent_instance rows by raw SQL, runs run_agent_status_step_now on them, and compares the
 * rows and agent_status_event entries it leaves with the expected text. Time is never waited for:
 * each age is written as a timestamp in the past. The first test takes the rules one agent at a
 * time from a table and runs the step twice, so a repeated change would show. The second holds a
 * lock on one agent's row from its own transaction while the step runs on another thread, which
 * makes the split into several transactions visible.
 */
#include "td-controllers/jobs/status.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/controllers.hpp"

namespace td::controllers {
namespace {

using Strings = std::vector<std::string>;

// Gives each test its own tenant and controller context. Some queries in the tests name no tenant,
// so their counts hold only while this tenant's agents are the only ones they can see.
class AgentStatusStep : public testing::ControllerTest {
 protected:
  void SetUp() override {
    testing::ControllerTest::SetUp();
    context_ = make_context("status");
    tenant_ = make_tenant("t");
  }
  // Returns the first column of each row. The value is dereferenced unchecked, so a query must
  // yield non-null text there; that is why ids and counts are cast with ::text and a null
  // sync_reason is coalesced.
  Strings texts(std::string_view query) {
    auto rows = platform([&](store::Tx& tx) -> StoreResult<Strings> {
      auto result = tx.query(query);
      if (!result) return store_fail(result.error());
      Strings out;
      for (const auto& row : *result) out.push_back(*row.get<std::string>(0));
      return out;
    });
    // Throwing ends the test with the database's own message, where an empty list would look like
    // a query that found nothing.
    if (!rows) throw std::runtime_error(rows.error().message);
    return *rows;
  }

  std::shared_ptr<ControllerContext> context_;
  Uuid tenant_;
};

// An agent as the step finds it; times are seconds ago (negative: unset).
struct Agent {
  // Serves as both the host's name and the agent's external_id, and must be unique in the table:
  // the insert finds the host by it, and the final check expects exactly one row for it.
  const char* name;
  const char* kind;
  int seen;
  const char* health;
  const char* sync;
  const char* reason;   // sync_reason or null
  // Only equality matters among desired, served and applied: "a" is the wanted artifact in these
  // rows and "b" a different one.
  const char* desired;  // artifact bytes or null
  int desired_since;
  const char* served;
  int served_at;
  const char* applied;
  bool intermittent = false;
  // Gives the agent the enrollment token of the class_default row, whose desired artifact is also
  // 'a'.
  bool class_default_has_it = false;
  // What the step leaves: "health sync reason | events".
  const char* expected;
};

TEST_F(AgentStatusStep, MovesHealthAndSyncByTheirRules) {
  // Ages keep growing while the test runs, so rows meant to stay under a limit leave ten seconds
  // or more of slack, while rows meant to be over it need only one. For vector the limit is 2 x 60
  // + 60 = 180 seconds: served 170 seconds ago stays updating, 181 becomes reload_failed.
  const Agent agents[] = {
      // Health: more than 3 report intervals, strictly.
      {"tg-181", "telegraf", 181, "healthy", "in_sync", nullptr, nullptr, -1, nullptr, -1, nullptr,
       false, false, "not_reporting in_sync - | health healthy>not_reporting"},
      {"tg-170", "telegraf", 170, "healthy", "in_sync", nullptr, nullptr, -1, nullptr, -1, nullptr,
       false, false, "healthy in_sync - |"},
      {"never-seen", "telegraf", -1, "pending", "in_sync", nullptr, nullptr, -1, nullptr, -1,
       nullptr, false, false, "pending in_sync - |"},
      {"ea-700", "elastic-agent", 700, "healthy", "updating", nullptr, "a", 10000, nullptr, -1,
       nullptr, false, false, "healthy updating - |"},
      {"ea-730", "elastic-agent", 730, "healthy", "updating", nullptr, "a", 10000, nullptr, -1,
       nullptr, false, false, "not_reporting updating - | health healthy>not_reporting"},
      {"already", "taldrin-agent", 1000, "not_reporting", "in_sync", nullptr, nullptr, -1, nullptr,
       -1, nullptr, false, false, "not_reporting in_sync - |"},
      // Served but not applied: 2 x 60 + 60 seconds.
      {"vec-served-181", "vector", 1, "healthy", "updating", nullptr, "a", 500, "a", 181, "b",
       false, false,
       "healthy out_of_sync reload_failed | sync updating>out_of_sync {\"reason\":"
       "\"reload_failed\"}"},
      {"vec-served-170", "vector", 1, "healthy", "updating", nullptr, "a", 500, "a", 170, "b",
       false, false, "healthy updating - |"},
      // An Alloy collector may have no way to prove a load: time alone
      // never fails its reload.
      {"alloy-served-1000", "alloy", 1, "healthy", "updating", nullptr, "a", 1500, "a", 1000, "b",
       false, false, "healthy updating - |"},
      {"alloy-stalled", "alloy", 1, "healthy", "out_of_sync", "watcher_stalled", "a", 1500, "a",
       1000, nullptr, false, false, "healthy updating - | sync out_of_sync>updating"},
      {"alloy-reported", "alloy", 1, "degraded", "out_of_sync", "reload_failed", "a", 1500, "a",
       1000, "b", false, false, "degraded out_of_sync reload_failed |"},
      {"vec-restart", "vector", 1, "healthy", "out_of_sync", "restart_required", "a", 500, "a", 500,
       "b", false, false, "healthy out_of_sync restart_required |"},
      // Not fetched: 2 x 60 seconds.
      {"tg-stalled", "telegraf", 1, "healthy", "updating", nullptr, "a", 121, nullptr, -1, nullptr,
       false, false,
       "healthy out_of_sync watcher_stalled | sync updating>out_of_sync {\"reason\":"
       "\"watcher_stalled\"}"},
      {"tg-asleep", "telegraf", 200, "healthy", "updating", nullptr, "a", 500, nullptr, -1, nullptr,
       true, false, "not_reporting updating - | health healthy>not_reporting"},
      {"tg-class", "telegraf", 1, "healthy", "updating", nullptr, "a", 500, nullptr, -1, nullptr,
       false, true, "healthy updating - |"},
      // Recovery, and what it leaves alone.
      {"tg-recovers", "telegraf", 1, "healthy", "out_of_sync", "watcher_stalled", "a", 10, "b", 10,
       nullptr, false, false, "healthy updating - | sync out_of_sync>updating"},
      {"ls-reload", "logstash", 1, "healthy", "out_of_sync", "reload_failed", "a", 10, "b", 10,
       nullptr, false, false, "healthy out_of_sync reload_failed |"},
      {"tg-ambiguous", "telegraf", 1, "healthy", "out_of_sync", "ambiguous_address", "a", 10, "b",
       10, nullptr, false, false, "healthy out_of_sync ambiguous_address |"},
      // No sync rule at all.
      {"render-error", "telegraf", 1, "healthy", "render_error", nullptr, "a", 1000, nullptr, -1,
       nullptr, false, false, "healthy render_error - |"},
      {"applied", "telegraf", 1, "healthy", "out_of_sync", "watcher_stalled", "a", 1000, nullptr,
       -1, "a", false, false, "healthy out_of_sync watcher_stalled |"},
      {"host-agent", "taldrin-agent", 1, "healthy", "out_of_sync", "watcher_stalled", "a", 1000,
       nullptr, -1, nullptr, false, false, "healthy out_of_sync watcher_stalled |"},
  };
  const Uuid token = Uuid::v7();
  // Under the replica role PostgreSQL skips ordinary triggers, foreign-key checks among them, so
  // rows may name an enrollment token that is never inserted.
  std::string sql = "SET session_replication_role = replica; SET search_path = taldrin;";
  // Every agent below has version '1.0', but only tg-class also carries this token. It therefore
  // stays updating after 500 seconds without a fetch, where tg-stalled fails at 121.
  sql += fmt::format(
      "INSERT INTO class_default (tenant_id, enrollment_token_id, agent_version, "
      "desired_artifact) VALUES ('{}', '{}', '1.0', 'a');",
      tenant_.to_string(), token.to_string());
  // Zero would mean now; only a negative age becomes NULL.
  const auto ago = [](int seconds) {
    return seconds < 0 ? std::string("NULL")
                       : fmt::format("now() - interval '{} seconds'", seconds);
  };
  const auto bytes = [](const char* b) {
    return b ? fmt::format("'{}'::bytea", b) : std::string("NULL");
  };
  // The database generates the host's id, so the agent's insert selects it back by tenant and
  // name. Values are pasted into the SQL without escaping, so the table must keep to text without
  // quotes.
  for (const auto& a : agents)
    sql += fmt::format(
        "INSERT INTO host (id, tenant_id, name, availability) VALUES (gen_random_uuid(), '{0}', "
        "'{1}', '{2}');"
        "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version, "
        "enrollment_token_id, last_seen_at, health, sync, sync_reason, desired_artifact, "
        "desired_since, served_artifact, served_at, applied_artifact) SELECT gen_random_uuid(), "
        "'{0}', id, '{3}', '{1}', '1.0', {4}, {5}, '{6}', '{7}', {8}, {9}, {10}, {11}, {12}, {13} "
        "FROM host WHERE tenant_id = '{0}' AND name = '{1}';",
        tenant_.to_string(), a.name, a.intermittent ? "intermittent" : "always_on", a.kind,
        a.class_default_has_it ? "'" + token.to_string() + "'" : std::string("NULL"), ago(a.seen),
        a.health, a.sync, a.reason ? fmt::format("'{}'", a.reason) : "NULL", bytes(a.desired),
        ago(a.desired_since), bytes(a.served), ago(a.served_at), bytes(a.applied));
  // The script goes out in one call, so its SET statements are in force for the inserts that
  // follow them.
  admin(sql);

  ASSERT_TRUE(run_agent_status_step_now(*context_, tenant_));
  // Run again: nothing changes twice.
  ASSERT_TRUE(run_agent_status_step_now(*context_, tenant_));
  for (const auto& a : agents) {
    // concat_ws skips nulls: an agent without events has a null aggregate and its text ends at the
    // '|', and an event without detail ends after its values. A second event, such as one from the
    // repeated run, would appear after "; ".
    const Strings state = texts(fmt::format(
        "SELECT concat_ws(' ', health, sync, coalesce(sync_reason, '-'), '|', "
        "(SELECT string_agg(concat_ws(' ', field, from_value || '>' || to_value, detail::text), "
        "'; ' ORDER BY e.id) FROM agent_status_event e WHERE e.agent_instance_id = i.id)) "
        "FROM agent_instance i WHERE external_id = '{}'",
        a.name));
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0], a.expected) << a.name;
  }
  // DISTINCT folds the agents the step changed into one message. The agent "already" is left out
  // because it was seeded as not_reporting with no message, and the step does not touch it.
  EXPECT_EQ(texts("SELECT DISTINCT health_message FROM agent_instance WHERE health = "
                  "'not_reporting' AND external_id <> 'already'"),
            Strings{std::string(NOT_REPORTING_MESSAGE)});
}

// A fleet's changes are written a few agents at a time: while the step
// waits for the row of the last agent it reaches, the agents before it are
// already written and their rows free, and once the row is free the step
// finishes with every agent changed once.
TEST_F(AgentStatusStep, WritesAFleetsChangesAFewAgentsAtATime) {
  // 2 x 64 + 1 = 129 agents: two full transactions and a third that holds a single agent, the one
  // whose row is locked.
  const std::size_t n = 2 * agent_changes_per_transaction + 1;
  std::string sql = "SET session_replication_role = replica; SET search_path = taldrin;";
  for (std::size_t i = 0; i < n; ++i)
    sql += fmt::format(
        "INSERT INTO host (id, tenant_id, name) VALUES (gen_random_uuid(), '{0}', 'h-{1}');"
        "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, last_seen_at, "
        "health, sync) SELECT gen_random_uuid(), '{0}', id, 'telegraf', 'tg-{1}', "
        "now() - interval '200 seconds', 'healthy', 'in_sync' FROM host "
        "WHERE tenant_id = '{0}' AND name = 'h-{1}';",
        tenant_.to_string(), i);
  admin(sql);
  // The agent the step reaches last: it reads the agents as this does.
  const Strings order = texts(fmt::format(
      "SELECT id::text FROM agent_instance WHERE tenant_id = '{}'", tenant_.to_string()));
  ASSERT_EQ(order.size(), n);

  auto holder = store::begin_platform_tx(*pool_);
  ASSERT_TRUE(holder);
  // FOR UPDATE blocks another transaction's update of this row but not plain reads, so the step
  // can still read all the agents, and the counting query below is not held up either.
  ASSERT_TRUE(holder->query("SELECT 1 FROM agent_instance WHERE id = $1::uuid FOR UPDATE",
                            order.back()));
  // Starts as a failure, so the final check passes only if the step really assigned a success.
  Result<void> stepped = fail("not run");
  // Needs its own thread, because the step blocks until this one releases the row. Until the join,
  // checks must be EXPECT: an ASSERT would return with the thread still joinable, and its
  // destructor would end the process.
  std::thread step([&] { stepped = run_agent_status_step_now(*context_, tenant_); });
  // Reads in a separate transaction, so it counts only changes that are already committed.
  const auto changed = [&] {
    return texts("SELECT count(*)::text FROM agent_instance WHERE health = 'not_reporting'")[0];
  };
  std::string seen;
  // Waits at most about 500 x 20 ms = 10 seconds, and stops as soon as 128 changed agents are
  // visible.
  for (int i = 0; i < 500 && seen != std::to_string(n - 1); ++i) {
    seen = changed();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // With everything in one transaction this would still be 0, as the locked row would hold back
  // the commit.
  EXPECT_EQ(seen, std::to_string(n - 1));
  // Must come before the join: the step is waiting for this lock, and joining first would hang.
  holder->rollback();
  step.join();
  ASSERT_TRUE(stepped) << stepped.error().message;
  EXPECT_EQ(changed(), std::to_string(n));
  // One health event for each agent shows that no batch was written twice.
  EXPECT_EQ(texts("SELECT count(*)::text FROM agent_status_event WHERE field = 'health'"),
            Strings{std::to_string(n)});
}

}  // namespace
}  // namespace td::controllers
