/*
 * Tests the storage of agent actions, status events and log entries through real transactions, so
 * that the database's own constraints and notifications take part. The fixture commits one host
 * with two agents. Most tests act on the first agent, and some use the second to show that rows
 * stay separate per agent. An action is queued, listed as pending and then acknowledged, and a
 * reload failure is recorded without ending its pending state. Where a statement is expected to
 * fail, nothing else runs in that transaction, because PostgreSQL rejects further statements after
 * an error.
 */
#include "td-store/agents_actions.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "td-store/pg/pg_json.hpp"
#include "testing/store_agents.hpp"

namespace td::store {
namespace {

using td::testing::ok;
using td::testing::PayloadListener;
using td::testing::StoreAgentsTest;
using td::testing::tenant_a;
using td::testing::user_id;

class AgentActions : public StoreAgentsTest {
 protected:
  void SetUp() override {
    StoreAgentsTest::SetUp();
    auto t = tx();
    auto h = host(t, "edge");
    agent_ = agent(t, h.id, "elastic-agent", "e-1").id;
    other_ = agent(t, h.id, "vector", "v-1").id;
    // Committed here because each test opens its own transactions, which would not see uncommitted
    // rows.
    ok(t.commit());
  }
  Uuid agent_, other_;
};

TEST_F(AgentActions, QueuedActionsNotifyTheAgentAndListOldestFirst) {
  // PostgreSQL delivers a notification only to sessions already listening when the sender commits,
  // so the listener comes before the inserts.
  PayloadListener listener(db_, "agent_actions");
  auto t = tx();
  auto first = ok(insert_agent_action(t, tenant_a, agent_, "UPGRADE",
                                      boost::json::parse(R"({"version":"8.15.0"})"), user_id));
  EXPECT_EQ(first.type, "UPGRADE");
  EXPECT_EQ(first.created_by, user_id);
  EXPECT_EQ(first.delivery_count, 0);
  EXPECT_EQ(first.data.as_object().at("version"), "8.15.0");
  auto second =
      ok(insert_agent_action(t, tenant_a, agent_, "SETTINGS", boost::json::object(), std::nullopt));
  auto expired =
      ok(insert_agent_action(t, tenant_a, agent_, "SETTINGS", boost::json::object(), std::nullopt));
  auto superseded =
      ok(insert_agent_action(t, tenant_a, agent_, "SETTINGS", boost::json::object(), std::nullopt));
  // Backdated by one second in SQL, so the row has already expired by the database's clock and no
  // sleep is needed.
  ok(t.execute("UPDATE agent_action SET expires_at = now() - interval '1 second' WHERE id = $1",
               expired.id));
  ok(t.execute("UPDATE agent_action SET superseded_by = $2 WHERE id = $1", superseded.id,
               second.id));
  // Notifications go out at commit. Four inserts for the same agent have run by now, yet one
  // payload is expected.
  ok(t.commit());
  // PostgreSQL folds equal notifications of one transaction into one.
  EXPECT_EQ(listener.payloads(), std::vector<std::string>{agent_.to_string()});

  auto t2 = tx();
  auto pending = ok(list_pending_agent_actions(t2, tenant_a, agent_));
  // Of the four rows, the expired and the superseded one are left out, which leaves the first two.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, first.id);
  EXPECT_EQ(pending[1].id, second.id);
  EXPECT_TRUE(ok(list_pending_agent_actions(t2, tenant_a, other_)).empty());
}

TEST_F(AgentActions, RefusedActionsFailWithTheirConstraint) {
  // Each case breaks one rule: an unknown type, an agent that does not exist, or a creator that
  // does not exist. The constraint name tells which check refused the row.
  struct Case {
    std::string type;
    Uuid agent;
    std::optional<Uuid> creator;
    std::string constraint;
  } cases[] = {
      {"REBOOT", agent_, std::nullopt, "agent_action_type_check"},
      {"UNENROLL", Uuid::v7(), std::nullopt, "agent_action_tenant_id_agent_instance_id_fkey"},
      {"UNENROLL", agent_, Uuid::v7(), "agent_action_created_by_fkey"},
  };
  for (const auto& c : cases) {
    // A fresh transaction per case, since the failed insert aborts the one it ran in.
    auto t = tx();
    auto r = insert_agent_action(t, tenant_a, c.agent, c.type, boost::json::object(), c.creator);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().constraint, c.constraint);
  }
}

TEST_F(AgentActions, AcknowledgementsKeepTheFirstTime) {
  auto t = tx();
  auto action = ok(insert_agent_action(t, tenant_a, agent_, "POLICY_CHANGE", boost::json::object(),
                                       std::nullopt));
  ok(t.commit());
  auto t1 = tx();
  auto failed = ok(ack_agent_action(t1, tenant_a, agent_, action.id, std::string("bad policy")));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->ack_error, "bad policy");
  // now() stands still within a transaction. Committing and acknowledging again in a later one
  // makes equal times evidence that the first was kept.
  ok(t1.commit());
  auto t2 = tx();
  auto again = ok(ack_agent_action(t2, tenant_a, agent_, action.id, std::nullopt));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->acked_at, failed->acked_at);
  // Unlike the time, the error follows the latest acknowledgement: a repeat without an error
  // clears "bad policy".
  EXPECT_EQ(again->ack_error, std::nullopt);
  // An agent cannot acknowledge another agent's action; the result is empty, not an error.
  EXPECT_FALSE(ok(ack_agent_action(t2, tenant_a, other_, action.id, std::nullopt)));
  EXPECT_TRUE(ok(list_pending_agent_actions(t2, tenant_a, agent_)).empty());
}

