// A Kubernetes connector's life on the real `taldrin serve`, as the
// connector speaks to the agent listener: enrollment, a pod's enrollment,
// reports, its workloads, and a session queued for its pod while its poll
// waits (woken through the database's notification), with the result.

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-store/agents_sessions.hpp"
#include "testing/api_app.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/served_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using core::Uuid;

class ConnectorAgent : public ServedProgramTest {
 protected:
  HttpReply call(std::string method, std::string_view path, std::optional<std::string> body,
                 const std::string& bearer) {
    return http_fetch(
        fmt::format("http://127.0.0.1:{}{}", agent_, path),
        {.method = std::move(method),
         .headers = {"Authorization: Bearer " + bearer, "User-Agent: taldrin-connector/0.4.1"},
         .body = std::move(body)});
  }
};

TEST_F(ConnectorAgent, EnrollsItsPodReportsReadsWorkloadsAndRunsASession) {
  const std::string token = issue_enrollment_token(
      management_, R"({"name":"cluster","agent_kind":"vector","mode":"connector"})");

  auto enrolled = call("POST", "/agent/v1/connector/enroll",
                       R"({"cluster":"prod","namespace":"telemetry","version":"0.4.1",)"
                       R"("local_url":"http://taldrin-connector.telemetry.svc:8080"})",
                       token);
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  const auto connector = boost::json::parse(enrolled.body);
  const Uuid connector_id = *Uuid::parse(connector.at("connector_id").as_string());
  const std::string credential(connector.at("token").as_string());

  auto pod = call("POST", "/agent/v1/connector/instances",
                  R"({"pod":"vector-0","pod_uid":"0c1d","workload":"StatefulSet/vector",)"
                  R"("service_account":"vector"})",
                  credential);
  ASSERT_EQ(pod.status, 201) << pod.body;
  const Uuid instance = *Uuid::parse(boost::json::parse(pod.body).at("instance_id").as_string());

  // A workload of the connector at the revision init wrote.
  in_tenant([&](store::Tx& tx) {
    return tx.execute(
        "INSERT INTO workload (tenant_id, name, connector_id, desired_revision_id, desired_hash, "
        "desired, state) SELECT $1, 'vector', $2, max(id), '\\xab01', '{\"replicas\":1}', "
        "'applying' FROM spec_revision WHERE tenant_id = $1",
        tenant_, connector_id);
  });
  // The server's own controller may mark the row removed at any moment (the
  // spec holds no such Workload); its name and hash are listed either way.
  auto workloads = call("GET", "/agent/v1/connector/workloads", std::nullopt, credential);
  ASSERT_EQ(workloads.status, 200) << workloads.body;
  const auto listed = boost::json::parse(workloads.body).at("workloads").as_array();
  ASSERT_EQ(listed.size(), 1u) << workloads.body;
  EXPECT_EQ(listed[0].at("name"), "vector");
  EXPECT_EQ(listed[0].at("hash"), "ab01");

  auto reported = call(
      "POST", "/agent/v1/connector/report",
      R"({"version":"0.4.1","local_url":"http://taldrin-connector.telemetry.svc:8080",)"
      R"("leader":true,"platform":"kubernetes","workloads":[{"name":"vector","managed":true,)"
      R"("replicas":1,"ready_replicas":1,"pods":[{"name":"vector-0","uid":"0c1d","ready":true}]}],)"
      R"("workload_status":[{"name":"vector","applied_hash":"ab01","state":"ready",)"
      R"("replicas":1,"ready_replicas":1,"updated_replicas":1}]})",
      credential);
  ASSERT_EQ(reported.status, 200) << reported.body;
  EXPECT_EQ(reported.body, R"({"report_interval":15})");
  EXPECT_EQ(in_tenant([&](store::Tx& tx) {
              return tx.query_value<std::string>(
                  "SELECT version || ' ' || (report->>'platform') FROM connector WHERE id = $1",
                  connector_id);
            }),
            "0.4.1 kubernetes");

  // A poll that finds nothing waits; a session queued for the pod wakes it.
  auto waiting = std::async(std::launch::async, [&] {
    return call("GET", "/agent/v1/connector/sessions", std::nullopt, credential);
  });
  auto user = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.query_value<Uuid>("SELECT id FROM app_user WHERE subject = 'root'");
  });
  ASSERT_TRUE(user);
  // Gives the poll a moment to find nothing and wait; it answers the same
  // either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Uuid session = in_tenant([&](store::Tx& tx) -> store::StoreResult<Uuid> {
    store::NewAgentSession s;
    s.agent_instance_id = instance;
    s.connector_id = connector_id;
    s.kind = core::SessionKind::components;
    s.created_by = *user;
    s.expires_at = core::now() + std::chrono::minutes(5);
    auto row = store::insert_agent_session(tx, tenant_, s);
    if (!row) return std::unexpected(row.error());
    return row->id;
  });
  auto polled = waiting.get();
  ASSERT_EQ(polled.status, 200) << polled.body;
  const auto sessions = boost::json::parse(polled.body).at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 1u) << polled.body;
  EXPECT_EQ(sessions[0].at("id").as_string(), session.to_string());
  EXPECT_EQ(sessions[0].at("pod"), "vector-0");

  auto result = call("POST", "/agent/v1/connector/sessions/" + session.to_string(),
                     R"({"done":true,"ok":true,"result":{"components":[]}})", credential);
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(result.body, R"({"stored":0})");
  EXPECT_EQ(in_tenant([&](store::Tx& tx) {
              return tx.query_value<std::string>("SELECT state FROM agent_session WHERE id = $1",
                                                 session);
            }),
            "done");
}

}  // namespace
}  // namespace td::taldrin
