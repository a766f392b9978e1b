// Two replicas on one database, each keeping its serving view in step from
// the cache channel: a change made through one of them (or straight in the
// database) reaches the other's next poll as soon as its announcement
// arrived, although that replica answered the agent's polls before
// without reading anything.

#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "td-api/agent/body_gate.hpp"
#include "td-api/agent/credentials.hpp"
#include "td-api/liveness/facts_writer.hpp"
#include "td-core/encoding.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/credentials.hpp"
#include "testing/replica_loops.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::agent::vector {
namespace {

using core::Uuid;
using td::testing::HttpReply;

constexpr auto kBound = std::chrono::seconds(10);

using td::testing::ReplicaLoops;

struct Replica {
  std::shared_ptr<state::AppState> state;
  std::optional<td::testing::InProcessServer> server;
  std::optional<ReplicaLoops> loops;
};

class ServingReplicas : public td::testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    a_.state = state_;
    auto built = app::build_app_state(state::AppStateInputs{td::testing::open_store_pool(db_),
                                                            config_, "replica-b", false,
                                                            std::string(40, '0'), keys_, nullptr,
                                                            blobs_});
    if (!built) throw std::runtime_error(built.error().message);
    b_.state = *built;
    for (auto* r : {&a_, &b_}) {
      r->server.emplace(td::testing::served_agent_app(r->state),
                        agent_body_policy(r->state->agent_body_gate));
      r->loops.emplace(r->state);
    }
    await_listening(b_);
  }

  void TearDown() override {
    for (auto* r : {&a_, &b_}) {
      r->loops.reset();
      r->server.reset();
    }
    TenantAppTest::TearDown();
  }

  // Whether the replica applied more than `seen` announcements (its view's
  // epoch moved past it) within `bound`.
  static bool heard_past(const Replica& r, std::uint64_t seen, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (r.state->serving_view->epoch() <= seen) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Announcements reach the replica: its listener session is up.
  void await_listening(Replica& r) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto seen = r.state->serving_view->epoch();
      sql("SELECT pg_notify('td_cache', $1)", "agent:" + Uuid::v7().to_string());
      if (heard_past(r, seen, std::chrono::milliseconds(100))) return;
    }
    FAIL() << "the replica's listener never heard the cache channel";
  }

  template <class T, class... A>
  T value(std::string_view statement, const A&... args) {
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(statement, args...); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  core::Bytes artifact(std::string_view content) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::insert_artifact(tx, tenant_, core::AgentKind::vector, content, {});
    });
    if (!r) throw std::runtime_error(r.error().message);
    return core::Bytes(r->begin(), r->end());
  }

  // An enrolled, approved agent served its desired artifact through A.
  void enroll() {
    const std::string token = generate_enrollment_token();
    sql("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash) "
        "VALUES ($1, $2, 'fleet', 'vector', 'tdn_', $3)",
        Uuid::v7(), tenant_, credential_digest(token));
    auto reply = td::testing::http_fetch(
        a_.server->url("/agent/v1/vector/enroll"),
        {.method = "POST",
         .headers = {"Authorization: Bearer " + token, "Content-Type: application/json"},
         .body = R"({"hostname":"web-1"})"});
    ASSERT_EQ(reply.status, 201) << reply.body;
    auto answer = boost::json::parse(reply.body);
    credential_ = std::string(answer.at("token").as_string());
    agent_ = value<Uuid>("SELECT id FROM agent_instance WHERE external_id = $1",
                         std::string(answer.at("instance_id").as_string()));
    // The tap branch goes beside the heartbeat sink.
    first_ = artifact(
        "[sources.one]\ntype = \"stdin\"\n\n[sinks.taldrin_heartbeat]\ntype = \"http\"\n"
        "inputs = [\"one\"]\nuri = \"https://td.example/agent/v1/vector/heartbeat\"\n");
    // Both writes are announced; B has heard them once this returns, so
    // its first poll below may store what it reads.
    const auto seen = b_.state->serving_view->epoch();
    sql("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1", agent_, first_);
    ASSERT_EQ(poll(a_).status, 200);
    ASSERT_TRUE(
        heard_past(b_, seen + 1, std::chrono::duration_cast<std::chrono::milliseconds>(kBound)));
  }

  HttpReply poll(Replica& r) {
    return td::testing::http_fetch(r.server->url("/agent/v1/vector/config"),
                                   {.headers = {"Authorization: Bearer " + credential_}});
  }

  // B answers the agent from its view: a poll that reads nothing. An
  // announcement of the setup's writes that reaches B only now empties the
  // view once, so the poll after it stores the answer again.
  void expect_b_answers_from_its_view(std::string_view served) {
    auto seen = b_.state->serving_view->epoch();
    auto first = poll(b_);
    ASSERT_EQ(first.status, 200) << first.body;
    for (int tries = 0; tries < 10; ++tries) {
      const auto hits = b_.state->serving_view->hits();
      const auto before = b_.state->serving_view->epoch();
      auto again = poll(b_);
      ASSERT_EQ(again.status, 200) << again.body;
      EXPECT_NE(again.body.find(served), std::string::npos) << again.body;
      if (b_.state->serving_view->hits() > hits) return;
      // Only an announcement since the poll before may keep the view from
      // answering.
      ASSERT_GT(b_.state->serving_view->epoch(), seen);
      seen = before;
    }
    ADD_FAILURE() << "B never answered from its view";
  }

  // Runs the change and waits until B applied an announcement.
  template <class F>
  void change_and_await_b(F change) {
    const auto seen = b_.state->serving_view->epoch();
    change();
    ASSERT_TRUE(
        heard_past(b_, seen, std::chrono::duration_cast<std::chrono::milliseconds>(kBound)));
  }

  Replica a_;
  Replica b_;
  std::string credential_;
  Uuid agent_;
  core::Bytes first_;
};

