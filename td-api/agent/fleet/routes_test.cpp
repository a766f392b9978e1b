// The Fleet endpoints served by the agent application, spoken to over HTTP
// with the bodies and headers Elastic Agent sends.

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/json.hpp>

#include "td-api/agent/credentials.hpp"
#include "td-core/encoding.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/elastic_actions.hpp"
#include "testing/api_app.hpp"
#include "testing/gzip.hpp"
#include "testing/log_capture.hpp"

namespace td::api::agent::fleet {
namespace {

using core::Uuid;
using td::testing::HttpReply;

using td::testing::gzip;

// Compared as exact text wherever a credential is refused. An absent key, an unknown one, one of
// another kind and one of another agent must all give this same answer, so a caller cannot tell
// from it which case it hit.
const std::string kUnauthorized =
    R"({"statusCode":401,"error":"Unauthorized","message":"missing or invalid credentials"})";

// What an Elastic agent on host "web-1" sends in its enrollment.
std::string enroll_body(std::string_view extra = "") {
  // extra is spliced in right after the type member, so it must be empty or hold whole members
  // that end in a comma, such as "id":"a", with the comma. The hostname and name differ on purpose
  // of the checks: a test can see which of the two was used.
  return std::string(R"({"type":"PERMANENT",)") + std::string(extra) +
         R"("metadata":{"local":{"elastic":{"agent":{"version":"8.15.0","id":"x"}},)"
         R"("host":{"hostname":"web-1","name":"other","architecture":"x86_64",)"
         R"("os":{"family":"debian"}}},"user_provided":{"team":"a"},"tags":["t1","t2"]}})";
}

// What later requests and queries need from an enrollment reply: id goes into the request path,
// key into the Authorization header, and instance finds the agent's database rows and its waiter.
struct Enrolled {
  std::string id;   // the Fleet agent id (external id)
  std::string key;  // access_api_key
  // Parsed from access_api_key_id, which carries the id of the agent_instance row. It is a
  // different identifier from id, so SQL checks must use this one and URLs the other.
  Uuid instance;
};

// Serves the agent application in process for each test and reaches it over HTTP. Starting
// conditions are written straight to the database through sql or the store functions. The helpers
// throw when a preparation step fails, so a test never goes on with a half-made agent, while the
// replies under test are returned for the test to judge.
class FleetRoutes : public td::testing::ApiAppTest {
 protected:
  // The order matters: the key path goes into config_ before start(), and served_agent_app takes
  // state_, so it comes after. The tenant made last is the one the helpers below insert for.
  void SetUp() override {
    ApiAppTest::SetUp();
    // The UUID keeps test processes that share the temporary directory apart. Only the path is
    // chosen here; no file is created, and the upgrade key test relies on that.
    key_file_ =
        std::filesystem::temp_directory_path() / ("fleet-key-" + Uuid::v7().to_string() + ".asc");
    config_.elastic.upgrade_pgp_key = key_file_;
    start();
    agents_.emplace(td::testing::served_agent_app(state_));
    tenant_ = make_tenant("acme");
  }
  // Removing a path that does not exist is no error for std::filesystem::remove, so tests that
  // never write the key need nothing special.
  void TearDown() override { std::filesystem::remove(key_file_); }

  // Runs a query for one value in platform scope, where the inserting helpers below use the
  // tenant's scope. T has to follow the SQL type: count(*) is read as std::int64_t, delivery_count
  // as std::int32_t, and enums are cast to text in the statement.
  template <class T, class... A>
  T value(std::string_view statement, const A&... args) {
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(statement, args...); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // Writes the token's row directly and returns the plain text. The table gets the digest for the
  // lookup, so the returned string is the only full copy and a test must hold on to it.
  std::string token(core::AgentKind kind = core::AgentKind::elastic_agent,
                    bool requires_approval = false) {
    const std::string text = generate_enrollment_token();
    // substr(4, 8) skips the four characters of the prefix tdn_ and takes the next eight, which
    // gives several tokens in one test different names.
    sql("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
        "requires_approval) VALUES ($1, $2, $3, $4::agent_kind, 'tdn_', $5, $6)",
        Uuid::v7(), tenant_, "token-" + text.substr(4, 8), std::string(core::enum_text(kind)),
        credential_digest(text), requires_approval);
    return text;
  }

  // Content-Type is added to whatever headers the caller gives, so even bodies that are not JSON
  // are announced as JSON. The status is not looked at here.
  HttpReply post(std::string_view path, std::string body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return td::testing::http_fetch(
        agents_->url(path),
        {.method = "POST", .headers = std::move(headers), .body = std::move(body)});
  }

  // Goes through the real endpoint and throws on anything but 200. The default body names host
  // web-1; tests with two agents pass a body of their own for the second host.
  Enrolled enroll(const std::string& token_text, std::string body = enroll_body()) {
    auto reply =
        post("/api/fleet/agents/enroll", std::move(body), {"Authorization: ApiKey " + token_text});
    if (reply.status != 200) throw std::runtime_error("enroll: " + reply.body);
    auto item = boost::json::parse(reply.body).at("item");
    return {std::string(item.at("id").as_string()),
            std::string(item.at("access_api_key").as_string()),
            *Uuid::parse(item.at("access_api_key_id").as_string())};
  }

  // Blocks until the application answers. A check-in with nothing to deliver can be held open, as
  // the waiting test below shows, so bodies sent through here should carry a short poll_timeout
  // unless the waiting itself is wanted.
  HttpReply checkin(const Enrolled& agent, std::string body) {
    return post("/api/fleet/agents/" + agent.id + "/checkin", std::move(body),
                {"Authorization: ApiKey " + agent.key});
  }
  HttpReply acks(const Enrolled& agent, std::string body) {
    return post("/api/fleet/agents/" + agent.id + "/acks", std::move(body),
                {"Authorization: ApiKey " + agent.key});
  }

  // Stores the content as it is, without asking for JSON, which the test of a policy that does not
  // render depends on. The returned bytes identify the artifact in policy_change and in the
  // served_artifact and applied_artifact columns.
  core::Bytes artifact(std::string_view content) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::insert_artifact(tx, tenant_, core::AgentKind::elastic_agent, content, {});
    });
    if (!r) throw std::runtime_error(r.error().message);
    return core::Bytes(r->begin(), r->end());
  }
  // The hash must come from artifact(), so that one is called first. An agent's first policy
  // change gets sequence 1, which the agent sees as the policy's revision.
  Uuid policy_change(const Enrolled& agent, const core::Bytes& hash) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::insert_policy_change_action(tx, tenant_, agent.instance, hash);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  // data has to be valid JSON, because boost::json::parse throws on anything else. The id returned
  // is the one the agent sees in its actions and sends back in acknowledgements.
  Uuid action(const Enrolled& agent, std::string_view type, std::string_view data = "{}") {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::insert_agent_action(tx, tenant_, agent.instance, type, boost::json::parse(data),
                                        std::nullopt);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return r->id;
  }

