// The connectors routes, with the connector played by the test through its
// own agent API: it enrolls, enrolls its pods, reports, takes the sessions
// the management routes leave for it by its poll and answers them.

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/json.hpp>

#include "td-api/agent/credentials.hpp"
#include "td-api/mgmt/connectors/records.hpp"
#include "td-api/wait/wake_loop.hpp"
#include "td-store/pg/notify.hpp"
#include "testing/api_app.hpp"
#include "testing/seeded_agent.hpp"

namespace td::api::mgmt::connectors {
namespace {

using core::Uuid;
using td::testing::HttpReply;
using td::testing::SeededCaller;

// Runs the management API and the connector's agent API in one process over one shared state and a
// real database. Management calls go through the base fixture's get and send, agent calls through
// agent_call to a second server. A Connector pairs the id and bearer token from the enroll reply,
// and enroll_pod, report and poll act in its name. A test may start only once the notification
// listener is confirmed and the wake loop has its thread. Conditions the APIs would not produce on
// request are written by SQL, and the last two tests call the record readers directly.
struct Connector {
  Uuid id;
  std::string token;
};

class ConnectorsRoutes : public td::testing::ApiAppTest {
 protected:
  // As `serve` runs it: the replica's notification listener feeds the
  // wake loop, which wakes the waiters of the sessions and the polls.
  void SetUp() override {
    // The base fixture goes first, because the hook below reads pool_. The hook itself has to be
    // set before start(), which builds the state it is run on.
    ApiAppTest::SetUp();
    std::promise<void> listening;
    // The flag is shared and captured by value, so it outlives SetUp. If the listener reports
    // listening again later, call_once skips the body and the promise, by then out of scope, is
    // not touched.
    auto once = std::make_shared<std::once_flag>();
    prepare_state_ = [&](state::AppState& s) {
      wait::start_waiter_wake_loop(io_.get_executor(), s.notifications, s.waiters);
      store::ListenerOptions notify;
      // A PostgreSQL LISTEN belongs to one session, so the listener gets the parameters for a
      // connection of its own instead of borrowing one from the pool.
      notify.connect_params = pool_->direct_options.params;
      notify.on_listening = [&listening, once] {
        std::call_once(*once, [&] { listening.set_value(); });
      };
      notify_.emplace(s.notifications, notify);
    };
    start();
    // PostgreSQL does not keep a notification for a session that is not listening yet. Without
    // this wait a test's first wake could be lost and its request would run into its timeout.
    ASSERT_EQ(listening.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The wake loop was only started on io_ in the hook; it makes progress from here on. The work
    // guard keeps run() from returning while nothing is pending.
    wake_thread_ = std::thread([this] { io_.run(); });
    // The agent app is built over the same state_, so a session queued by a management request is
    // there for the connector's next poll.
    agents_.emplace(td::testing::served_agent_app(state_));
    admin_ = seed_tenant_caller("acme", "admin");
  }

  void TearDown() override {
    // The order matters: the guard goes and the context stops so that run() returns, the thread is
    // joined, and the listener is destroyed last, when nothing can be running on the loop. The
    // joinable test covers a SetUp that ended before the thread was started.
    work_.reset();
    io_.stop();
    if (wake_thread_.joinable()) wake_thread_.join();
    notify_.reset();
  }

  // Reads one value in the platform scope, not in a tenant's, so a statement that means one tenant
  // has to name it. A failed query throws and thereby ends the test, since no value could be
  // returned.
  template <class T, class... A>
  T value(std::string_view statement, const A&... args) {
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(statement, args...); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // A caller of the same tenant with one role.
  SeededCaller member(std::string_view role) {
    SeededCaller c;
    c.tenant = admin_.tenant;
    // The random part keeps user names distinct when a test asks for the same role twice.
    c.user = make_user(std::string(role) + "-" + Uuid::v7().to_string());
    add_member(*c.tenant, c.user);
    bind_role(*c.tenant, c.user, role);
    c.token = issue_token(c.tenant, c.user);
    return c;
  }

  // The bearer is a parameter because it changes over a connector's life: the enrollment token for
  // the enroll call, the connector's own token for the calls after it.
  HttpReply agent_call(std::string method, std::string_view path, std::optional<std::string> body,
                       const std::string& bearer) {
    return td::testing::http_fetch(agents_->url(path), {.method = std::move(method),
                                                        .headers = {"Authorization: Bearer " + bearer},
                                                        .body = std::move(body)});
  }

  Connector enroll(std::string_view cluster, std::string_view ns) {
    // The row gets only the digest; the plain text stays in this function and is sent as the
    // bearer below. The name uses the eight characters after the first four, which keeps the rows
    // apart when a test enrolls several connectors.
    const std::string text = agent::generate_enrollment_token();
    sql("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
        "mode) VALUES ($1, $2, $3, 'vector', 'tdn_', $4, 'connector')",
        Uuid::v7(), *admin_.tenant, "token-" + text.substr(4, 8),
        agent::credential_digest(text));
    boost::json::object body{{"cluster", cluster},
                             {"namespace", ns},
                             {"version", "0.4.1"},
                             {"local_url", "http://connector.td.svc:8080"}};
    auto reply = agent_call("POST", "/agent/v1/connector/enroll", boost::json::serialize(body), text);
    if (reply.status != 201) throw std::runtime_error("enroll: " + reply.body);
    auto json = boost::json::parse(reply.body);
    // From here on the test uses the token of the reply; the enrollment token is dropped with this
    // function.
    return {*Uuid::parse(json.at("connector_id").as_string()),
            std::string(json.at("token").as_string())};
  }

  // Makes the pod an agent instance of the connector and returns that instance's id, which is the
  // id the /agents/{id} routes take. The workload is sent with its kind, as StatefulSet/vector,
  // and is read back as plain vector.
  Uuid enroll_pod(const Connector& c, std::string_view pod) {
    boost::json::object body{{"pod", pod},
                             {"pod_uid", std::string(pod) + "-uid"},
                             {"workload", "StatefulSet/vector"},
                             {"service_account", "vector"}};
    auto reply =
        agent_call("POST", "/agent/v1/connector/instances", boost::json::serialize(body), c.token);
    if (reply.status != 201) throw std::runtime_error("pod: " + reply.body);
    return *Uuid::parse(boost::json::parse(reply.body).at("instance_id").as_string());
  }

  HttpReply report(const Connector& c, std::string body) {
    return agent_call("POST", "/agent/v1/connector/report", std::move(body), c.token);
  }

  // One poll of the connector's sessions: the sessions handed out.
  boost::json::array poll(const Connector& c) {
    auto reply = agent_call("GET", "/agent/v1/connector/sessions", std::nullopt, c.token);
    // ASSERT would not compile here, as it returns void from a function that has a value to
    // return. After a failed status the parse below still runs and throws if the reply has no
    // sessions.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return boost::json::parse(reply.body).at("sessions").as_array();
  }

  static void expect_problem(const HttpReply& reply, int status, std::string_view code,
                             std::string_view detail) {
    EXPECT_EQ(reply.status, status) << reply.body;
    auto json = boost::json::parse(reply.body);
    EXPECT_EQ(json.at("code").as_string(), code) << reply.body;
    EXPECT_EQ(json.at("detail").as_string(), detail) << reply.body;
  }

  // The guard is built from io_'s executor, so io_ has to be declared before it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread wake_thread_;
  std::optional<store::NotificationListener> notify_;
  std::optional<td::testing::InProcessServer> agents_;
  SeededCaller admin_;
};

TEST_F(ConnectorsRoutes, ConnectorsAreListedByClusterAndNamespaceWithTheirReports) {
  auto empty = get("/api/v1/connectors", {admin_.bearer()});
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"items":[]})");
  EXPECT_EQ(get("/api/v1/workloads", {admin_.bearer()}).body, R"({"items":[]})");