TEST_F(ServingReplicas, ANewArtifactReachesTheOtherReplicasNextPoll) {
  enroll();
  expect_b_answers_from_its_view("sources.one");
  const auto second = artifact("[sources.two]\ntype = \"stdin\"\n");
  change_and_await_b([&] {
    sql("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1", agent_, second);
  });
  auto reply = poll(b_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("sources.two"), std::string::npos) << reply.body;
  // Recorded as served by B.
  EXPECT_EQ(value<std::string>("SELECT encode(served_artifact, 'hex') FROM agent_instance "
                               "WHERE id = $1",
                               agent_),
            core::hex_encode(second));
}

TEST_F(ServingReplicas, AQuarantineReachesTheOtherReplicasNextPoll) {
  enroll();
  expect_b_answers_from_its_view("sources.one");
  // Quarantined before anything was served: nothing to keep serving.
  change_and_await_b([&] {
    sql("UPDATE agent_instance SET quarantined_at = now(), quarantine_reason = 'test', "
        "served_artifact = NULL WHERE id = $1",
        agent_);
  });
  auto reply = poll(b_);
  EXPECT_EQ(reply.status, 403) << reply.body;
}

TEST_F(ServingReplicas, ARevokedCredentialReachesTheOtherReplicasNextPoll) {
  enroll();
  expect_b_answers_from_its_view("sources.one");
  change_and_await_b([&] {
    auto revoked = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::clear_credential_hash(tx, store::CredentialOwner::agent_instance, tenant_,
                                          agent_);
    });
    ASSERT_TRUE(revoked && *revoked);
  });
  EXPECT_EQ(poll(b_).status, 401);
  EXPECT_EQ(poll(a_).status, 401);
}

TEST_F(ServingReplicas, ATapReachesTheOtherReplicasNextPoll) {
  enroll();
  expect_b_answers_from_its_view("sources.one");
  const Uuid session = Uuid::v7();
  change_and_await_b([&] {
    sql("INSERT INTO agent_session (id, tenant_id, agent_instance_id, kind, body, created_by, "
        "expires_at) VALUES ($1, $2, $3, 'tap', $4::jsonb, $5, now() + interval '1 hour')",
        session, tenant_, agent_,
        std::string(R"({"seconds":60,"max_events":10,"outputs_patterns":["one"]})"),
        make_user("tapper"));
  });
  auto reply = poll(b_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(session.to_string()), std::string::npos) << reply.body;
  EXPECT_EQ(value<std::string>("SELECT state::text FROM agent_session WHERE id = $1", session),
            "running");
  // While it runs, every poll reads it again: none comes from the view.
  const auto hits = b_.state->serving_view->hits();
  EXPECT_NE(poll(b_).body.find(session.to_string()), std::string::npos);
  EXPECT_EQ(b_.state->serving_view->hits(), hits);
}