  // taldrin_agent_reports_total of Elastic agents in this process.
  long reports_counted() const {
    // Reads the counter out of the rendered metrics text. The searched series ends in a space, so
    // the number starts right behind it, and stol stops at the first character that is no digit. A
    // series that does not appear yet counts as 0. The total runs on across tests in the process,
    // so callers compare two readings.
    const std::string text = state_->metrics.render();
    const std::string series = R"(taldrin_agent_reports_total{kind="elastic-agent"} )";
    const auto at = text.find(series);
    if (at == std::string::npos) return 0;
    return std::stol(text.substr(at + series.size()));
  }

  std::filesystem::path key_file_;
  // Optional because the server can only be built in SetUp, once start() has run.
  std::optional<td::testing::InProcessServer> agents_;
  Uuid tenant_;
};

// ------------------------------------------------------- status, enrollment

TEST_F(FleetRoutes, StatusAnswersWithoutAnyCredential) {
  auto reply = td::testing::http_fetch(agents_->url("/api/status"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"({"name":"fleet-server","status":"HEALTHY"})");
}

TEST_F(FleetRoutes, EnrollmentRefusalsAreFleetErrors) {
  const std::string elastic = token();
  // Valid in itself, but made for another kind of agent, so a refusal here comes from the kind and
  // not from an unknown token.
  const std::string vector = token(core::AgentKind::vector);
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> token;
    long status;
    std::optional<std::string> exact;
  };
  // The two host name cases carry a good token, so the credential is not what refuses them. In the
  // last one hostname is the number 7 and name is "web-1": a hostname of the wrong type is
  // refused, and name does not step in for it.
  const std::vector<Case> cases = {
      {"no type, no token: the body is judged first", R"({"metadata":{}})", std::nullopt, 400,
       std::nullopt},
      {"no JSON", "{", elastic, 400, std::nullopt},
      {"no token", enroll_body(), std::nullopt, 401, kUnauthorized},
      {"a token of another kind", enroll_body(), vector, 401, kUnauthorized},
      {"an unknown token", enroll_body(), generate_enrollment_token(), 401, kUnauthorized},
      {"only the type: an empty host name", R"({"type":"PERMANENT"})", elastic, 400,
       R"({"statusCode":400,"error":"Bad Request","message":"invalid host name"})"},
      {"a host name that is a number",
       R"({"type":"PERMANENT","metadata":{"local":)"
       R"({"host":{"hostname":7,"name":"web-1"}}}})",
       elastic, 400, R"({"statusCode":400,"error":"Bad Request","message":"invalid host name"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    if (c.token) headers.push_back("Authorization: ApiKey " + *c.token);
    auto reply = post("/api/fleet/agents/enroll", c.body, headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    auto body = boost::json::parse(reply.body).as_object();
    EXPECT_EQ(body.at("statusCode").to_number<long>(), c.status);
    // statusCode, error and message, and nothing else. This also covers the cases whose message
    // text is not fixed above.
    EXPECT_EQ(body.size(), 3u) << reply.body;
    if (c.exact) {
      EXPECT_EQ(reply.body, *c.exact);
    }
  }
  // One count after the loop covers all the cases: a refusal that had written an agent would leave
  // it above zero.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_instance"), 0);
}

TEST_F(FleetRoutes, EnrollmentHandsOverTheKeyAndRecordsTheAgent) {
  const std::string t = token();
  // The body goes out compressed, so a 200 also shows that the encoding is undone before the JSON
  // is read.
  auto reply = post("/api/fleet/agents/enroll", gzip(enroll_body()),
                    {"Authorization: ApiKey " + t, "Content-Encoding: gzip"});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = boost::json::parse(reply.body).as_object();
  EXPECT_EQ(answer.at("action"), "created");
  const auto& item = answer.at("item").as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : item) keys.emplace_back(k);
  // boost::json::object iterates in insertion order, so this compares the order of the members as
  // sent and not only which ones are there.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "type", "access_api_key", "access_api_key_id",
                                      "policy_id", "active", "enrolled_at", "local_metadata",
                                      "user_provided_metadata", "tags", "status", "actions"}));
  const std::string instance(item.at("access_api_key_id").as_string());
  // The policy id is derived from the instance id. The policy delivered in a check-in has to carry
  // the same one.
  EXPECT_EQ(item.at("policy_id"), boost::json::value("td-" + instance));
  EXPECT_EQ(item.at("type"), "PERMANENT");
  EXPECT_EQ(item.at("status"), "online");
  EXPECT_EQ(item.at("tags"), boost::json::parse(R"(["t1","t2"])"));
  EXPECT_EQ(item.at("user_provided_metadata"), boost::json::parse(R"({"team":"a"})"));
  EXPECT_TRUE(item.at("actions").as_array().empty());
  EXPECT_TRUE(std::string(item.at("enrolled_at").as_string()).ends_with("Z"));
  EXPECT_TRUE(std::string(item.at("access_api_key").as_string()).starts_with("tde_"));

  const Uuid id = *Uuid::parse(instance);
  // The body gave hostname "web-1" and name "other"; the host row must take the hostname.
  EXPECT_EQ(value<std::string>("SELECT h.name FROM agent_instance a JOIN host h ON h.id = "
                               "a.host_id WHERE a.id = $1",
                               id),
            "web-1");
  EXPECT_EQ(value<std::string>("SELECT version FROM agent_instance WHERE id = $1", id), "8.15.0");
  // facts is jsonb, which sorts keys by length and then by bytes when printed. That is why tags
  // comes before local_metadata and os before name, hostname and architecture, although the agent
  // sent them in another order.
  EXPECT_EQ(value<std::string>("SELECT facts::text FROM agent_instance WHERE id = $1", id),
            R"({"tags": ["t1", "t2"], "local_metadata": {"host": {"os": {"family": "debian"}, )"
            R"("name": "other", "hostname": "web-1", "architecture": "x86_64"}, "elastic": )"
            R"({"agent": {"id": "x", "version": "8.15.0"}}}})");
  // The labels are normalised and not copied: architecture x86_64 becomes amd64, and the os family
  // debian becomes linux. The ORDER BY keeps the joined text stable.
  EXPECT_EQ(
      value<std::string>("SELECT string_agg(key || '=' || value, ',' ORDER BY key) FROM host_label "
                         "WHERE source = 'agent'"),
      "arch=amd64,os=linux");
}

