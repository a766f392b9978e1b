// Values that agents, connectors and runners report, and what the server
// keeps for them, come back from the store as they were written: member
// order and number texts kept.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "td-core/json_write.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/agents_sessions.hpp"
#include "td-store/agents_status.hpp"
#include "td-store/connector_agent.hpp"
#include "td-store/connectors.hpp"
#include "td-store/fleet_agents.hpp"
#include "td-store/idempotency.hpp"
#include "td-store/live.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/tap_sessions.hpp"
#include "td-store/views_lists.hpp"
#include "testing/store_agents.hpp"
#include "testing/written_json.hpp"

namespace td::store {
namespace {

using td::testing::ok;
using td::testing::StoreAgentsTest;
using td::testing::tenant_a;
using td::testing::user_id;

// Neither in key order nor in jsonb's (shorter keys first), nested too.
constexpr std::string_view WRITTEN = td::testing::kWrittenJsonTexts[1];

// Gives each test a connector, a vector instance and a taldrin-agent instance on one host, all in
// the same tenant, as owners for the values written by the cases.
class AgentValues : public StoreAgentsTest {
 protected:
  void SetUp() override {
    StoreAgentsTest::SetUp();
    auto t = tx();
    connector_ = Uuid::v7();
    ok(t.execute(
        "INSERT INTO connector (id, tenant_id, cluster, namespace) VALUES ($1, $2, 'prod', 'obs')",
        connector_, tenant_a));
    ok(
        t.execute("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
                  "VALUES ($1, 1, '\\x00', 'r')",
                  tenant_a));
    auto h = host(t, "node");
    agent_ = agent(t, h.id, "vector", "v-1").id;
    runner_ = agent(t, h.id, "taldrin-agent", "r-1").id;
    // The cases run in transactions of their own, which see these rows only once they are
    // committed.
    ok(t.commit());
  }

  // Builds a tap session for the vector instance. With by_connector it also names the connector,
  // so that the connector can claim and finish it; otherwise the agent claims it. It expires a
  // minute ahead, so it is still live when a case claims it right after the insert.
  NewAgentSession session(const boost::json::value& body, bool by_connector) {
    NewAgentSession s;
    s.agent_instance_id = agent_;
    if (by_connector) s.connector_id = connector_;
    s.kind = AgentSessionKind::tap;
    s.body = body;
    s.created_by = user_id;
    s.expires_at = core::now() + std::chrono::seconds(60);
    return s;
  }

  // Each case writes `value` through the store's writer (or, where only
  // the agent writes it, as text) and answers what the served read gives.
  using RoundTrip = std::function<boost::json::value(Tx&, const boost::json::value&)>;