  // Enrolled in the reverse of the expected order, so a list in enrollment order would fail the
  // name checks below.
  const Connector b = enroll("b", "ns1");
  const Connector a2 = enroll("a", "ns2");
  const Connector a1 = enroll("a", "ns1");
  enroll_pod(a1, "vector-0");
  enroll_pod(a1, "vector-1");
  ASSERT_EQ(report(a1, R"({"version":"0.5.0","local_url":"http://c2","leader":true,)"
                       R"("platform":"openshift","workloads":[],"workload_status":[]})")
                .status,
            200);
  // Long silent; b as if it never reported.
  sql("UPDATE connector SET last_seen_at = now() - interval '2 minutes' WHERE id = $1", a2.id);
  sql("UPDATE connector SET last_seen_at = NULL WHERE id = $1", b.id);

  auto reply = get("/api/v1/connectors", {admin_.bearer()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto items = boost::json::parse(reply.body).at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("name"), "a/ns1");
  EXPECT_EQ(items[1].at("name"), "a/ns2");
  EXPECT_EQ(items[2].at("name"), "b/ns1");
  EXPECT_EQ(items[0].at("id").as_string(), a1.id.to_string());
  // The first connector has just reported. The second was last seen 120 seconds ago, past the 45
  // second limit, and the third has no time at all, so both are offline.
  EXPECT_EQ(items[0].at("online"), true);
  EXPECT_EQ(items[0].at("platform"), "openshift");
  EXPECT_EQ(items[0].at("instances"), 2);
  EXPECT_EQ(items[1].at("online"), false);
  EXPECT_EQ(items[2].at("online"), false);
  EXPECT_TRUE(items[2].at("last_seen_at").is_null());
  // Without a report the platform is null, while the workloads are an empty array and not null, so
  // a client can loop over them without a check.
  EXPECT_TRUE(items[2].at("platform").is_null());
  EXPECT_EQ(items[2].at("workloads"), boost::json::array());
  EXPECT_EQ(items[2].at("instances"), 0);
  // A boost::json object keeps its keys in the order they were parsed, so this compares the order
  // of the fields in the body as well as their names.
  std::vector<std::string> keys;
  for (const auto& entry : items[0].as_object()) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "cluster", "namespace", "version",
                                            "assurance", "online", "last_seen_at", "enrolled_at",
                                            "enrollment_token_id", "platform", "images",
                                            "workloads", "conditions", "instances"}));
}

