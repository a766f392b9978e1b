// The Vector endpoints served by the agent application, spoken to over
// HTTP with the bodies and headers Vector and its installer send.

#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <thread>

#include <boost/json.hpp>

#include "td-api/agent/body_gate.hpp"
#include "td-api/agent/credentials.hpp"
#include "td-core/encoding.hpp"
#include "td-core/toml_read.hpp"
#include "td-store/agents_sessions.hpp"
#include "td-store/artifacts.hpp"
#include "testing/gzip.hpp"
#include "testing/store_agents.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::agent::vector {
namespace {

using core::Uuid;
using td::testing::HttpReply;

using td::testing::gzip;

// The spec text is appended last, straight after the [spec] header, so its lines become keys of
// that table: pollInterval = "30s" reads back as spec.pollInterval. The caller supplies the final
// line break.
std::string settings_toml(std::string_view spec) {
  return "apiVersion = \"v1\"\nkind = \"Settings\"\n[metadata]\nname = \"vector\"\nowner = "
         "\"ops\"\n[spec]\n" +
         std::string(spec);
}

// A rendered artifact as the renderer writes it: a comment naming the
// instance above each component it produced.
constexpr std::string_view kArtifact =
    "# instance sources.app_logs\n[sources.app_logs]\ntype = \"file\"\n\n"
    "# instance sinks.pipe.out\n[sinks.out]\ntype = \"console\"\ninputs = [\"app_logs\"]\n";

// What a test needs to act as an agent and to inspect it: external_id and token come from the
// enrollment answer, id is the primary key read from agent_instance afterwards. Requests use the
// token, SQL statements use the id.
struct Enrolled {
  std::string external_id;
  std::string token;
  Uuid id;
};

// Serves the agent application in process, so a test speaks HTTP on one side and reads or changes
// rows through SQL on the other. The helpers go from low to high: post() sends, enroll_reply() and
// heartbeat() add a bearer, enroll() also reads the answer.
class VectorRoutes : public td::testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    config_.server.agent_url = "https://agents.example:8444///";
    start_tenant();
    agents_.emplace(td::testing::served_agent_app(state_),
                    agent_body_policy(state_->agent_body_gate));
  }

  // Runs in platform scope rather than the tenant scope that artifact() uses, and reads a single
  // value. A store error becomes an exception, so a failed query ends the test instead of being
  // compared as a default value.
  template <class T, class... A>
  T value(std::string_view statement, const A&... args) {
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(statement, args...); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // The row holds only the digest, so the returned text is the sole copy of the token. Its name is
  // built from the eight characters after the first four, the length of the tdn_ prefix, which
  // gives the tokens of one test different names.
  std::string token(bool requires_approval = false,
                    core::AgentKind kind = core::AgentKind::vector) {
    const std::string text = generate_enrollment_token();
    sql("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
        "requires_approval) VALUES ($1, $2, $3, $4::agent_kind, 'tdn_', $5, $6)",
        Uuid::v7(), tenant_, "token-" + text.substr(4, 8), std::string(core::enum_text(kind)),
        credential_digest(text), requires_approval);
    return text;
  }

  // Adds no credential and no content type of its own, which is why the tests for missing
  // credentials call it directly.
  HttpReply post(std::string_view path, std::string body, std::vector<std::string> headers = {}) {
    return td::testing::http_fetch(
        agents_->url(path),
        {.method = "POST", .headers = std::move(headers), .body = std::move(body)});
  }

  // Returns the reply whatever its status, so refusals and pending enrollments can be examined.
  // Extra headers, such as Accept, are sent ahead of the bearer.
  HttpReply enroll_reply(const std::string& token_text, std::string body,
                         std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + token_text);
    headers.push_back("Content-Type: application/json");
    return post("/agent/v1/vector/enroll", std::move(body), std::move(headers));
  }

  // Insists on 201, so the token it draws must not require approval, which would answer 202. The
  // host name is spliced into the JSON unescaped and must hold no quotes or backslashes. The row's
  // id is not taken from the answer but looked up by external_id.
  Enrolled enroll(std::string_view host = "web-1") {
    auto reply = enroll_reply(token(), R"({"hostname":")" + std::string(host) + R"("})");
    if (reply.status != 201) throw std::runtime_error("enroll: " + reply.body);
    auto answer = boost::json::parse(reply.body);
    Enrolled e;
    e.external_id = std::string(answer.at("instance_id").as_string());
    e.token = std::string(answer.at("token").as_string());
    e.id = value<Uuid>("SELECT id FROM agent_instance WHERE external_id = $1", e.external_id);
    return e;
  }

  // The body is passed on unchecked, so a test can send malformed or compressed bytes under a
  // valid credential. Headers that describe the body or the running artifact come from the caller.
  HttpReply heartbeat(const Enrolled& e, std::string body, std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + e.token);
    headers.push_back("Content-Type: application/json");
    return post("/agent/v1/vector/heartbeat", std::move(body), std::move(headers));
  }

  // Stores the text for the tenant and returns its hash as bytes. Tests put those bytes in
  // desired_artifact or served_artifact, and their hex form in the X-Taldrin-Artifact header. The
  // secrets list names the references the text holds, such as db@v1.
  core::Bytes artifact(std::string_view content, const std::vector<std::string>& secrets = {}) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::insert_artifact(tx, tenant_, core::AgentKind::vector, content, secrets);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return core::Bytes(r->begin(), r->end());
  }

  // Folds six columns into one comparable string, for example "healthy | - | in_sync | - | 0.47.0
  // | " and the hash in hex. concat_ws skips nulls, so the coalesce to '-' is what keeps the
  // optional fields in their places.
  std::string agent_row(const Enrolled& e) {
    return value<std::string>(
        "SELECT concat_ws(' | ', health, coalesce(health_message, '-'), sync, "
        "coalesce(sync_reason, '-'), coalesce(version_raw, '-'), "
        "coalesce(encode(applied_artifact, 'hex'), '-')) FROM agent_instance WHERE id = $1",
        e.id);
  }

  // Empty until SetUp fills it, because the server is built from state_ and its body gate.
  std::optional<td::testing::InProcessServer> agents_;
};

