/*
 * Follows sessions through queueing, claiming and sample storage against a database. The fixture
 * commits one connector and two agents, and the tap helper builds requests served either by the
 * agent itself or by the connector. Tests commit where notifications or a second transaction must
 * see the work, and otherwise stay inside one open transaction. Time is not waited for: expiry is
 * simulated by a negative lifetime or by moving ends_at into the past.
 */
#include "td-store/agents_sessions.hpp"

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

class Sessions : public StoreAgentsTest {
 protected:
  // The rows are committed because the tests open transactions of their own, some of them two at
  // once.
  void SetUp() override {
    StoreAgentsTest::SetUp();
    auto t = tx();
    connector_ = Uuid::v7();
    ok(t.execute(
        "INSERT INTO connector (id, tenant_id, cluster, namespace) VALUES ($1, $2, 'prod', 'obs')",
        connector_, tenant_a));
    auto h = host(t, "node");
    agent_ = agent(t, h.id, "vector", "v-1").id;
    pod_ = agent(t, h.id, "telegraf", "t-1").id;
    ok(t.commit());
  }

  // The connector argument also picks the agent: without one the tap belongs to agent_, with one
  // to pod_. A negative expires gives a session that is already past its expiry when inserted.
  NewAgentSession tap(std::string_view body, std::optional<Uuid> connector = std::nullopt,
                      std::chrono::seconds expires = std::chrono::seconds(60)) {
    NewAgentSession s;
    s.agent_instance_id = connector ? pod_ : agent_;
    s.connector_id = connector;
    s.kind = AgentSessionKind::tap;
    s.body = boost::json::parse(body);
    s.created_by = user_id;
    s.expires_at = core::now() + expires;
    return s;
  }

  Uuid connector_, agent_, pod_;
};

TEST_F(Sessions, InsertNotifiesWhoRunsTheSession) {
  PayloadListener listener(db_, "agent_actions");
  auto t = tx();
  auto served = ok(insert_agent_session(t, tenant_a, tap(R"({"seconds":5})")));
  EXPECT_EQ(served.state, core::SessionState::queued);
  EXPECT_EQ(served.kind, core::SessionKind::tap);
  EXPECT_EQ(served.connector_id, std::nullopt);
  EXPECT_EQ(served.sample_count, 0);
  auto restart = tap("{}", connector_);
  restart.kind = AgentSessionKind::restart;
  auto by_connector = ok(insert_agent_session(t, tenant_a, restart));
  EXPECT_EQ(by_connector.kind, core::SessionKind::restart);
  ok(t.commit());
  // Payloads arrive in insert order: the agent's id for the tap it serves itself, then the
  // connector's id for the restart.
  EXPECT_EQ(listener.payloads(),
            (std::vector<std::string>{agent_.to_string(), connector_.to_string()}));

  auto t2 = tx();
  EXPECT_EQ(ok(find_agent_session_by_id(t2, tenant_a, served.id))->body.as_object().at("seconds"),
            5);
  EXPECT_FALSE(ok(find_agent_session_by_id(t2, tenant_a, Uuid::v7())));
  // Only taps are served to the agent itself.
  auto components = tap("{}");
  components.kind = AgentSessionKind::components;
  // This refusal comes from a database constraint. It is the last statement here because a failed
  // statement leaves a PostgreSQL transaction aborted.
  auto refused = insert_agent_session(t2, tenant_a, components);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().constraint, "agent_session_served_check");
}

TEST_F(Sessions, ClaimTakesTheRunningTapOrTheOldestQueuedOne) {
  auto t = tx();
  auto expired =
      ok(insert_agent_session(t, tenant_a, tap("{}", std::nullopt, std::chrono::seconds(-1))));
  auto first = ok(insert_agent_session(t, tenant_a, tap(R"({"seconds":30})")));
  auto second = ok(insert_agent_session(t, tenant_a, tap("{}")));
  ok(insert_agent_session(t, tenant_a,
                          tap("{}", connector_)));  // a connector's: never claimed here
  ok(t.commit());

  PayloadListener listener(db_, "agent_actions");
  auto t1 = tx();
  auto claimed = ok(claim_agent_session(t1, tenant_a, agent_));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, first.id);
  EXPECT_EQ(claimed->state, core::SessionState::running);
  ASSERT_TRUE(claimed->claimed_at && claimed->ends_at);
  // Exactly 30 seconds can be expected because claimed_at and ends_at are both computed from the
  // same now() in one statement.
  EXPECT_EQ(*claimed->ends_at - *claimed->claimed_at, std::chrono::seconds(30));
  // While it runs, the same tap comes back and nothing else is claimed.
  EXPECT_EQ(ok(claim_agent_session(t1, tenant_a, agent_))->id, first.id);
  ok(t1.commit());
  // Only the first call claimed anything; the second found the tap already running and published
  // nothing.
  EXPECT_EQ(listener.payloads(), std::vector<std::string>{first.id.to_string()});

  auto t2 = tx();
  // The first tap keeps its running state but its end has passed, so it no longer counts as
  // running and the second can be claimed.
  ok(t2.execute("UPDATE agent_session SET ends_at = now() - interval '1 second' WHERE id = $1",
                first.id));
  EXPECT_EQ(ok(claim_agent_session(t2, tenant_a, agent_))->id, second.id);
  ok(t2.execute("UPDATE agent_session SET state = 'done', finished_at = now() WHERE id = $1",
                second.id));
  EXPECT_FALSE(ok(claim_agent_session(t2, tenant_a, agent_)));
  // Claiming passes over an expired session without touching it, so its state is still queued.
  EXPECT_EQ(ok(find_agent_session_by_id(t2, tenant_a, expired.id))->state,
            core::SessionState::queued);
  // The only session for pod_ belongs to a connector, which the claim query excludes.
  EXPECT_FALSE(ok(claim_agent_session(t2, tenant_a, pod_)));
}