TEST_F(FleetRoutes, EnrollmentWithoutTagsAndReEnrollmentById) {
  const std::string t = token();
  // Here hostname is absent and only name is given. Since an empty host name is refused with 400,
  // the 200 shows that name is used when there is no hostname. The empty id must not stand in the
  // way either.
  auto first = post("/api/fleet/agents/enroll",
                    R"({"type":"PERMANENT","id":"","metadata":{"local":{"host":{"name":"db-1"}}}})",
                    {"Authorization: ApiKey " + t});
  ASSERT_EQ(first.status, 200) << first.body;
  auto item = boost::json::parse(first.body).at("item");
  EXPECT_TRUE(item.at("tags").as_array().empty());
  EXPECT_TRUE(item.at("user_provided_metadata").is_null());
  const Uuid instance = *Uuid::parse(item.at("access_api_key_id").as_string());
  // The reply shows an empty array, but the stored fact is JSON null. The comparison holds only if
  // the key exists, because a key that is not there gives SQL NULL and not true.
  EXPECT_TRUE(value<bool>("SELECT facts->'tags' = 'null'::jsonb FROM agent_instance WHERE id = $1",
                          instance));

  // The same body is sent twice, with a refused attempt in between. The first creates fixed-id,
  // the one with a different replace_token gets 409, and the repeat with secret-1 is let in.
  const std::string body = R"({"type":"PERMANENT","id":"fixed-id","replace_token":"secret-1",)"
                           R"("metadata":{"local":{"host":{"hostname":"app-1"}}}})";
  auto a = post("/api/fleet/agents/enroll", body, {"Authorization: ApiKey " + t});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(boost::json::parse(a.body).at("item").at("id"), "fixed-id");
  auto refused = post("/api/fleet/agents/enroll",
                      R"({"type":"PERMANENT","id":"fixed-id","replace_token":"other",)"
                      R"("metadata":{"local":{"host":{"hostname":"app-2"}}}})",
                      {"Authorization: ApiKey " + t});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body,
            R"({"statusCode":409,"error":"Conflict","message":"an agent with this id is enrolled; )"
            R"(re-enrollment needs its replace_token"})");
  auto again = post("/api/fleet/agents/enroll", body, {"Authorization: ApiKey " + t});
  ASSERT_EQ(again.status, 200) << again.body;
  // The same access_api_key_id means the repeat took over the existing instance instead of
  // creating a second one.
  EXPECT_EQ(boost::json::parse(again.body).at("item").at("access_api_key_id"),
            boost::json::parse(a.body).at("item").at("access_api_key_id"));
}

// ---------------------------------------------------------------- check-in

TEST_F(FleetRoutes, CheckinRefusals) {
  const Enrolled agent = enroll(token());
  const Enrolled other = enroll(token(), R"({"type":"PERMANENT","metadata":{"local":)"
                                         R"({"host":{"hostname":"web-2"}}}})");
  struct Case {
    const char* name;
    std::string path_id;
    std::string body;
    std::optional<std::string> key;
    long status;
  };
  // The first case has neither a good body nor a credential and gets 400, so the body is judged
  // first. The other agent is really enrolled, so the 401 for its id comes from the key not
  // belonging to it and not from an id nobody has. The unit without id shows that the checks reach
  // down into nested components.
  const std::vector<Case> cases = {
      {"a malformed body without a credential", agent.id, "{", std::nullopt, 400},
      {"trailing characters", agent.id, "{} x", agent.key, 400},
      {"a unit without id", agent.id, R"({"components":[{"id":"c","units":[{}]}]})", agent.key,
       400},
      {"no credential", agent.id, "{}", std::nullopt, 401},
      {"another agent's id", other.id, R"({"poll_timeout":"1s"})", agent.key, 401},
      {"an unknown key", agent.id, "{}", generate_agent_credential(core::AgentKind::elastic_agent),
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    if (c.key) headers.push_back("Authorization: ApiKey " + *c.key);
    auto reply = post("/api/fleet/agents/" + c.path_id + "/checkin", c.body, headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply.body, kUnauthorized);
    }
  }
}