TEST_F(ConnectorsRoutes, AConnectorIsReadWithItsPods) {
  const Connector c = enroll("prod", "obs");
  const Uuid pod = enroll_pod(c, "vector-0");
  // A pod whose recorded name is not text.
  const Uuid odd = enroll_pod(c, "vector-1");
  // Puts the number 7 where a string belongs. The pod must then read as null, and neither the
  // entry nor the whole answer may be lost over it.
  sql("UPDATE agent_instance SET facts = jsonb_set(facts, '{pod}', '7') WHERE id = $1", odd);

  auto reply = get("/api/v1/connectors/" + c.id.to_string(), {admin_.bearer()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto json = boost::json::parse(reply.body).as_object();
  EXPECT_EQ(json.at("name"), "prod/obs");
  EXPECT_EQ(json.at("instances"), 2);
  auto list = json.at("instance_list").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id").as_string(), pod.to_string());
  // The host name is put together from cluster, namespace and pod, which keeps equal pod names in
  // two namespaces apart.
  EXPECT_EQ(list[0].at("host"), "prod.obs.vector-0");
  EXPECT_EQ(list[0].at("pod"), "vector-0");
  EXPECT_EQ(list[0].at("workload"), "vector");
  EXPECT_TRUE(list[1].at("pod").is_null());

  const struct {
    const char* name;
    std::string target;
  } missing[] = {{"not a UUID", "/api/v1/connectors/abc"},
                 {"unknown", "/api/v1/connectors/" + Uuid::v7().to_string()}};
  // An unreadable id and an unknown one get the same answer, so a client needs to handle only one
  // case.
  for (const auto& m : missing) {
    SCOPED_TRACE(m.name);
    expect_problem(get(m.target, {admin_.bearer()}), 404, "not_found", "connector not found");
  }
  // Another tenant's caller does not see it.
  auto other = seed_tenant_caller("other", "admin");
  expect_problem(get("/api/v1/connectors/" + c.id.to_string(), {other.bearer()}), 404, "not_found",
                 "connector not found");
  // The gate comes before the path is read.
  auto viewer = member("viewer");
  // The id is malformed and would give 404 to an admin; the 403 shows that the role is checked
  // first.
  expect_problem(get("/api/v1/connectors/abc", {viewer.bearer()}), 403, "authz.denied",
                 "no role grants connector.read");
}

// The path's id is read in any of its standard text forms: 32 digits, the
// hyphenated form in braces or after urn:uuid:, digits of either case.
TEST_F(ConnectorsRoutes, TheIdIsReadInEachOfItsTextForms) {
  const Connector c = enroll("prod", "obs");
  // A second connector, to show at the end that the delete by urn form removed the named one and
  // nothing else.
  const Connector other = enroll("prod", "other");
  const std::string hyphenated = c.id.to_string();
  std::string digits, upper;
  for (char ch : hyphenated) {
    if (ch != '-') digits += ch;
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  // %7B and %7D are the braces, percent-encoded for the path. Whatever form was asked for, the
  // answer gives the id in lower case with hyphens.
  for (const std::string& form :
       {digits, upper, "%7B" + hyphenated + "%7D", "urn:uuid:" + hyphenated, "URN:UUID:" + upper}) {
    SCOPED_TRACE(form);
    auto reply = get("/api/v1/connectors/" + form, {admin_.bearer()});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(boost::json::parse(reply.body).at("id").as_string(), hyphenated);
  }
  // Near misses are no id.
  for (const std::string& form : {"%7B" + digits + "%7D", "%7B" + hyphenated, digits + "0",
                                  "urn:uuid:" + digits, "%20" + hyphenated}) {
    SCOPED_TRACE(form);
    expect_problem(get("/api/v1/connectors/" + form, {admin_.bearer()}), 404, "not_found",
                   "connector not found");
  }
  auto gone = send("DELETE", "/api/v1/connectors/urn:uuid:" + upper, {admin_.bearer()});
  ASSERT_EQ(gone.status, 204) << gone.body;
  auto list = boost::json::parse(get("/api/v1/connectors", {admin_.bearer()}).body);
  ASSERT_EQ(list.at("items").as_array().size(), 1u);
  EXPECT_EQ(list.at("items").as_array()[0].at("id").as_string(), other.id.to_string());
}

TEST_F(ConnectorsRoutes, ForgettingAConnectorRemovesItsPodsTheirHostsAndItsCredential) {
  const Connector c = enroll("prod", "obs");
  for (const char* pod : {"vector-0", "vector-1", "vector-2"}) enroll_pod(c, pod);
  // Each pod enrolled so far has brought one host, which gives the delete something to remove
  // besides the instances.
  ASSERT_EQ(value<std::int64_t>("SELECT count(*) FROM host WHERE tenant_id = $1", *admin_.tenant),
            3);
  const Connector keep = enroll("prod", "other");
  // The same pod name under another namespace is a host of its own and must outlive the delete.
  enroll_pod(keep, "vector-0");

  // An operator reads connectors but may not forget one, whatever the id.
  auto op = member("operator");
  EXPECT_EQ(get("/api/v1/connectors", {op.bearer()}).status, 200);
  for (const std::string& id : {c.id.to_string(), std::string("abc")})
    expect_problem(send("DELETE", "/api/v1/connectors/" + id, {op.bearer()}), 403, "authz.denied",
                   "no role grants tenant.admin");
  expect_problem(send("DELETE", "/api/v1/connectors/abc", {admin_.bearer()}), 404, "not_found",
                 "connector not found");

  auto gone = send("DELETE", "/api/v1/connectors/" + c.id.to_string(), {admin_.bearer()});
  ASSERT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_instance WHERE connector_id = $1", c.id),
            0);
  // Four hosts stood before the delete: three of the forgotten connector and one of the other.
  // Only the last is left.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM host WHERE tenant_id = $1", *admin_.tenant),
            1);
  // The audit event keeps the name and the count of pods in its details, since the rows they came
  // from are gone by now.
  EXPECT_EQ(value<std::string>("SELECT (details->>'name') || ' ' || (details->>'instances') "
                               "FROM audit_event WHERE action = 'connector.delete' AND "
                               "object_id = $1",
                               c.id.to_string()),
            "prod/obs 3");
  // The forgotten connector's credential no longer authenticates; the
  // other connector's still does.
  auto refused = report(c, R"({"version":"0.5.0","local_url":"http://c2","leader":false})");
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(report(keep, R"({"version":"0.5.0","local_url":"http://c2","leader":false})").status,
            200);
  auto list = boost::json::parse(get("/api/v1/connectors", {admin_.bearer()}).body);
  ASSERT_EQ(list.at("items").as_array().size(), 1u);
  EXPECT_EQ(list.at("items").as_array()[0].at("name"), "prod/other");
}

TEST_F(ConnectorsRoutes, LiveComponentsAreAskedOfTheConnectorAndAnsweredWhenItAnswers) {
  const Connector c = enroll("prod", "obs");
  const Uuid pod = enroll_pod(c, "vector-0");
  const std::string target = "/api/v1/agents/" + pod.to_string() + "/live";

  // The request stays open until the connector answers, so it needs a thread of its own while this
  // one plays the connector.
  auto waiting = std::async(std::launch::async, [&] { return get(target, {admin_.bearer()}); });
  // The connector's poll hands the session out once the request queued it.
  boost::json::array sessions;
  while (sessions.empty()) sessions = poll(c);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].at("kind"), "components");
  EXPECT_EQ(sessions[0].at("instance_id").as_string(), pod.to_string());
  EXPECT_EQ(sessions[0].at("pod"), "vector-0");
  const std::string session(sessions[0].at("id").as_string());
  // Posting the result ends the session and wakes the waiting request. The result object is handed
  // on to the caller unchanged, as the body check below shows.
  auto posted = agent_call("POST", "/agent/v1/connector/sessions/" + session,
                           R"({"done":true,"ok":true,"result":{"components":[]}})", c.token);
  ASSERT_EQ(posted.status, 200) << posted.body;

  auto reply = waiting.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"state":"done","error":null,"result":{"components":[]}})");
}