TEST_F(Sessions, TapLengthIsAtLeastOneSecond) {
  for (auto body : {R"({})", R"({"seconds":0})", R"({"seconds":-5})", R"({"seconds":null})"}) {
    SCOPED_TRACE(body);
    // A fresh transaction per body, never committed, keeps a tap claimed in one round from being
    // returned as the running one in the next.
    auto t = tx();
    ok(insert_agent_session(t, tenant_a, tap(body)));
    auto claimed = ok(claim_agent_session(t, tenant_a, agent_));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(*claimed->ends_at - *claimed->claimed_at, std::chrono::seconds(1));
  }
  auto t = tx();
  ok(insert_agent_session(t, tenant_a, tap(R"({"seconds":1.5})")));
  // The text 1.5 cannot be cast to bigint, so the claim itself fails; the insert accepted the body
  // because it does not look at seconds.
  EXPECT_FALSE(claim_agent_session(t, tenant_a, agent_));
}

TEST_F(Sessions, ConcurrentClaimsSkipALockedSession) {
  auto t = tx();
  auto only = ok(insert_agent_session(t, tenant_a, tap("{}")));
  ok(t.commit());
  auto t1 = tx();
  EXPECT_EQ(ok(claim_agent_session(t1, tenant_a, agent_))->id, only.id);
  // The first claim is still uncommitted, so this transaction sees the tap as queued but finds its
  // row locked. It is skipped, and no other is left to take.
  auto t2 = tx();
  EXPECT_FALSE(ok(claim_agent_session(t2, tenant_a, agent_)));  // does not wait
}

TEST_F(Sessions, SamplesStayWithinTheLimits) {
  auto t = tx();
  auto running = ok(insert_agent_session(t, tenant_a, tap(R"({"seconds":60})")));
  ASSERT_TRUE(ok(claim_agent_session(t, tenant_a, agent_)));
  SessionRunner self = SessionRunnerAgent{agent_};
  std::vector<boost::json::value> five(5, boost::json::parse(R"({"m":"x"})"));  // 9 bytes each

  // The count limit of 3 cuts the batch of five short, leaving 3 samples and 27 bytes.
  EXPECT_EQ(ok(append_tap_samples(t, tenant_a, running.id, self, 3, tap_sample_bytes_limit, five)),
            3);
  // The tap is full but still running, so the answer is 0 and not an empty optional.
  EXPECT_EQ(ok(append_tap_samples(t, tenant_a, running.id, self, 3, tap_sample_bytes_limit, five)),
            0);
  auto after = ok(find_agent_session_by_id(t, tenant_a, running.id));
  EXPECT_EQ(after->sample_count, 3);
  EXPECT_EQ(after->sample_bytes, 27);
  EXPECT_EQ(ok(t.query_value<std::string>(
                "SELECT string_agg(seq::text, ',' ORDER BY seq) FROM tap_sample")),
            "0,1,2");
  // The byte limit: 27 + 9 fits in 36, the next does not.
  EXPECT_EQ(ok(append_tap_samples(t, tenant_a, running.id, self, 100, 36, five)), 1);
  // Limits below what is already stored are harmless: nothing is added and nothing stored earlier
  // is removed.
  EXPECT_EQ(ok(append_tap_samples(t, tenant_a, running.id, self, 100, 0, five)), 0);
  EXPECT_EQ(ok(append_tap_samples(t, tenant_a, running.id, self, 0, tap_sample_bytes_limit, five)),
            0);

  // Someone else's, or not a running tap: nothing.
  EXPECT_EQ(
      ok(append_tap_samples(t, tenant_a, running.id, SessionRunnerAgent{pod_}, 100, 1000, five)),
      std::nullopt);
  EXPECT_EQ(ok(append_tap_samples(t, tenant_a, running.id, SessionRunnerConnector{connector_}, 100,
                                  1000, five)),
            std::nullopt);
  // The state stays running, so it is the ends_at check for agent-served taps that turns this
  // append away.
  ok(t.execute("UPDATE agent_session SET ends_at = now() - interval '1 second' WHERE id = $1",
               running.id));
  EXPECT_EQ(ok(append_tap_samples(t, tenant_a, running.id, self, 100, 1000, five)), std::nullopt);
}

TEST_F(Sessions, AnEventOverTheByteLimitEndsTheBatch) {
  auto t = tx();
  auto s = ok(insert_agent_session(t, tenant_a, tap("{}", connector_)));
  // The state is set by hand because claim_agent_session takes only sessions without a connector.
  // Leaving ends_at unset does not matter, as the connector's append does not read it.
  ok(t.execute("UPDATE agent_session SET state = 'running', claimed_at = now() WHERE id = $1",
               s.id));
  std::vector<boost::json::value> events{boost::json::string(std::string(100, 'x')),
                                         boost::json::value(1), boost::json::value(2)};
  SessionRunner runner = SessionRunnerConnector{connector_};
  // The string serializes to 102 bytes with its quotes, over the limit of 50. The two one-byte
  // numbers behind it would fit but are not tried.
  EXPECT_EQ(ok(append_tap_samples(t, tenant_a, s.id, runner, 10, 50, events)), 0);
  EXPECT_EQ(ok(find_agent_session_by_id(t, tenant_a, s.id))->sample_count, 0);
  // The same limits accept a one-byte event sent alone, so the oversized event ended its own batch
  // and not the tap.
  EXPECT_EQ(ok(append_tap_samples(t, tenant_a, s.id, runner, 10, 50, {boost::json::value(1)})), 1);
}

}  // namespace
}  // namespace td::store