TEST_F(FleetRoutes, CheckinDeliversThePolicyOnceAndEchoesTheAckToken) {
  const Enrolled agent = enroll(token());
  const auto hash =
      artifact(R"({"outputs":{"default":{"type":"elasticsearch"}},"inputs":[{"id":"logs-1"}],)"
               R"("upgrade":{"version":"8.16.0"}})");
  const Uuid change = policy_change(agent, hash);
  // Read after the enrollment, so only the check-ins below can add to the difference.
  const long reports_before = reports_counted();

  auto reply = post("/api/fleet/agents/" + agent.id + "/checkin",
                    gzip(R"({"status":"online","poll_timeout":"5s","ack_token":"t0"})"),
                    {"Authorization: ApiKey " + agent.key, "Content-Encoding: gzip"});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = boost::json::parse(reply.body).as_object();
  EXPECT_EQ(answer.at("action"), "checkin");
  // An action was delivered, so the token is that action's id and not the "t0" from the request.
  EXPECT_EQ(answer.at("ack_token"), boost::json::value(change.to_string()));
  const auto& actions = answer.at("actions").as_array();
  ASSERT_EQ(actions.size(), 1u);
  const auto& a = actions[0].as_object();
  EXPECT_EQ(a.at("type"), "POLICY_CHANGE");
  EXPECT_EQ(a.at("agent_id"), boost::json::value(agent.id));
  EXPECT_EQ(a.at("input_type"), "");
  // Nothing was set for these two, and they must be left out of the action instead of appearing as
  // null.
  EXPECT_FALSE(a.contains("start_time"));
  EXPECT_FALSE(a.contains("expiration"));
  const auto& policy = a.at("data").at("policy").as_object();
  EXPECT_EQ(policy.at("id"), boost::json::value("td-" + agent.instance.to_string()));
  EXPECT_EQ(policy.at("revision"), 1);
  // The stored artifact does have an upgrade member; it must be dropped on the way to the agent.
  EXPECT_FALSE(policy.contains("upgrade"));
  EXPECT_EQ(value<std::int32_t>("SELECT delivery_count FROM agent_action WHERE id = $1", change),
            1);
  // Both the delivery count and the served artifact are recorded by the check-in itself, before
  // the agent has acknowledged anything. Served therefore does not mean applied, which has a
  // column of its own.
  EXPECT_EQ(value<bool>("SELECT served_artifact = $2 FROM agent_instance WHERE id = $1",
                        agent.instance, hash),
            true);

  // Delivered a moment ago: held back, and the request's token comes back.
  auto again = checkin(agent, R"({"poll_timeout":"5s","ack_token":"t1"})");
  EXPECT_EQ(boost::json::parse(again.body),
            boost::json::parse(R"({"ack_token":"t1","action":"checkin","actions":[]})"));
  // With nothing to deliver and no token in the request, the member stays in the reply as an empty
  // string.
  auto none = checkin(agent, R"({"poll_timeout":"5s"})");
  EXPECT_EQ(boost::json::parse(none.body).at("ack_token"), "");
  // Each authenticated check-in counts as a report of its kind.
  EXPECT_EQ(reports_counted() - reports_before, 3);
}