TEST_F(ConnectorsRoutes, LiveComponentsNotAnsweredInTimeGiveTheSessionsState) {
  const Connector c = enroll("prod", "obs");
  const Uuid pod = enroll_pod(c, "vector-0");
  // Nobody polls in this test, so the request waits out its time. That is still a 200: the state
  // tells the caller that the session is queued, with neither error nor result.
  auto reply = get("/api/v1/agents/" + pod.to_string() + "/live", {admin_.bearer()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"state":"queued","error":null,"result":null})");
  // Giving up the wait does not cancel the session. Its row stays queued, so a later poll could
  // still take it.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_session WHERE agent_instance_id = $1 "
                                "AND kind = 'components' AND state = 'queued'",
                                pod),
            1);
}

TEST_F(ConnectorsRoutes, ARestartIsQueuedForTheConnectorAndAudited) {
  const Connector c = enroll("prod", "obs");
  const Uuid pod = enroll_pod(c, "vector-0");
  const std::string target = "/api/v1/agents/" + pod.to_string() + "/restart";
  std::vector<std::string> ids;
  // Asking twice gives two sessions with different ids; a second restart is not merged into one
  // still waiting.
  for (int i = 0; i < 2; ++i) {
    auto reply = send("POST", target, {admin_.bearer()});
    ASSERT_EQ(reply.status, 202) << reply.body;
    ids.emplace_back(boost::json::parse(reply.body).at("id").as_string());
  }
  EXPECT_NE(ids[0], ids[1]);
  // The agent's id is read in the same text forms as a connector's.
  std::string digits;
  for (char ch : pod.to_string())
    if (ch != '-') digits += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& form : {digits, "%7B" + pod.to_string() + "%7D", "urn:uuid:" + digits}) {
    SCOPED_TRACE(form);
    auto reply = send("POST", "/api/v1/agents/" + form + "/restart", {admin_.bearer()});
    // The urn form here wraps bare digits without hyphens, which is no id, so it alone gets 404
    // and queues nothing.
    EXPECT_EQ(reply.status, form.starts_with("urn") ? 404 : 202) << reply.body;
  }
  auto sessions = poll(c);
  // Two restarts from the first loop and one each for the bare digits and the braces make four.
  // One poll hands out all of them, with the earliest first.
  ASSERT_EQ(sessions.size(), 4u);
  EXPECT_EQ(sessions[0].at("kind"), "restart");
  EXPECT_EQ(sessions[0].at("id").as_string(), ids[0]);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM audit_event WHERE action = 'agent.restart' "
                                "AND object_id = $1",
                                pod.to_string()),
            4);

  // A viewer is refused at the gate; nothing is queued.
  auto viewer = member("viewer");
  expect_problem(send("POST", target, {viewer.bearer()}), 403, "authz.denied",
                 "no role grants host.operate");
  // The count covers every tenant and still stands at four, so the refused request left no row
  // behind.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_session WHERE kind = 'restart'"), 4);
}