  // agent_ owns most of the reported values, runner_ posts the live view's state, and connector_
  // holds the workloads and finishes a session.
  Uuid connector_, agent_, runner_;
};

TEST_F(AgentValues, ComeBackAsWritten) {
  // Parsing keeps the members in the order written, so any reordering seen at the end comes from
  // the way through the store.
  const boost::json::value written = boost::json::parse(WRITTEN);
  struct Case {
    const char* name;
    AgentValues::RoundTrip round_trip;
  };
  const Case cases[] = {
      {"agent_action.data",
       [&](Tx& t, const boost::json::value& v) {
         ok(insert_agent_action(t, tenant_a, agent_, "UPGRADE", v, std::nullopt));
         auto listed = ok(list_agent_actions_newest(t, tenant_a, agent_, 10));
         EXPECT_EQ(listed.size(), 1u);
         // A failed EXPECT does not stop the case, so the empty list is handled before front().
         // The null returned then differs from the written text and fails the final comparison as
         // well.
         return listed.empty() ? boost::json::value() : listed.front().data;
       }},
      {"agent_status_event.detail",
       [&](Tx& t, const boost::json::value& v) {
         // The event goes from in_sync to render_error so that it also counts as a render failure,
         // and a second read path, find_newest_render_failure, can be checked with the same row.
         ok(insert_agent_status_event(t, tenant_a, agent_, "sync", std::string("in_sync"),
                                      "render_error", v));
         auto events = ok(list_agent_status_events(t, tenant_a, agent_, std::nullopt, 10));
         // Comparing JSON objects ignores the order of their members, so this checks content only.
         // The order is checked on the value returned below.
         EXPECT_EQ(ok(find_newest_render_failure(t, tenant_a, agent_)), v);
         EXPECT_EQ(events.size(), 1u);
         return events.empty() ? boost::json::value() : events.front().detail.value_or(nullptr);
       }},
      {"agent_log_entry.attributes",
       [&](Tx& t, const boost::json::value& v) {
         // The value is sent as text and cast to json, which PostgreSQL stores as written; a cast
         // to jsonb would reorder the members.
         ok(
             t.execute("INSERT INTO agent_log_entry (tenant_id, agent_instance_id, ts, level, "
                       "source, message, attributes) VALUES ($1, $2, now(), 'info', 'agent', "
                       "'m', $3::json)",
                       tenant_a, agent_, core::to_json_text(v)));
         auto lines = ok(list_agent_log_entries(t, tenant_a, agent_, {}, 10));
         EXPECT_EQ(lines.size(), 1u);
         return lines.empty() ? boost::json::value() : lines.front().attributes.value_or(nullptr);
       }},
      {"agent_component.payload",
       [&](Tx& t, const boost::json::value& v) {
         ok(
             t.execute("INSERT INTO agent_component (tenant_id, agent_instance_id, component_id, "
                       "unit_id, state, payload) VALUES ($1, $2, 'c', 'u', 'HEALTHY', $3::json)",
                       tenant_a, agent_, core::to_json_text(v)));
         auto rows = ok(list_agent_components(t, tenant_a, agent_));
         EXPECT_EQ(rows.size(), 1u);
         return rows.empty() ? boost::json::value() : rows.front().payload.value_or(nullptr);
       }},
      {"agent_session.body",
       [&](Tx& t, const boost::json::value& v) {
         // Both the row returned by the insert and the one read back by id are checked, since they
         // come from separate statements.
         auto made = ok(insert_agent_session(t, tenant_a, session(v, false)));
         auto found = ok(find_agent_session_by_id(t, tenant_a, made.id));
         EXPECT_EQ(made.body, v);
         return found ? found->body : boost::json::value();
       }},
      {"agent_session.result",
       [&](Tx& t, const boost::json::value& v) {
         // The session starts with an empty body, as only the result is under test. It has to be
         // claimed by the connector before the connector finishes it, and each step must touch
         // exactly one session.
         auto made = ok(insert_agent_session(t, tenant_a, session(boost::json::object(), true)));
         EXPECT_EQ(ok(claim_connector_sessions(t, tenant_a, connector_, 10)).size(), 1u);
         EXPECT_EQ(ok(finish_connector_session(t, tenant_a, connector_, made.id,
                                               core::SessionState::done, v, std::nullopt)),
                   1);
         auto found = ok(find_agent_session_by_id(t, tenant_a, made.id));
         return found ? found->result.value_or(nullptr) : boost::json::value();
       }},
      {"tap_sample.event",
       [&](Tx& t, const boost::json::value& v) {
         // Created without a connector, so the agent itself can claim it.
         ok(insert_agent_session(t, tenant_a, session(boost::json::object(), false)));
         auto claimed = ok(claim_agent_session(t, tenant_a, agent_));
         EXPECT_TRUE(claimed);
         // The calls below need the claimed session's id, so the case ends here with null when
         // nothing was claimed.
         if (!claimed) return boost::json::value();
         // The samples are added in the name of the agent that claimed the session, and the one
         // sample given must be counted as stored.
         EXPECT_EQ(ok(append_tap_samples(t, tenant_a, claimed->id, SessionRunnerAgent{agent_}, 10,
                                         tap_sample_bytes_limit, {v})),
                   1);
         auto samples = ok(list_tap_samples(t, tenant_a, claimed->id, 0, 10));
         EXPECT_EQ(samples.size(), 1u);
         return samples.empty() ? boost::json::value() : samples.front().event;
       }},
      {"live_view.state",
       [&](Tx& t, const boost::json::value& v) {
         // The view names runner_, and the post below comes from the same runner.
         NewLiveView view{Uuid::v7(), runner_, "monitor", "home", std::nullopt, false, user_id};
         ok(insert_live_view(t, tenant_a, view, 30));
         LivePost post;
         post.seq = 1;
         post.state = v;
         EXPECT_EQ(ok(take_runner_live_post(t, tenant_a, view.id, runner_, post)).outcome,
                   LivePostOutcome::stored);
         auto found = ok(fetch_live_view_rows(t, tenant_a, view.id));
         return found ? found->state.value_or(nullptr) : boost::json::value();
       }},
      {"workload.desired",
       [&](Tx& t, const boost::json::value& v) {
         ok(upsert_workload(t, tenant_a, "w", connector_, 1, WorkloadDesired{Bytes(32, 7), v},
                            std::nullopt, std::nullopt));
         auto rows = ok(list_connector_workloads(t, tenant_a, connector_));
         EXPECT_EQ(rows.size(), 1u);
         return rows.empty() ? boost::json::value() : rows.front().desired.value_or(nullptr);
       }},
      {"workload.status",
       [&](Tx& t, const boost::json::value& v) {
         // The desired value is just an empty array, so the written value can reach the result
         // only through the status report.
         ok(upsert_workload(t, tenant_a, "w", connector_, 1,
                            WorkloadDesired{Bytes(32, 7), boost::json::array()}, std::nullopt,
                            std::nullopt));
         WorkloadReport report;
         report.state = "ready";
         report.status = v;
         // One updated row shows that the report found the workload inserted just above for this
         // connector.
         EXPECT_EQ(ok(record_workload_status(t, tenant_a, connector_, "w", report)), 1);
         auto rows = ok(list_connector_workloads(t, tenant_a, connector_));
         EXPECT_EQ(rows.size(), 1u);
         return rows.empty() ? boost::json::value() : rows.front().status;
       }},
      {"idempotency_key.response_headers",
       [&](Tx& t, const boost::json::value& v) {
         const IdempotencyScope scope{user_id, tenant_a};
         // The key is claimed first, then its response is stored and read back, all under the same
         // scope and key.
         EXPECT_TRUE(ok(claim_idempotency_key(t, scope, "k", Bytes(32, 1))));
         ok(store_idempotent_response(t, scope, "k", 201, Bytes{'{', '}'}, v));
         auto found = ok(find_idempotency_record(t, scope, "k"));
         return found ? found->response_headers : boost::json::value();
       }},
  };
  // Each case gets a transaction of its own that is not committed, so the next case does not see
  // its rows. That lets both workload cases use the name w and keeps the counts of claimed
  // sessions at one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = tx();
    // Texts are compared, not values: equality of JSON objects would accept members in another
    // order, and the text also shows a number that is written differently.
    EXPECT_EQ(core::to_json_text(c.round_trip(t, written)), WRITTEN);
  }
}

}  // namespace
}  // namespace td::store