TEST_F(FleetRoutes, RedeliveryFollowsTheAgeOfTheLastDeliveryAndTheRevision) {
  const Enrolled agent = enroll(token());
  const Uuid change = policy_change(agent, artifact(R"({"inputs":[]})"));
  // Its sequence is 1; seven of them make it 7.
  sql("UPDATE agent_action SET policy_seq = 7, delivered_at = now() - interval '200 seconds', "
      "delivery_count = 1 WHERE id = $1",
      change);
  struct Case {
    const char* name;
    const char* age;
    std::string body;
    bool delivered;
  };
  // Delivering the policy again takes two things: a last delivery long enough ago, with the limit
  // somewhere between 200 and 301 seconds, and a reported revision below the action's sequence of
  // 7. The first case reports no revision, so its age alone holds it back. At 301 seconds
  // revisions 7 and 8 are held back as well, and only 6 gets the policy.
  const std::vector<Case> cases = {
      {"200 s after its delivery", "200 seconds", R"({"poll_timeout":"5s"})", false},
      {"301 s, agent runs 7", "301 seconds", R"({"poll_timeout":"5s","policy_revision_idx":7})",
       false},
      {"301 s, agent runs 8", "301 seconds", R"({"poll_timeout":"5s","policy_revision_idx":8})",
       false},
      {"301 s, agent runs 6", "301 seconds", R"({"poll_timeout":"5s","policy_revision_idx":6})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets its own age, so the outcome does not depend on what an earlier case left in
    // delivered_at.
    sql("UPDATE agent_action SET delivered_at = now() - $2::interval WHERE id = $1", change,
        std::string(c.age));
    // The count starts at 1 and carries over from case to case, so only its change says whether
    // this check-in delivered.
    const auto before =
        value<std::int32_t>("SELECT delivery_count FROM agent_action WHERE id = $1", change);
    auto reply = checkin(agent, c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(boost::json::parse(reply.body).at("actions").as_array().size(),
              c.delivered ? 1u : 0u);
    EXPECT_EQ(value<std::int32_t>("SELECT delivery_count FROM agent_action WHERE id = $1", change),
              before + (c.delivered ? 1 : 0));
  }
}

TEST_F(FleetRoutes, APolicyThatDoesNotRenderIsMarkedAndTheRestIsDelivered) {
  const Enrolled agent = enroll(token());
  // Three actions are open: a policy whose artifact is not JSON, a settings change, and an
  // unenroll that already failed. Only the settings change may reach the agent, and the broken
  // policy must not stop it.
  const Uuid broken = policy_change(agent, artifact("not json"));
  const Uuid settings = action(agent, "SETTINGS", R"({"log_level":"debug"})");
  const Uuid failed = action(agent, "UNENROLL");
  // Only ack_error is written and acked_at is left alone, so the recorded error by itself has to
  // keep the action out of the reply.
  sql("UPDATE agent_action SET ack_error = 'earlier failure' WHERE id = $1", failed);

  auto reply = checkin(agent, R"({"poll_timeout":"5s"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = boost::json::parse(reply.body).as_object();
  const auto& actions = answer.at("actions").as_array();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].at("id"), boost::json::value(settings.to_string()));
  EXPECT_EQ(actions[0].at("data"), boost::json::parse(R"({"log_level":"debug"})"));
  EXPECT_EQ(answer.at("ack_token"), boost::json::value(settings.to_string()));
  // Just the prefix is compared, as the rest is the text of the rendering error. The delivery
  // count must stay 0, because the policy never went out.
  EXPECT_TRUE(value<std::string>("SELECT ack_error FROM agent_action WHERE id = $1", broken)
                  .starts_with("not delivered: "));
  EXPECT_EQ(value<std::int32_t>("SELECT delivery_count FROM agent_action WHERE id = $1", broken),
            0);
}

TEST_F(FleetRoutes, AWaitingCheckinAnswersWhenAnActionArrives) {
  const Enrolled agent = enroll(token());
  // The check-in blocks, so it needs a thread of its own. std::launch::async matters: a deferred
  // call would not begin before get(), and the loop that waits for a sleeper would never end.
  auto waiting = std::async(std::launch::async, [&] {
    return checkin(agent, R"({"status":"online","poll_timeout":"5m0s"})");
  });
  // Wait until the check-in sleeps on its waiter.
  auto waiter = state_->waiters->get_or_create(agent.instance);
  while (waiter->sleepers() == 0) std::this_thread::yield();
  // The action is inserted only after the check-in sleeps, since an earlier one could be found by
  // its first look and the wake would go untested. The row comes before the wake, because a
  // check-in woken first could look, find nothing and go back to sleep.
  const Uuid upgrade = action(agent, "UPGRADE", R"({"version":"8.16.0"})");
  state_->waiters->wake(agent.instance);
  auto reply = waiting.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto actions = boost::json::parse(reply.body).at("actions").as_array();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].at("id"), boost::json::value(upgrade.to_string()));
  EXPECT_EQ(actions[0].at("data"), boost::json::parse(R"({"version":"8.16.0"})"));
}