TEST_F(ConnectorsRoutes, AgentsNotEnrolledThroughAConnectorAreRefused) {
  // Seeds an approved agent straight into the store, with no connector involved, which no call of
  // the connector's API could bring about.
  auto direct = store::transact(*pool_, store::TxScope::tenant(*admin_.tenant), [&](store::Tx& tx) {
    return td::testing::seed_approved_agent(tx, *admin_.tenant, core::AgentKind::vector, "web-1",
                                            "web-1");
  });
  ASSERT_TRUE(direct) << direct.error().message;
  const std::string id = direct->row.id.to_string();
  expect_problem(get("/api/v1/agents/" + id + "/live", {admin_.bearer()}), 409,
                 "agent.no_connector", "the agent was not enrolled through a Kubernetes connector");
  expect_problem(send("POST", "/api/v1/agents/" + id + "/restart", {admin_.bearer()}), 409,
                 "agent.no_connector", "the agent was not enrolled through a Kubernetes connector");
  // An unreadable id is answered 404 before the question of a connector comes up.
  expect_problem(get("/api/v1/agents/xyz/live", {admin_.bearer()}), 404, "not_found",
                 "agent not found");
  // The refusals come before anything is queued: the table is empty, not merely free of open
  // sessions.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_session"), 0);
}