// Gives "code: detail" as one string, so a case can state both in a single literal. Without a
// detail the result ends in ": ", and a body without a code throws.
std::string problem_code(const HttpReply& reply) {
  auto body = boost::json::parse(reply.body).as_object();
  return std::string(body.at("code").as_string()) + ": " +
         std::string(body.contains("detail") ? body.at("detail").as_string() : "");
}

// Follows one full enrollment through everything it leaves behind: the answer, the files for the
// host, the facts and labels in the store, and lastly a heartbeat that proves the new credential
// works.
TEST_F(VectorRoutes, EnrollmentAnswersTheCredentialAndTheHostFiles) {
  auto reply = enroll_reply(
      token(),
      R"({"hostname":"web-1","instance_id":"vec-1","os":"Linux","arch":"x86_64","vector_version":"0.46.1","ca_file":null})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  auto answer = boost::json::parse(reply.body).as_object();
  std::vector<std::string> keys;
  for (const auto& member : answer) keys.emplace_back(member.key());
  // The comparison is ordered. Boost.JSON objects iterate in insertion order, so this pins the
  // order in which the members are written as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"instance_id", "token", "config_url", "poll_interval",
                                            "assurance", "pending_approval", "bootstrap",
                                            "default_env", "drop_in"}));
  const std::string credential(answer.at("token").as_string());
  EXPECT_TRUE(credential.starts_with("tdv_")) << credential;
  EXPECT_EQ(answer.at("instance_id"), "vec-1");
  EXPECT_EQ(answer.at("config_url"), "https://agents.example:8444/agent/v1/vector/config");
  EXPECT_EQ(answer.at("poll_interval"), "1m");
  EXPECT_EQ(answer.at("assurance"), "low");
  EXPECT_EQ(answer.at("pending_approval"), false);
  const std::string bootstrap(answer.at("bootstrap").as_string());
  // The bootstrap repeats the credential of the token member and gives the interval as a bare
  // number of seconds, so the "1m" of the answer appears here as 60.
  EXPECT_NE(bootstrap.find("url = \"https://agents.example:8444/agent/v1/vector/config\"\n"
                           "poll_interval_secs = 60\n\n[provider.request.headers]\n"
                           "Authorization = \"Bearer " +
                           credential + "\"\n"),
            std::string::npos)
      << bootstrap;
  // The request named Linux, so both host files have content. The Windows case in the next test
  // gets empty strings for the same two members.
  EXPECT_EQ(answer.at("default_env"), "VECTOR_CONFIG=/etc/vector/taldrin.toml\n");
  // The literal is split after \xA7 because a hex escape takes every hex digit that follows, and
  // the "2" would otherwise be read as part of it. In systemd an empty ExecStartPre= or
  // ExecReload= clears the commands set earlier, so those two blank lines carry meaning.
  EXPECT_EQ(answer.at("drop_in"),
            "# Written by Taldrin enrollment (docs/agents/vector.md \xC2\xA7"
            "2).\n[Unit]\nStartLimitIntervalSec=0\n\n[Service]\nExecStartPre=\nExecReload=\n"
            "RestartSec=10s\nStartLimitInterval=0\n");

  // Facts keep the spelling that was sent, while the version goes to its own column. jsonb orders
  // keys by length and then by bytes, hence os, arch, hostname rather than the order of the
  // request.
  EXPECT_EQ(value<std::string>(
                "SELECT facts::text || ' ' || coalesce(version_raw, '-') FROM agent_instance "
                "WHERE external_id = 'vec-1'"),
            R"({"os": "Linux", "arch": "x86_64", "hostname": "web-1"} 0.46.1)");
  // Labels are normalised where facts are not: x86_64 becomes amd64 and Linux becomes linux.
  EXPECT_EQ(value<std::string>("SELECT string_agg(key || '=' || value, ',' ORDER BY key) "
                               "FROM host_label WHERE source = 'agent'"),
            "arch=amd64,os=linux");
  // The credential is a Vector agent's.
  EXPECT_EQ(
      post("/agent/v1/vector/heartbeat", "[]", {"Authorization: Bearer " + credential}).status,
      202);
}

// Covers the variants of the answer: plain TOML instead of JSON, a Windows host, and a token that
// needs approval. Such a token still yields a credential at once, and only the status of 202
// instead of 201 and pending_approval tell the difference.
TEST_F(VectorRoutes, TheBareBootstrapOnRequestAndWindowsHosts) {
  // application/toml stands second in the list with a lower weight than text/html, and the bare
  // bootstrap is still chosen.
  auto toml = enroll_reply(token(/*requires_approval=*/true), R"({"hostname":"web-2"})",
                           {"Accept: text/html, application/toml;q=0.9"});
  ASSERT_EQ(toml.status, 202) << toml.body;
  EXPECT_EQ(toml.header("content-type"), "application/toml");
  EXPECT_TRUE(toml.body.starts_with("# Written by Taldrin enrollment. Vector fetches"))
      << toml.body;
  EXPECT_NE(toml.body.find("Authorization = \"Bearer tdv_"), std::string::npos);

  // Two comparisons with opposite rules: the media type must match in lower case, so
  // APPLICATION/TOML gets the JSON answer, while the operating system is recognised in any case,
  // so WINDOWS gets no files for systemd.
  auto capitals =
      enroll_reply(token(), R"({"hostname":"web-3","os":"WINDOWS"})", {"Accept: APPLICATION/TOML"});
  ASSERT_EQ(capitals.status, 201) << capitals.body;
  auto answer = boost::json::parse(capitals.body).as_object();
  EXPECT_EQ(answer.at("default_env"), "");
  EXPECT_EQ(answer.at("drop_in"), "");

  // An array is accepted in place of an object, its elements taken by position: hostname,
  // instance_id, os, arch, vector_version, ca_file. Only the first is given here.
  auto pending = enroll_reply(token(true), R"(["web-4", null, null, null, null, null])");
  ASSERT_EQ(pending.status, 202) << pending.body;
  EXPECT_EQ(boost::json::parse(pending.body).at("pending_approval"), true);
}