TEST_F(FleetRoutes, AQuarantinedAgentIsRecordedButGetsNoActions) {
  const Enrolled agent = enroll(token());
  // With an action pending, an empty list in the reply means it was withheld and not that there
  // was nothing to send. The reported health must be stored all the same.
  action(agent, "SETTINGS");
  sql("UPDATE agent_instance SET quarantined_at = now(), quarantine_reason = 'test' WHERE id = $1",
      agent.instance);
  auto reply = checkin(agent, R"({"status":"degraded","poll_timeout":"5s"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(boost::json::parse(reply.body).at("actions").as_array().empty());
  EXPECT_EQ(
      value<std::string>("SELECT health::text FROM agent_instance WHERE id = $1", agent.instance),
      "degraded");
}

TEST_F(FleetRoutes, AnAgentAwaitingApprovalIsRecordedButGetsNoActions) {
  // No approval is given in this test. The enrollment still succeeds and hands over a working key,
  // so the check-in passes authentication and only its actions are held back.
  const Enrolled agent = enroll(token(core::AgentKind::elastic_agent, /*requires_approval=*/true));
  action(agent, "SETTINGS");
  auto reply = checkin(agent, R"({"status":"HEALTHY","poll_timeout":"5s"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(boost::json::parse(reply.body).at("actions").as_array().empty());
  // The agent sent HEALTHY in capitals; the stored value is the lower-case member of the health
  // enum.
  EXPECT_EQ(
      value<std::string>("SELECT health::text FROM agent_instance WHERE id = $1", agent.instance),
      "healthy");
}

// ---------------------------------------------------------- state recording

TEST_F(FleetRoutes, CheckinRecordsComponentsHealthAndFinishedUpgrades) {
  const Enrolled agent = enroll(token());
  const Uuid upgrade = action(agent, "UPGRADE", R"({"version":"8.16.0"})");
  // Marks the upgrade as delivered but not acknowledged, the state from which the version in the
  // next check-in can finish it.
  sql("UPDATE agent_action SET delivered_at = now() WHERE id = $1", upgrade);
  auto reply = checkin(
      agent,
      R"({"status":"online","message":"","poll_timeout":"5s",)"
      R"("local_metadata":{"elastic":{"agent":{"version":"8.16.0"}},"host":{"hostname":"WEB-1"}},)"
      R"("components":[{"id":"filestream-default","status":"HEALTHY","units":[)"
      R"({"id":"filestream-default-logs-1","type":"input","status":"FAILED","message":"x"},)"
      R"({"id":"filestream-default-logs-1","type":"input","status":"HEALTHY"},)"
      R"({"id":"filestream-default","type":"output","status":"HEALTHY"}]}]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The agent says online and its component is healthy, but an input unit has failed, which lowers
  // the health to degraded. The dash comes from coalesce: the empty message is stored as NULL and
  // not as an empty string.
  EXPECT_EQ(value<std::string>("SELECT health::text || coalesce(health_message, '-') FROM "
                               "agent_instance WHERE id = $1",
                               agent.instance),
            "degraded-");
  // One component with units gives a row for itself, with an empty unit_id and no unit_type, and a
  // row for each distinct unit. filestream-default-logs-1 is listed twice, first FAILED and then
  // HEALTHY, and the first entry is the one kept.
  EXPECT_EQ(value<std::string>("SELECT string_agg(component_id || '/' || unit_id || '/' || "
                               "coalesce(unit_type, '-') || '/' || state, ',' ORDER BY unit_id) "
                               "FROM agent_component WHERE agent_instance_id = $1",
                               agent.instance),
            "filestream-default//-/HEALTHY,filestream-default/filestream-default/output/HEALTHY,"
            "filestream-default/filestream-default-logs-1/input/FAILED");
  // No acknowledgement was posted. Reporting version 8.16.0, the one the action asked for, is
  // enough to close the upgrade without an error.
  EXPECT_EQ(value<bool>("SELECT acked_at IS NOT NULL AND ack_error IS NULL FROM agent_action "
                        "WHERE id = $1",
                        upgrade),
            true);
  EXPECT_EQ(value<std::string>("SELECT version FROM agent_instance WHERE id = $1", agent.instance),
            "8.16.0");
  // The check-in's members join the facts; the enrollment's tags stay.
  EXPECT_EQ(value<std::string>("SELECT (facts->'local_metadata'->'host'->>'hostname') || "
                               "(facts->'tags')::text || jsonb_typeof(facts->'upgrade_details') "
                               "FROM agent_instance WHERE id = $1",
                               agent.instance),
            R"(WEB-1["t1", "t2"]null)");
  // A failed output unit makes it failed; no components remove the rows.
  reply = checkin(agent, R"({"status":"online","poll_timeout":"5s","components":[{"id":"c",)"
                         R"("units":[{"id":"o","type":"output","status":"failed"}]}]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A failed input unit gave degraded above, while a failed output unit gives failed, even though
  // the agent again calls itself online. The lower-case "failed" counts just as FAILED did.
  EXPECT_EQ(
      value<std::string>("SELECT health::text FROM agent_instance WHERE id = $1", agent.instance),
      "failed");
  reply = checkin(agent, R"({"status":"starting","poll_timeout":"5s"})");
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_component WHERE agent_instance_id = $1",
                                agent.instance),
            0);
  // The reported word starting is stored as pending, and with no units left nothing else weighs on
  // the health.
  EXPECT_EQ(
      value<std::string>("SELECT health::text FROM agent_instance WHERE id = $1", agent.instance),
      "pending");
}

TEST_F(FleetRoutes, AFailedUpgradeReportNamesTargetAndError) {
  const Enrolled agent = enroll(token());
  struct Case {
    std::string details;
    std::string message;
  };
  // A rollback counts as a failed upgrade too. Its details name neither target nor error, so the
  // message falls back to "?" and "no error message". In both cases the agent's own status is
  // online, and the upgrade details override it.
  const std::vector<Case> cases = {
      {R"({"state":"UPG_FAILED","target_version":"8.16.0","metadata":{"error_msg":"disk full"}})",
       "upgrade to 8.16.0 failed: disk full"},
      {R"({"state":"UPG_ROLLBACK"})", "upgrade to ? failed: no error message"},
  };
  for (const auto& c : cases) {
    auto reply = checkin(
        agent, R"({"status":"online","poll_timeout":"5s","upgrade_details":)" + c.details + "}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(value<std::string>("SELECT health::text || ': ' || health_message FROM "
                                 "agent_instance WHERE id = $1",
                                 agent.instance),
              "failed: " + c.message);
  }
}

TEST_F(FleetRoutes, AFailedPolicyChangeIsRecordedOnceOnTheActionAndTheSync) {
  const Enrolled agent = enroll(token());
  const Uuid change = policy_change(agent, artifact(R"({"inputs":[]})"));
  // Sets the sequence to 5, so that the revisions 5 and 4 reported below fall on either side of
  // the change having been taken over.
  sql("UPDATE agent_action SET policy_seq = 5, delivered_at = now() WHERE id = $1", change);
  // Ends in a comma on purpose: each use appends the revision and the closing brace.
  const std::string failing =
      R"({"status":"error","message":"Actions failed: bad output","poll_timeout":"5s",)";
  auto reply = checkin(agent, failing + R"("policy_revision_idx":5})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The agent already runs revision 5, so its error is not put down to this policy change.
  EXPECT_EQ(value<bool>("SELECT ack_error IS NULL FROM agent_action WHERE id = $1", change), true);

  // Revision 4 is below 5, so the reported failure now belongs to the change. The second,
  // identical report must leave everything as it is, which the event count of 1 at the end checks.
  for (int i = 0; i < 2; ++i) {
    reply = checkin(agent, failing + R"("policy_revision_idx":4})");
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  EXPECT_EQ(value<std::string>("SELECT ack_error FROM agent_action WHERE id = $1", change),
            "Actions failed: bad output");
  EXPECT_EQ(value<std::string>("SELECT sync::text || '/' || sync_reason FROM agent_instance "
                               "WHERE id = $1",
                               agent.instance),
            "out_of_sync/reload_failed");
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_status_event WHERE agent_instance_id "
                                "= $1 AND field = 'sync' AND to_value = 'out_of_sync' AND "
                                "detail->>'reason' = 'reload_failed'",
                                agent.instance),
            1);
}

TEST_F(FleetRoutes, AnAcknowledgedPolicyCountsAsAppliedOnceItsInputsRun) {
  const Enrolled agent = enroll(token());
  const auto hash = artifact(R"({"inputs":[{"id":"logs-1"},{"id":"metrics-2"}]})");
  const Uuid change = policy_change(agent, hash);
  // The acknowledgement is written straight to the table, so only the running inputs are left to
  // decide whether the policy counts as applied.
  sql("UPDATE agent_action SET delivered_at = now(), acked_at = now() WHERE id = $1", change);
  // Revision 1 is the sequence of the agent's first policy change. One unit always covers the
  // input logs-1; the id of the other decides whether metrics-2 is covered as well.
  auto report = [](std::string_view second_unit) {
    return std::string(R"({"status":"online","poll_timeout":"5s","policy_revision_idx":1,)") +
           R"("components":[{"id":"filestream-default","units":[)" +
           R"({"id":"filestream-default-logs-1","status":"HEALTHY"},{"id":")" +
           std::string(second_unit) + R"(","status":"HEALTHY"}]}]})";
  };
  struct Case {
    const char* name;
    std::string second_unit;
    bool applied;
  };
  // Inputs are recognised inside unit ids. system-metrics-2-default contains metrics-2 between
  // hyphens and counts, while system-default-metrics-3 does not. The case that is not applied has
  // to come first, because both use the same agent and the second leaves the artifact applied.
  const std::vector<Case> cases = {
      {"metrics-2 runs nowhere", "system-default-metrics-3", false},
      {"metrics-2 after a hyphen inside a unit id", "system-metrics-2-default", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = checkin(agent, report(c.second_unit));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // While applied_artifact is still NULL, a plain = would give NULL, which is no bool to read.
    // IS NOT DISTINCT FROM gives false.
    EXPECT_EQ(value<bool>("SELECT applied_artifact IS NOT DISTINCT FROM $2 FROM agent_instance "
                          "WHERE id = $1",
                          agent.instance, hash),
              c.applied);
  }
}