TEST_F(AgentActions, ReloadFailuresDoNotAcknowledge) {
  auto t = tx();
  auto action = ok(insert_agent_action(t, tenant_a, agent_, "POLICY_CHANGE", boost::json::object(),
                                       std::nullopt));
  // The result is the number of rows updated: 1 for the queued action, 0 for an unknown id.
  EXPECT_EQ(ok(record_agent_reload_failure(t, tenant_a, action.id, "output unreachable")), 1);
  EXPECT_EQ(ok(record_agent_reload_failure(t, tenant_a, Uuid::v7(), "x")), 0);
  auto pending = ok(list_pending_agent_actions(t, tenant_a, agent_));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ack_error, "output unreachable");
  EXPECT_EQ(pending[0].acked_at, std::nullopt);
}

TEST_F(AgentActions, StatusEvents) {
  auto t = tx();
  EXPECT_EQ(ok(insert_agent_status_event(t, tenant_a, agent_, "sync", std::string("in_sync"),
                                         "out_of_sync",
                                         boost::json::parse(R"({"reason":"reload_failed"})"))),
            1);
  EXPECT_EQ(ok(insert_agent_status_event(t, tenant_a, agent_, "health", std::nullopt, "healthy",
                                         std::nullopt)),
            1);
  // Kept last because the refused field aborts the transaction.
  auto bad =
      insert_agent_status_event(t, tenant_a, agent_, "mood", std::nullopt, "happy", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().constraint, "agent_status_event_field_check");
}

TEST_F(AgentActions, LogEntriesKeepTheNewest200) {
  auto base = core::now();
  // Builds messages m<from> to m<from+count-1>, one second apart. Odd numbers carry an instance
  // key, so an even count holds keys in exactly half its entries.
  auto entries = [&](int from, int count) {
    std::vector<AgentLogEntry> out;
    for (int i = from; i < from + count; ++i) {
      out.push_back({base + std::chrono::seconds(i), "ERROR", "output",
                     i % 2 ? std::optional<std::string>("k") : std::nullopt,
                     "m" + std::to_string(i)});
    }
    return out;
  };
  // Returns the smallest message, the row count and the number of rows with a key, as
  // count(column) skips NULL. The pattern admits exactly three digits, so text order equals
  // numeric order.
  auto messages = [&](Tx& t, const Uuid& agent) {
    auto rows =
        ok(t.query("SELECT min(message), count(*), count(instance_key) FROM agent_log_entry "
                   "WHERE agent_instance_id = $1 AND message ~ '^m[0-9]{3}$'",
                   agent));
    return std::tuple(ok(rows[0].get<std::optional<std::string>>(0)),
                      ok(rows[0].get<std::int64_t>(1)), ok(rows[0].get<std::int64_t>(2)));
  };
  auto t = tx();
  ok(append_agent_log_entries(t, tenant_a, agent_, {}));
  // 250 entries, m100 to m349, in one call: the oldest 50 go and m150 to m349 remain, 100 of them
  // odd.
  ok(append_agent_log_entries(t, tenant_a, agent_, entries(100, 250)));
  EXPECT_EQ(messages(t, agent_), std::tuple(std::optional<std::string>("m150"), 200, 100));

  ok(append_agent_log_entries(t, tenant_a, other_, entries(100, 150)));
  // 150 and 50 entries make exactly 200, so m100 survives; the next single entry, m300, pushes it
  // out and m101 becomes the oldest.
  ok(append_agent_log_entries(t, tenant_a, other_, entries(250, 50)));
  EXPECT_EQ(messages(t, other_), std::tuple(std::optional<std::string>("m100"), 200, 100));
  ok(append_agent_log_entries(t, tenant_a, other_, entries(300, 1)));
  EXPECT_EQ(messages(t, other_), std::tuple(std::optional<std::string>("m101"), 200, 100));
}

}  // namespace
}  // namespace td::store