TEST_F(ServingReplicas, AnActionOrATenantChangeDropsTheOtherReplicasView) {
  enroll();
  expect_b_answers_from_its_view("sources.one");
  change_and_await_b([&] {
    auto queued = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::insert_agent_action(tx, tenant_, agent_, "SETTINGS", boost::json::object(),
                                        std::nullopt);
    });
    ASSERT_TRUE(queued) << queued.error().message;
  });
  // The next poll reads the rows again.
  auto hits = b_.state->serving_view->hits();
  EXPECT_EQ(poll(b_).status, 200);
  EXPECT_EQ(b_.state->serving_view->hits(), hits);

  expect_b_answers_from_its_view("sources.one");
  change_and_await_b(
      [&] { sql("UPDATE tenant SET state = 'deleting', state_since = now() WHERE id = $1", tenant_); });
  EXPECT_EQ(poll(b_).status, 401);
}

// Entries in use are read again before they age out, all in one round
// trip, and keep answering.
TEST_F(ServingReplicas, EntriesInUseAreReadAgainBeforeTheyAgeOut) {
  enroll();
  expect_b_answers_from_its_view("sources.one");
  const auto later = AgentServingView::Clock::now() + AgentServingView::refresh_age;
  EXPECT_EQ(refresh_serving_view_now(*b_.state, later), 1u);
  // Read again just now: nothing is due yet, and half a refresh later
  // neither; a whole one later it is read again, though nobody asked for
  // it since (its agent polled within keep_warm).
  EXPECT_EQ(refresh_serving_view_now(*b_.state, later), 0u);
  EXPECT_EQ(refresh_serving_view_now(*b_.state, later + AgentServingView::refresh_age / 2), 0u);
  EXPECT_EQ(refresh_serving_view_now(*b_.state, later + AgentServingView::refresh_age), 1u);
  const auto hits = b_.state->serving_view->hits();
  EXPECT_EQ(poll(b_).status, 200);
  EXPECT_GT(b_.state->serving_view->hits(), hits);
}

// Heartbeats answered from the view: one that changes only facts goes
// with its group, one that changes nothing writes nothing (its liveness
// waits for the flush), and neither opens a transaction of its own.
TEST_F(ServingReplicas, HeartbeatsFromTheViewWriteFactsInGroupsAndAnUnchangedOneNothing) {
  enroll();
  change_and_await_b([&] {
    sql("UPDATE agent_instance SET health = 'healthy', health_message = NULL, "
        "last_source_ip = '127.0.0.1' WHERE id = $1",
        agent_);
  });
  expect_b_answers_from_its_view("sources.one");
  auto writer = liveness::make_facts_group_writer(b_.state);
  b_.state->facts_writer = writer;
  auto beat = [&](std::string body) {
    return td::testing::http_fetch(
        b_.server->url("/agent/v1/vector/heartbeat"),
        {.method = "POST",
         .headers = {"Authorization: Bearer " + credential_, "Content-Type: application/json"},
         .body = std::move(body)});
  };
  auto row_version = [&] {
    return value<std::string>("SELECT xmin::text FROM agent_instance WHERE id = $1", agent_);
  };

  auto hits = b_.state->serving_view->hits();
  ASSERT_EQ(beat(R"([{"name":"uptime_seconds","namespace":"vector","tags":{},"gauge":{"value":5}}])")
                .status,
            202);
  EXPECT_GT(b_.state->serving_view->hits(), hits);
  EXPECT_EQ(writer->reports(), 1u);
  EXPECT_EQ(writer->groups(), 1u);
  // A gauge is a float: written as one.
  EXPECT_EQ(value<std::string>("SELECT facts->>'uptime_seconds' FROM agent_instance WHERE id = $1",
                               agent_),
            "5.0");

  const auto before = row_version();
  const auto pending = b_.state->liveness->pending();
  hits = b_.state->serving_view->hits();
  ASSERT_EQ(beat("[]").status, 202);
  EXPECT_GT(b_.state->serving_view->hits(), hits);
  EXPECT_EQ(writer->reports(), 1u);
  EXPECT_EQ(row_version(), before);
  EXPECT_GE(b_.state->liveness->pending(), std::max<std::size_t>(pending, 1));
}

}  // namespace
}  // namespace td::api::agent::vector