// ---------------------------------------------------------- acknowledgements

TEST_F(FleetRoutes, AcknowledgementsAnswerOneItemPerEvent) {
  const Enrolled agent = enroll(token());
  const Enrolled other = enroll(token(), R"({"type":"PERMANENT","metadata":{"local":)"
                                         R"({"host":{"hostname":"web-2"}}}})");
  const Uuid mine = action(agent, "SETTINGS");
  const Uuid theirs = action(other, "SETTINGS");
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  };
  const std::string ok = R"({"status":200,"message":"OK"})";
  const std::string unknown = R"({"status":404,"message":"unknown action"})";
  // An unknown action does not fail the request: the HTTP status stays 200, errors turns true, and
  // the item at the event's position says 404. Another agent's action gets the same item as an id
  // that does not exist. The pending action's id is written in braces and is still recognised, and
  // reporting an error for it counts as a successful acknowledgement.
  const std::vector<Case> cases = {
      {"no members", "{}", R"({"action":"acks","errors":false,"items":[]})"},
      {"null events", R"({"events":null})", R"({"action":"acks","errors":false,"items":[]})"},
      {"no events", R"({"events":[]})", R"({"action":"acks","errors":false,"items":[]})"},
      {"an unknown id, then a pending action",
       R"({"events":[{"action_id":")" + Uuid::v7().to_string() + R"("},{"action_id":"{)" +
           mine.to_string() + R"(}","type":"ACTION_RESULT","error":"first"}]})",
       R"({"action":"acks","errors":true,"items":[)" + unknown + "," + ok + "]}"},
      {"not a UUID, another agent's action",
       R"({"events":[{"action_id":"nope"},{"action_id":")" + theirs.to_string() + R"("}]})",
       R"({"action":"acks","errors":true,"items":[)" + unknown + "," + unknown + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = acks(agent, c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.answer);
  }
  // An empty body is not an empty object: {} is answered with no items, while this is refused.
  EXPECT_EQ(acks(agent, "").status, 400);
  EXPECT_EQ(value<std::string>("SELECT ack_error FROM agent_action WHERE id = $1", mine), "first");
  // The 404 given for the other agent's action was not only an answer; the row must be untouched.
  EXPECT_EQ(value<bool>("SELECT acked_at IS NULL FROM agent_action WHERE id = $1", theirs), true);

  // Acknowledged again without error: the first time stays, the error goes.
  const auto first =
      value<std::string>("SELECT acked_at::text FROM agent_action WHERE id = $1", mine);
  auto again = acks(agent, R"({"events":[{"action_id":")" + mine.to_string() + R"("}]})");
  EXPECT_EQ(again.status, 200);
  // coalesce is needed because a cleared error is NULL and would turn the joined text into NULL.
  // The result is the first time followed by a dash.
  EXPECT_EQ(value<std::string>("SELECT acked_at::text || coalesce(ack_error, '-') FROM "
                               "agent_action WHERE id = $1",
                               mine),
            first + "-");
}

TEST_F(FleetRoutes, AFailedUpgradeAcknowledgementTurnsTheAgentOutOfSyncOnce) {
  const Enrolled agent = enroll(token());
  const Uuid upgrade = action(agent, "UPGRADE", R"({"version":"8.16.0"})");
  const std::string body =
      R"({"events":[{"action_id":")" + upgrade.to_string() + R"(","error":"download failed"}]})";
  // The same failure is acknowledged twice, and the event query below must still find a single
  // change.
  ASSERT_EQ(acks(agent, body).status, 200);
  ASSERT_EQ(acks(agent, body).status, 200);
  EXPECT_EQ(value<std::string>("SELECT sync::text || '/' || sync_reason FROM agent_instance "
                               "WHERE id = $1",
                               agent.instance),
            "out_of_sync/upgrade_failed");
  // A second event would show up as another object after a semicolon. The text keeps the members
  // in the order they were written and without spaces, so this column is not jsonb, unlike facts.
  EXPECT_EQ(value<std::string>("SELECT string_agg(detail::text, ';') FROM agent_status_event "
                               "WHERE agent_instance_id = $1 AND field = 'sync'",
                               agent.instance),
            R"({"reason":"upgrade_failed","version":"8.16.0","message":"download failed"})");
}