TEST_F(VectorRoutes, ThePollIntervalComesFromTheVectorSettings) {
  struct Case {
    const char* setting;
    const char* text;
    const char* seconds;
  };
  // The answer repeats the setting as written, but Vector's option counts whole seconds. 2m30s is
  // 2 * 60 + 30 = 150, and 500ms becomes 1 rather than 0.
  const Case cases[] = {{"30s", "30s", "30"}, {"500ms", "500ms", "1"}, {"2m30s", "2m30s", "150"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // Each round writes the settings again while the same server keeps running, so enrollment has
    // to pick up the current value and not one read at start.
    write_spec({{"settings/vector.toml",
                 settings_toml(std::string("pollInterval = \"") + c.setting + "\"\n")}});
    auto reply = enroll_reply(token(), R"({"hostname":"web-1"})");
    ASSERT_EQ(reply.status, 201) << reply.body;
    auto answer = boost::json::parse(reply.body).as_object();
    EXPECT_EQ(answer.at("poll_interval"), c.text);
    // The line break in the searched text ends the number. Without it the 1 expected for 500ms
    // would also be found in 150.
    EXPECT_NE(std::string(answer.at("bootstrap").as_string())
                  .find(std::string("poll_interval_secs = ") + c.seconds + "\n"),
              std::string::npos);
  }
}

TEST_F(VectorRoutes, EnrollmentRefusals) {
  struct Case {
    const char* name;
    std::string body;
    // When false, the body goes out through post() with no Authorization header at all, not with a
    // wrong one.
    bool with_token;
    long status;
    std::string problem;
  };
  const Case cases[] = {
      {"not JSON, no token: the body is judged first", "host=web-1", false, 400,
       "invalid_body: expected value at line 1 column 1"},
      {"a seventh key", R"({"hostname":"web-1","beyla":true})", true, 400,
       "invalid_body: unknown field `beyla`, expected one of `hostname`, `instance_id`, `os`, "
       "`arch`, `vector_version`, `ca_file`"},
      {"no host name", R"({"os":"linux"})", true, 400, "invalid_body: missing field `hostname`"},
      {"no token", R"({"hostname":"web-1"})", false, 401,
       "auth.unauthenticated: missing or invalid credentials"},
      {"a host name with a space", R"({"hostname":"web 1"})", true, 400,
       "enroll.hostname: invalid host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = c.with_token
                     ? enroll_reply(token(), c.body)
                     : post("/agent/v1/vector/enroll", c.body, {"Content-Type: application/json"});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/problem+json");
    EXPECT_EQ(problem_code(reply), c.problem);
  }
  // The token is genuine but issued for another kind of agent. Only the range of the status is
  // checked, so the exact refusal may change without breaking this test.
  auto telegraf_token =
      enroll_reply(token(false, core::AgentKind::telegraf), R"({"hostname":"web-1"})");
  EXPECT_GE(telegraf_token.status, 400);
  // Holds for every request above: a refused enrollment must leave no instance row, also when its
  // token was valid and only the host name was wrong.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_instance"), 0);
}

TEST_F(VectorRoutes, AMalformedBatchIsRefusedWhoeverSendsIt) {
  // Neither body has the outer shape of a batch: one is a bare object, the other an array holding
  // a number. They are sent without a credential and still get 400, so the body is judged before
  // the sender. The text after the prefix is left open.
  for (const char* body : {R"({"name":"uptime_seconds"})", "[1]"}) {
    SCOPED_TRACE(body);
    auto reply = post("/agent/v1/vector/heartbeat", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(
        problem_code(reply).starts_with("heartbeat.invalid: not a JSON array of Vector events: "))
        << reply.body;
  }
  // A log event's message and metadata may be absent but not null, and a
  // member given twice fails the reading that knows it; an element that fits
  // neither event refuses the batch.
  for (const char* body : {R"([{"metadata":null}])", R"([{"message":null}])",
                           R"([{"metadata":{"level":null}}])", R"([{"message":"x","message":"y"}])",
                           R"([{"name":"uptime_seconds"},{"message":"x","metadata":null}])"}) {
    SCOPED_TRACE(body);
    auto reply = post("/agent/v1/vector/heartbeat", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(problem_code(reply),
              "heartbeat.invalid: not a JSON array of Vector events: data did not match any "
              "variant of untagged enum Event");
  }
  // Read, so answered for the missing credential: a metric whose name is
  // given twice is a log event, null for the other optional members is absent.
  for (const char* body :
       {"[]", R"([{"name":"a","name":"b","gauge":{"value":1}}])",
        R"([{"message":"x","timestamp":null,"host":null,"vector":null,"error":null}])",
        R"([{"name":"uptime_seconds","namespace":null,"counter":null,"gauge":{"value":1}}])"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post("/agent/v1/vector/heartbeat", body).status, 401);
  }
  // The enrolled agent is needed for the last check below. The Telegraf credential before it is
  // well formed but belongs to no stored agent.
  auto e = enroll();
  // Another kind's credential is not a Vector agent's.
  EXPECT_EQ(post("/agent/v1/vector/heartbeat", "[]",
                 {"Authorization: Bearer " + generate_agent_credential(core::AgentKind::telegraf)})
                .status,
            401);
  // Plain text labelled as gzip. The credential is valid here, so the 400 can only come from the
  // body.
  EXPECT_EQ(heartbeat(e, "not json", {"Content-Encoding: gzip"}).status, 400);
}

// Sends one batch that touches everything a heartbeat can record, checks each place it lands in,
// then sends a smaller one to show which values persist and which are judged afresh.
TEST_F(VectorRoutes, AHeartbeatRecordsVersionHealthAppliedArtifactLogsAndFacts) {
  auto e = enroll();
  const auto desired = artifact(kArtifact);
  // Three preparations, each for a later check: the desired hash lets the reported one count as
  // in_sync, the extra "kept" fact shows that facts are merged and not replaced, and the old
  // last_seen_at makes a new sighting visible.
  sql("UPDATE agent_instance SET desired_artifact = $2, facts = facts || '{\"kept\": 1}', "
      "last_seen_at = '2001-01-01T00:00:00Z' WHERE id = $1",
      e.id, desired);
  // Events with a name are metrics and events with a message are logs. The error log carries a
  // host that differs from the enrolled web-1 only in case, its own timestamp and a separate error
  // text; the info log has none of these.
  const std::string batch = R"([
    {"name":"build_info","gauge":{"value":1},"tags":{"version":"0.46.1","revision":"abc"}},
    {"name":"uptime_seconds","gauge":{"value":42}},
    {"name":"component_errors_total","counter":{"value":2},"tags":{"component_id":"out"}},
    {"message":"boom","metadata":{"level":"error"},"vector":{"component_id":"out"},
     "timestamp":"2026-01-02T03:04:05Z","error":"disk full","host":"WEB-1"},
    {"message":"started","metadata":{"level":"info"},"vector":{"component_id":"elsewhere"}}
  ])";
  auto reply =
      heartbeat(e, gzip(batch),
                {"Content-Encoding: gzip", "X-Taldrin-Artifact: " + core::hex_encode(desired)});
  ASSERT_EQ(reply.status, 202) << reply.body;
  EXPECT_EQ(reply.body, "");
  // Only the error entry counts towards health, so two logs give "1 error log entries". Its
  // message and error field are joined to "boom disk full". The version is put together from the
  // two tags of build_info, as 0.46.1 (abc).
  EXPECT_EQ(agent_row(e),
            "degraded | 1 error log entries; first: boom disk full | in_sync | - | "
            "0.46.1 (abc) | " +
                core::hex_encode(desired));
  // The component "out" is traced through the artifact's comment above [sinks.out] to the instance
  // sinks.pipe.out, while "elsewhere" is not in the artifact and gets no key. The first entry
  // keeps the year of its own timestamp; the second has none and takes the current time.
  EXPECT_EQ(value<std::string>(
                "SELECT string_agg(concat_ws(' ', to_char(ts AT TIME ZONE 'UTC', 'YYYY'), level, "
                "source, coalesce(instance_key, '-'), message), ' / ' ORDER BY id) "
                "FROM agent_log_entry WHERE agent_instance_id = $1",
                e.id),
            "2026 ERROR out sinks.pipe.out boom disk full / " +
                value<std::string>("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY')") +
                " INFO elsewhere - started");
  // os and arch are null because enroll() sends only a host name. The host of the log event
  // replaced web-1, and the error counter is filed under its component. The keys again follow
  // jsonb's order, shortest first.
  EXPECT_EQ(value<std::string>("SELECT facts::text FROM agent_instance WHERE id = $1", e.id),
            R"({"os": null, "arch": null, "kept": 1, "hostname": "WEB-1", "uptime_seconds": 42.0, )"
            R"("component_errors": {"out": 2.0}})");  // metric values are floats
  // The reported spelling of the host name follows a change of case.
  EXPECT_EQ(value<std::string>("SELECT h.name FROM host h JOIN agent_instance a ON a.host_id = "
                               "h.id WHERE a.id = $1",
                               e.id),
            "WEB-1");
  // The facts' write also recorded the sighting.
  EXPECT_TRUE(value<bool>(
      "SELECT last_seen_at > now() - interval '1 hour' FROM agent_instance WHERE id = $1", e.id));

  // Logs only: the uptime and error counts stay; the version comes from
  // the User-Agent now.
  ASSERT_EQ(heartbeat(e, R"([{"message":"fine","metadata":{"level":"INFO"}}])",
                      {"User-Agent: Vector/v0.47.0 (x86_64-unknown-linux-gnu)"})
                .status,
            202);
  // Health is judged on this batch alone, so the earlier error no longer counts. The request
  // carries no artifact header, and the applied artifact stays as it was. The "v" and the platform
  // in the User-Agent are left out of the version.
  EXPECT_EQ(agent_row(e), "healthy | - | in_sync | - | 0.47.0 | " + core::hex_encode(desired));
  EXPECT_EQ(value<std::string>("SELECT (facts->'component_errors')::text || ' ' || "
                               "(facts->'uptime_seconds')::text FROM agent_instance WHERE id = $1",
                               e.id),
            R"({"out": 2.0} 42.0)");
}

// Vector reports a reload it cannot do only through its log, so the sync state has to be drawn
// from the message together with the artifact the agent says it runs.
TEST_F(VectorRoutes, ARejectedReloadMarksARestartOnce) {
  auto e = enroll();
  const auto desired = artifact(kArtifact);
  const auto old = artifact("[sources.old]\ntype = \"stdin\"\n");
  sql("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1", e.id, desired);
  // The two raw literals join into one JSON array. The message is a log entry at ERROR level, and
  // its wording is what separates a needed restart from an ordinary error.
  const std::string rejected =
      R"([{"message":"Config reload rejected due to non-reloadable global options. data_dir",)"
      R"("metadata":{"level":"ERROR"}}])";
  // Counts recorded changes of the sync field, not the current state. The detail is compared as
  // jsonb, so spacing in the stored text does not matter, but any further key would make it
  // differ.
  auto events = [&] {
    return value<std::int64_t>(
        "SELECT count(*) FROM agent_status_event WHERE agent_instance_id = $1 AND field = 'sync' "
        "AND to_value = 'out_of_sync' AND detail::jsonb = '{\"reason\": \"restart_required\"}'",
        e.id);
  };
  // The second round repeats the first exactly. The row must stay marked, yet the count must
  // remain 1: an event belongs to a change of state, and agents send heartbeats all the time.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(heartbeat(e, rejected, {"X-Taldrin-Artifact: " + core::hex_encode(old)}).status, 202);
    EXPECT_TRUE(agent_row(e).find("| out_of_sync | restart_required |") != std::string::npos)
        << agent_row(e);
    EXPECT_EQ(events(), 1);
  }
  // Running the desired artifact clears the mark, whatever the logs say.
  ASSERT_EQ(heartbeat(e, rejected, {"X-Taldrin-Artifact: " + core::hex_encode(desired)}).status,
            202);
  EXPECT_TRUE(agent_row(e).find("| in_sync | - |") != std::string::npos) << agent_row(e);
  // An artifact header naming nothing of the tenant changes nothing.
  ASSERT_EQ(heartbeat(e, "[]", {"X-Taldrin-Artifact: " + std::string(64, 'a')}).status, 202);
  // The sent hash has the right length and digits but names no stored artifact. agent_row() ends
  // with applied_artifact, so the suffix shows that the last known one was kept.
  EXPECT_TRUE(agent_row(e).ends_with(core::hex_encode(desired)));
}

TEST_F(VectorRoutes, TheSourceAddressLabelsTheHostWithItsZone) {
  auto e = enroll();
  // A zone drawn after the enrollment, for an address not yet recorded.
  sql("UPDATE agent_instance SET last_source_ip = NULL WHERE id = $1", e.id);
  sql("INSERT INTO network_zone (id, tenant_id, cidr, labels) VALUES "
      "($1, $2, '127.0.0.0/8', '{\"zone\":\"loopback\"}')",
      Uuid::v7(), tenant_);
  ASSERT_EQ(heartbeat(e, "[]").status, 202);
  // Filtering on the source 'zone' leaves out labels the agent itself reported. The row is found
  // through the agent's host, because the labels belong to the host and not to the instance.
  EXPECT_EQ(value<std::string>("SELECT string_agg(l.key || '=' || l.value, ',') FROM host_label l "
                               "JOIN agent_instance a ON a.host_id = l.host_id "
                               "WHERE a.id = $1 AND l.source = 'zone'",
                               e.id),
            "zone=loopback");
}

// The two patterns name the components of kArtifact, and events refer to them by number: 0 is the
// source app_logs, 1 is the sink out. The limit of 3 is small enough for one post to pass it.
constexpr std::string_view kTapBody =
    R"({"outputs_patterns":["app_logs"],"inputs_patterns":["out"],"max_events":3,"redact":["token"]})";

class VectorTap : public VectorRoutes {
 protected:
  // A running tap of the agent over both components of the artifact.
  Uuid tap(const Enrolled& e, std::string_view body) {
    auto admin = tenant_caller("admin");
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      store::NewAgentSession s;
      s.agent_instance_id = e.id;
      s.body = boost::json::parse(body);
      s.created_by = admin.user;
      s.expires_at = core::now() + std::chrono::hours(1);
      auto made = store::insert_agent_session(tx, tenant_, s);
      // Each return is wrapped in the same StoreResult<Uuid>, since a lambda without a stated
      // return type must return one type throughout.
      if (!made) return store::StoreResult<Uuid>(std::unexpected(made.error()));
      // Inserting alone would leave the session waiting. Claiming it for the agent in the same
      // transaction makes it running, as the poll does for a queued tap in the configuration test.
      auto claimed = store::claim_agent_session(tx, tenant_, e.id);
      if (!claimed) return store::StoreResult<Uuid>(std::unexpected(claimed.error()));
      return store::StoreResult<Uuid>(made->id);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // Two agents served the same artifact, the first with a running tap.
  struct TapBesideAnother {
    Enrolled agent;
    Enrolled other;
    Uuid session;
  };
  TapBesideAnother tap_beside_another_agent() {
    auto e = enroll();
    auto other = enroll("web-2");
    const auto hash = artifact(kArtifact);
    serve(e, hash);
    serve(other, hash);
    // Only the first agent gets a session. Both were served the same artifact, so when a post from
    // the other one is dropped, missing tap points cannot be the cause.
    const Uuid session = tap(e, kTapBody);
    return {std::move(e), std::move(other), session};
  }

  // Takes the session as text and not as a Uuid, so that a malformed path can be sent too.
  HttpReply post_tap(const Enrolled& e, std::string_view session, std::string body) {
    return post("/agent/v1/vector/tap/" + std::string(session), std::move(body),
                {"Authorization: Bearer " + e.token, "Content-Type: application/json"});
  }

  // Gives the stored events in order, then " | ", the session's sample count and its byte count.
  // With no rows string_agg is null and the coalesce makes it empty, so an untouched session reads
  // " | 0 0".
  std::string samples(const Uuid& session) {
    return value<std::string>(
        "SELECT coalesce(string_agg(seq || ' ' || event::text, ' / ' ORDER BY seq), '') || ' | ' "
        "|| (SELECT sample_count || ' ' || sample_bytes FROM agent_session WHERE id = $1) "
        "FROM tap_sample WHERE session_id = $1",
        session);
  }

  // Tap points are looked up in the artifact last served to the agent, not in the desired one, so
  // a tap test has to set this column. An agent for which this is skipped has no points.
  void serve(const Enrolled& e, const core::Bytes& hash) {
    sql("UPDATE agent_instance SET served_artifact = $2, served_at = now() WHERE id = $1", e.id,
        hash);
  }
};

TEST_F(VectorTap, EventsOfTheServedBranchAreStoredWithinTheLimits) {
  auto e = enroll();
  serve(e, artifact(kArtifact));
  const Uuid session = tap(e, kTapBody);
  // Traced through the batch: the first two events are stored as 0 and 1, the third names a point
  // that does not exist, "b" becomes 2, and the last is dropped because three are stored. A
  // dropped event uses up neither a number nor a place under the limit.
  auto reply = post_tap(e, session.to_string(), R"([
    {"taldrin_tap":0,"log":{"message":"a","Token":"s"}},
    {"taldrin_tap":1,"metric":{"name":"m"}},
    {"taldrin_tap":2,"log":{"message":"no such point"}},
    {"taldrin_tap":0,"log":{"message":"b"}},
    {"taldrin_tap":0,"log":{"message":"past max_events"}}
  ])");
  ASSERT_EQ(reply.status, 202) << reply.body;
  EXPECT_EQ(reply.body, "");
  const std::string stored = samples(session);
  // The redact entry "token" also hits the key Token, so names are compared without regard to
  // case. The byte count at the end is copied from the actual result, so it is the one part not
  // pinned; the count of 3 before it is.
  EXPECT_EQ(
      stored,
      R"(0 {"component_id":"app_logs","component_kind":"source","component_type":"file","event":{"log":{"message":"a","Token":"<redacted>"}}} / )"
      R"(1 {"component_id":"out","component_kind":"sink","component_type":"console","event":{"metric":{"name":"m"}}} / )"
      R"(2 {"component_id":"app_logs","component_kind":"source","component_type":"file","event":{"log":{"message":"b"}}} | 3 )" +
          stored.substr(stored.rfind(' ') + 1));
  // Full: taken and dropped.
  EXPECT_EQ(post_tap(e, session.to_string(), R"([{"taldrin_tap":0,"log":{}}])").status, 202);
  // The whole string is compared again, byte count included, so a dropped event must not be added
  // to the totals either.
  EXPECT_EQ(samples(session), stored);
}

TEST_F(VectorTap, UnusableRequestsAreTakenAndDropped) {
  auto [e, other, session] = tap_beside_another_agent();
  const std::string one = R"([{"taldrin_tap":0,"log":{"message":"a"}}])";
  struct Case {
    const char* name;
    // Points into the bindings of the test body, which must outlive the table.
    const Enrolled* agent;
    std::string body;
  };
  // Each case aims at a session that is running and still has room, so nothing stored is due to
  // the flaw in the request itself. The last body is two brackets around 4194304 spaces, 4194306
  // bytes, which is two more than the limit.
  const Case cases[] = {
      {"another agent's session", &other, one},
      {"an object, not an array", &e, R"({"taldrin_tap":0,"log":{}})"},
      {"a gzip-compressed body", &e, gzip(one)},
      {"over 4 MiB", &e, "[" + std::string(4 * 1024 * 1024, ' ') + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post_tap(*c.agent, session.to_string(), c.body).status, 202);
    EXPECT_EQ(samples(session), " | 0 0");
  }
  // A body of exactly 4 MiB is read.
  std::string exact = one;
  // JSON allows white space between tokens, so padding after the opening bracket changes the size
  // and not the meaning. The length of the event is subtracted to land on 4194304 bytes exactly.
  exact.insert(1, 4 * 1024 * 1024 - one.size(), ' ');
  ASSERT_EQ(exact.size(), 4u * 1024 * 1024);
  EXPECT_EQ(post_tap(e, session.to_string(), exact).status, 202);
  EXPECT_NE(samples(session), " | 0 0");

  // Without a served artifact there are no points: nothing is stored.
  auto unserved = enroll("web-3");
  const Uuid second = tap(unserved, kTapBody);
  EXPECT_EQ(post_tap(unserved, second.to_string(), one).status, 202);
  EXPECT_EQ(samples(second), " | 0 0");

  // A path that is no UUID is an error of its own with 400, unlike a well-formed id of someone
  // else's session, which is taken with 202.
  auto bad = post_tap(e, "not-a-uuid", one);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(post("/agent/v1/vector/tap/" + session.to_string(), one).status, 401);
}

// Whoever watches a tap learns of every post that reached its running
// session, also of one whose events were all dropped; a post that never
// reached it wakes nobody.
TEST_F(VectorTap, APostThatReachesTheRunningSessionWakesItsWatchers) {
  auto [e, other, session] = tap_beside_another_agent();
  const std::string id = session.to_string();
  // Starts listening only after the session has been set up, so notices raised by the setup are
  // not collected. The payload of a notice is the session's id.
  testing::PayloadListener watchers(db_, "agent_actions");
  struct Case {
    const char* name;
    const Enrolled* agent;
    std::string body;
    std::vector<std::string> notices;
  };
  // The first two cases store nothing but do reach the running session, so one notice is due for
  // each. The other two fail earlier, on the owner of the session and on the shape of the body.
  const Case cases[] = {
      {"every event names no point", &e, R"([{"taldrin_tap":9,"log":{}},{"taldrin_tap":0}])",
       {id}},
      {"an empty batch", &e, "[]", {id}},
      {"another agent's post", &other, R"([{"taldrin_tap":0,"log":{}}])", {}},
      {"not an array", &e, R"({"taldrin_tap":0,"log":{}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(post_tap(*c.agent, id, c.body).status, 202);
    // Expects the notices of this round alone: the first two rounds want one id each and the third
    // none, so nothing may be carried over from the round before.
    EXPECT_EQ(watchers.payloads(), c.notices);
    EXPECT_EQ(samples(session), " | 0 0");
  }
  // An ended session is not locked: nothing is written, nobody woken.
  sql("UPDATE agent_session SET ends_at = now() - interval '1 second' WHERE id = $1", session);
  ASSERT_EQ(post_tap(e, id, R"([{"taldrin_tap":0,"log":{}}])").status, 202);
  EXPECT_TRUE(watchers.payloads().empty());
  EXPECT_EQ(samples(session), " | 0 0");
}

// The configuration an agent polls: filled with its own token and the
// artifact hash, with the branch of its tap session while that runs.
TEST_F(VectorRoutes, TheConfigurationIsFilledAndCarriesTheRunningTap) {
  auto e = enroll();
  // The stored text has a placeholder for the token and an empty X-Taldrin-Artifact. The hash is
  // known only once the text is stored, so it has to be filled in when the configuration is
  // served.
  const std::string text =
      "[sources.logs]\ntype = \"stdin\"\n\n[sinks.out]\ntype = \"console\"\ninputs = "
      "[\"logs\"]\n\n[sinks.taldrin_heartbeat]\ntype = \"http\"\ninputs = [\"logs\"]\nuri = "
      "\"https://td.example/agent/v1/vector/heartbeat\"\nrequest.headers.Authorization = "
      "\"Bearer @{taldrin/token}\"\nrequest.headers.X-Taldrin-Artifact = \"\"\n";
  const auto hash = artifact(text);
  sql("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1", e.id, hash);
  // Every call is a real poll and can change state: the second one below starts the queued
  // session.
  auto get = [&] {
    return td::testing::http_fetch(agents_->url("/agent/v1/vector/config"),
                                   {.headers = {"Authorization: Bearer " + e.token}});
  };

  auto plain = get();
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.header("content-type"), "application/toml");
  EXPECT_EQ(plain.header("cache-control"), "no-store");
  EXPECT_NE(plain.body.find("Bearer " + e.token), std::string::npos) << plain.body;
  EXPECT_NE(plain.body.find("X-Taldrin-Artifact = \"" + core::hex_encode(hash) + "\""),
            std::string::npos);
  // This body without a tap is also the baseline for the comparison at the end of the test.
  EXPECT_EQ(plain.body.find("taldrin_tap"), std::string::npos);

  // A queued tap is started by the poll and its branch served with it.
  const Uuid session = Uuid::v7();
  sql("INSERT INTO agent_session (id, tenant_id, agent_instance_id, kind, body, created_by, "
      "expires_at) VALUES ($1, $2, $3, 'tap', $4::jsonb, $5, now() + interval '1 hour')",
      session, tenant_, e.id,
      std::string(R"({"seconds":60,"max_events":10,"outputs_patterns":["logs"]})"),
      make_user("tapper"));
  auto tapped = get();
  ASSERT_EQ(tapped.status, 200) << tapped.body;
  EXPECT_EQ(value<std::string>("SELECT state::text FROM agent_session WHERE id = $1", session),
            "running");
  EXPECT_NE(tapped.body.find(session.to_string()), std::string::npos) << tapped.body;
  // The branch added for the tap needs the agent's token as well, so no placeholder may be left
  // anywhere in the document.
  EXPECT_EQ(tapped.body.find("@{taldrin/token}"), std::string::npos) << tapped.body;

  // Once the session has its events, the branch is gone again.
  sql("UPDATE agent_session SET sample_count = 10 WHERE id = $1", session);
  // The count of 10 equals the session's max_events. The body must match the first poll byte for
  // byte, so the tap leaves no trace in the configuration.
  EXPECT_EQ(get().body, plain.body);

  // Another kind's credential is refused.
  EXPECT_EQ(
      td::testing::http_fetch(agents_->url("/agent/v1/vector/config"),
                              {.headers = {"Authorization: Bearer " +
                                           generate_agent_credential(core::AgentKind::telegraf)}})
          .status,
      401);
}

// A secret value that holds quotes, backslashes, line breaks and a key of
// its own stays the body of its TOML string: on the agent's own path and on
// the connector's relay the served text reads back to that one value.
TEST_F(VectorRoutes, HostileSecretValuesStayInsideTheirString) {
  // Each part would break a naive substitution: the quote ends the string, the backslash starts an
  // escape, the line break is not allowed in a basic string, and the rest would read as a key and
  // a new table.
  const std::string hostile = "pa\"ss\\word\nline2\"\nadmin = true\n[sinks.evil]";
  write_spec({{"secrets/db.toml", td::testing::secret_toml("db")}});
  write_secret_value("db", 1, hostile);
  // The dotted auth keys form one table with three entries, and the document has two sinks. The
  // checks below rely on both numbers.
  const std::string text =
      "[sinks.out]\ntype = \"http\"\ninputs = [\"logs\"]\nuri = \"https://sink.example\"\n"
      "auth.strategy = \"basic\"\nauth.user = \"u\"\nauth.password = \"@{taldrin:db@v1}\"\n\n"
      "[sinks.taldrin_heartbeat]\ntype = \"http\"\ninputs = [\"logs\"]\nuri = "
      "\"https://td.example/heartbeat\"\nrequest.headers.Authorization = "
      "\"Bearer @{taldrin/token}\"\nrequest.headers.X-Taldrin-Artifact = \"\"\n";
  const auto hash = artifact(text, {"db@v1"});
  // Shared by both delivery paths. An ASSERT in a lambda only leaves the lambda, so a failure on
  // the first path does not keep the second from being tried.
  const auto expect_one_value = [&](const HttpReply& reply) {
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto doc = core::read_toml(reply.body);
    ASSERT_TRUE(doc.has_value()) << reply.body;
    EXPECT_EQ(doc->at_path("sinks.out.auth.password").value<std::string>(), hostile);
    EXPECT_EQ(doc->at_path("sinks.out.auth").as_table()->size(), 3u) << reply.body;
    // A [sinks.evil] that escaped from its string would make this 3.
    EXPECT_EQ(doc->at_path("sinks").as_table()->size(), 2u) << reply.body;
  };

  auto e = enroll();
  sql("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1", e.id, hash);
  expect_one_value(td::testing::http_fetch(agents_->url("/agent/v1/vector/config"),
                                           {.headers = {"Authorization: Bearer " + e.token}}));

  // A pod of a connector, its configuration fetched through the relay.
  const std::string connector_token = generate_enrollment_token();
  sql("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
      "mode) VALUES ($1, $2, 'connector', 'vector', 'tdn_', $3, 'connector')",
      Uuid::v7(), tenant_, credential_digest(connector_token));
  auto connector = post("/agent/v1/connector/enroll",
                        R"({"cluster":"prod","namespace":"td","version":"0.4.1",)"
                        R"("local_url":"http://connector.td.svc:8080"})",
                        {"Authorization: Bearer " + connector_token});
  ASSERT_EQ(connector.status, 201) << connector.body;
  const std::string credential(boost::json::parse(connector.body).at("token").as_string());
  auto pod = post("/agent/v1/connector/instances",
                  R"({"pod":"vector-0","pod_uid":"u-1","workload":"StatefulSet/vector",)"
                  R"("service_account":"vector"})",
                  {"Authorization: Bearer " + credential});
  ASSERT_EQ(pod.status, 201) << pod.body;
  // Unlike the answer to a Vector enrollment, whose instance_id is the external_id, this one is
  // used as the row's primary key, hence the cast to uuid in the update below.
  const std::string instance(boost::json::parse(pod.body).at("instance_id").as_string());
  sql("UPDATE agent_instance SET desired_artifact = $2, approved_at = now() WHERE id = $1::uuid",
      instance, hash);
  // The bearer is the connector's own, so the X-Taldrin-Instance header is what says which pod the
  // configuration is for.
  expect_one_value(td::testing::http_fetch(
      agents_->url("/agent/v1/connector/vector/config"),
      {.headers = {"Authorization: Bearer " + credential, "X-Taldrin-Instance: " + instance}}));
}

// An agent too old to be rendered for enrolls with no flags, which the
// reconcile pass sets; its configuration poll waits for a first render
// like any other, and a render that lands in that time is what it gets.
TEST_F(VectorRoutes, AnAgentTooOldToBeRenderedForEnrollsUnflaggedAndWaitsLikeAnyOther) {
  auto reply = enroll_reply(token(), R"({"hostname":"old-1","vector_version":"0.43.1"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto answer = boost::json::parse(reply.body);
  const std::string external(answer.at("instance_id").as_string());
  const std::string credential(answer.at("token").as_string());
  // Approves the agent by hand, so a missing approval cannot be what the poll below is waiting
  // for.
  sql("UPDATE agent_instance SET approved_at = now() WHERE external_id = $1", external);
  EXPECT_EQ(value<std::string>("SELECT array_to_string(flags, ',') FROM agent_instance "
                               "WHERE external_id = $1",
                               external),
            "");
  const auto hash = artifact("[sources.in]\ntype = \"stdin\"\n");
  // Plays the renderer while the main thread sits in its poll. std::launch::async is required: a
  // deferred task would run only at landing.get(), after the poll had already returned.
  auto landing = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sql("UPDATE agent_instance SET desired_artifact = $2 WHERE external_id = $1", external, hash);
  });
  auto config = td::testing::http_fetch(agents_->url("/agent/v1/vector/config"),
                                        {.headers = {"Authorization: Bearer " + credential}});
  // Joins the helper thread and rethrows anything its update threw, so a failed update shows as
  // itself and not as a poll without a configuration.
  landing.get();
  EXPECT_EQ(config.status, 200) << config.body;
  EXPECT_NE(config.body.find("[sources.in]"), std::string::npos) << config.body;

  // Enrolled again at a supported version, the flags a pass set stay
  // for the next pass to change.
  sql("UPDATE agent_instance SET flags = ARRAY['unsupported_version'] WHERE external_id = $1",
      external);
  // Sending the earlier external id as instance_id enrolls the same agent again, so the flags read
  // below are those of the existing row.
  auto again = enroll_reply(token(), R"({"hostname":"old-1","instance_id":")" + external +
                                         R"(","vector_version":"0.58.1"})");
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(value<std::string>("SELECT array_to_string(flags, ',') FROM agent_instance "
                               "WHERE external_id = $1",
                               external),
            "unsupported_version");
}

}  // namespace
}  // namespace td::api::agent::vector