TEST(ConnectorRecords, OnlineUntilTheLastReportIsFortyFiveSecondsOld) {
  // One reading of the clock serves all the cases, so the time the test takes cannot push the 44.9
  // second case over the limit.
  const core::Timestamp now = core::now();
  using std::chrono::milliseconds;
  EXPECT_FALSE(connector_online(std::nullopt, now));
  EXPECT_TRUE(connector_online(now - milliseconds(44'900), now));
  // The limit itself counts as offline: 44,900 ms is online, 45,000 ms is not.
  EXPECT_FALSE(connector_online(now - milliseconds(45'000), now));
  EXPECT_FALSE(connector_online(now - milliseconds(60'000), now));
  // A report time one second ahead, as clocks that differ slightly can give, counts as online.
  EXPECT_TRUE(connector_online(now + milliseconds(1'000), now));
}

TEST(ConnectorRecords, ReportListsReadWholeOrNotAtAll) {
  auto parse = [](std::string_view text) { return boost::json::parse(text); };
  // A value that is not an array, be it an object or a string, reads as an empty list and raises
  // no error.
  EXPECT_TRUE(read_report_workloads(parse(R"({"name":"a"})")).empty());
  EXPECT_TRUE(read_report_workloads(parse(R"("a")")).empty());
  // The entry b lacks its replicas, and that drops a and c too. A partial list could be taken for
  // the full set of workloads.
  EXPECT_TRUE(read_report_workloads(parse(
                  R"([{"name":"a","replicas":1},{"name":"b"},{"name":"c","replicas":1}])"))
                  .empty());
  // The count must be a JSON integer: 2.0 parses as a double and "2" as a string, and neither is
  // converted.
  for (const char* replicas : {"2.0", R"("2")"})
    EXPECT_TRUE(
        read_report_workloads(parse(std::string(R"([{"name":"a","replicas":)") + replicas + "}]"))
            .empty())
        << replicas;
  // Only name and replicas are given. The missing fields take defaults: not managed, no ready
  // replicas, no pods.
  auto defaults = read_report_workloads(parse(R"([{"name":"a","replicas":2}])"));
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_FALSE(defaults[0].managed);
  EXPECT_EQ(defaults[0].ready_replicas, 0);
  EXPECT_TRUE(defaults[0].pods.empty());
  auto pods = read_report_workloads(
      parse(R"([{"name":"a","replicas":1,"pods":[{"name":"p","uid":"u","ready":true}]}])"));
  ASSERT_EQ(pods.size(), 1u);
  EXPECT_EQ(pods[0].pods.at(0).restarts, 0);
  // The rule reaches into nested lists: one pod without its uid empties the whole list of
  // workloads.
  EXPECT_TRUE(read_report_workloads(
                  parse(R"([{"name":"a","replicas":1,"pods":[{"name":"p","ready":true}]}])"))
                  .empty());
  EXPECT_TRUE(read_report_images(parse(R"(["a",1,"b"])")).empty());
  // An unknown key is ignored, unlike a missing or mistyped one, so a connector may send fields
  // this reader does not know.
  auto conditions = read_report_conditions(parse(R"([{"type":"t","message":"m","extra":1}])"));
  ASSERT_EQ(conditions.size(), 1u);
  EXPECT_EQ(conditions[0].type, "t");
}

}  // namespace
}  // namespace td::api::mgmt::connectors