TEST_F(FleetRoutes, AnAcknowledgedUnenrollForgetsTheAgent) {
  const Enrolled agent = enroll(token());
  // An unenroll that the agent reports as failed must leave the agent in place; the second action,
  // acknowledged without error, is the one that removes it.
  const Uuid failed = action(agent, "UNENROLL");
  auto kept = acks(
      agent, R"({"events":[{"action_id":")" + failed.to_string() + R"(","error":"refused"}]})");
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_instance"), 1);

  const Uuid unenroll = action(agent, "UNENROLL");
  const std::string body = R"({"events":[{"action_id":")" + unenroll.to_string() + R"("}]})";
  auto reply = acks(agent, body);
  ASSERT_EQ(reply.status, 200);
  // The acknowledgement that deletes the agent is still answered in full, with an item for its
  // event.
  EXPECT_EQ(reply.body,
            R"({"action":"acks","errors":false,"items":[{"status":200,"message":"OK"}]})");
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_instance"), 0);
  // The audit event outlives the agent, so it is looked up by the text of the instance id and not
  // through the agent's row.
  EXPECT_EQ(
      value<std::int64_t>("SELECT count(*) FROM audit_event WHERE action = 'agent.unenrolled' "
                          "AND object_id = $1",
                          agent.instance.to_string()),
      1);
  // The body is valid, so the 401 comes from the key, which went away together with the agent.
  EXPECT_EQ(acks(agent, "{}").body, kUnauthorized);
}

// ------------------------------------------------- unenrollment, upgrade key

TEST_F(FleetRoutes, UnenrollmentForgetsTheAgentWithTheReasonOnly) {
  struct Case {
    std::string body;
    std::string reason;
  };
  // The body is optional and need not even be JSON: the agent is forgotten either way and the
  // reason is recorded as null. From an object only reason is kept, so other is dropped, and an
  // array has no reason to give.
  const std::vector<Case> cases = {
      {"", "null"},
      {"not json", "null"},
      {R"({"reason":{"code":3},"other":1})", R"({"code": 3})"},
      {R"(["reason"])", "null"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each pass forgets its agent and so needs a new one; the counter gives the hosts the names h1
    // to h4.
    const Enrolled agent = enroll(token(), R"({"type":"PERMANENT","metadata":{"local":)"
                                           R"({"host":{"hostname":"h)" +
                                               std::to_string(++n) + R"("}}}})");
    auto reply = post("/api/fleet/agents/" + agent.id + "/audit/unenroll", c.body,
                      {"Authorization: ApiKey " + agent.key});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(
        value<std::int64_t>("SELECT count(*) FROM agent_instance WHERE id = $1", agent.instance),
        0);
    // The audit action here is agent.forget, whereas an acknowledged unenroll is recorded as
    // agent.unenrolled. The expected "null" is the text of a JSON null, so the member has to be
    // there even when no reason was given.
    EXPECT_EQ(value<std::string>("SELECT (details::jsonb->'reason')::text FROM audit_event WHERE "
                                 "action = 'agent.forget' AND object_id = $1",
                                 agent.instance.to_string()),
              c.reason);
    // The key stops working with the first call, so repeating the request gives 401 and not
    // another 200.
    auto second = post("/api/fleet/agents/" + agent.id + "/audit/unenroll", "",
                       {"Authorization: ApiKey " + agent.key});
    EXPECT_EQ(second.status, 401);
    EXPECT_EQ(second.body, kUnauthorized);
  }
}

TEST_F(FleetRoutes, TheUpgradeKeyIsReadOnEveryRequest) {
  // Sends no credential, as the route asks for none. The version appears only in the path.
  auto fetch = [&](std::string_view version) {
    return td::testing::http_fetch(
        agents_->url("/api/agents/upgrades/" + std::string(version) + "/pgp-public-key"));
  };
  td::testing::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    // Configured, but no file there yet: each request says so in the log.
    auto missing = fetch("8.16.0");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
  }
  // Both fragments have to be on the same line. Two warnings for two requests mean that the
  // failure is not remembered after the first one.
  std::size_t warnings = 0;
  for (const auto& line : log.lines())
    if (line.find("elastic.upgrade_pgp_key: ") != std::string::npos &&
        line.find("path=" + key_file_.string()) != std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 2u);

  // A directory at the path is no key: not an empty one either.
  std::filesystem::create_directory(key_file_);
  // On Linux a directory can be opened for reading and only the read itself fails, so checking the
  // open alone would end in a 200 with an empty body.
  auto directory = fetch("8.16.0");
  EXPECT_EQ(directory.status, 404);
  EXPECT_EQ(directory.body, "");
  std::size_t directory_warnings = 0;
  // The capture still holds the earlier warnings, so this looks for the directory's own message to
  // count just the new one.
  for (const auto& line : log.lines())
    if (line.find("elastic.upgrade_pgp_key: Is a directory") != std::string::npos)
      ++directory_warnings;
  EXPECT_EQ(directory_warnings, 1u);
  // The directory has to go before a file can be created at the same path.
  std::filesystem::remove(key_file_);

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next request reads it.
  std::ofstream(key_file_) << "-----BEGIN PGP PUBLIC KEY BLOCK-----\none\n";
  auto a = fetch("8.16.0");
  auto b = fetch("9.0.0");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "text/plain");
  EXPECT_EQ(a.body, "-----BEGIN PGP PUBLIC KEY BLOCK-----\none\n");
  // Two different versions get the same key: the version in the path does not choose it.
  EXPECT_EQ(b.body, a.body);
  // Opening the stream truncates the file, and the very next request must show the new text,
  // without a restart and without a cached copy.
  std::ofstream(key_file_) << "two\n";
  EXPECT_EQ(fetch("8.16.0").body, "two\n");
}

}  // namespace
}  // namespace td::api::agent::fleet
