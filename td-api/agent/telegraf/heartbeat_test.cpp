/*
 * Checks the heartbeat from its reader up to the database. The first cases call the parser and the
 * id, health and log key rules directly, without a server. The others post through the fixture's
 * beat() and compare the answer, the metric counters and the rows left behind. They cover an agent
 * with its own credential and class tokens, whose first heartbeat creates an instance: its host,
 * labels, owner, zone, approval and the tenant's agent limit.
 */
#include "td-api/agent/telegraf/heartbeat.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-api/metrics.hpp"
#include "td-api/shedding.hpp"
#include "td-api/state/app_state.hpp"
#include "testing/telegraf_app.hpp"

namespace td::api::agent::telegraf {
namespace {

using namespace td::testing;

// Member names are checked for doubles just where the record knows them: "extra" may come twice,
// "id" may not. Null stands for absent in the optional members and counters, but not for id or
// logs. Positions point at the character where reading stopped: in {"id":"a","id":"b"} the second
// key ends at column 14, and in {"version":"1"} the missing id is noticed at the closing brace,
// column 15.
TEST(TelegrafHeartbeatReader, ReadsAndRefusesAsTheRecordSays) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"only id", R"({"id":"a"})", ""},
      {"unknown members skipped", R"({"id":"a","extra":{"x":[1,2]},"extra":1})", ""},
      {"nulls count as absent",
       R"({"id":"a","version":null,"configurations":null,"statistics":null})", ""},
      {"trailing white space", "{\"id\":\"a\"} \n\t", ""},
      {"array form", R"(["a","1.30.0",1,"h",{},[],[],"OK",5])", ""},
      {"missing id", R"({"version":"1"})", "missing field `id` at line 1 column 15"},
      {"id null", R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {"id twice", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {"statistics member twice", R"({"id":"a","statistics":{"errors":1,"errors":2}})",
       "duplicate field `errors` at line 1 column 43"},
      {"log member twice", R"({"id":"a","logs":[{"level":"E"},{"level":"E","level":"W"}]})",
       "duplicate field `level` at line 1 column 52"},
      {"null optional members count as absent",
       R"({"id":"a","schema":null,"hostname":null,"status":null,"last":null})", ""},
      {"logs null", R"({"id":"a","logs":null})",
       "invalid type: null, expected a sequence at line 1 column 21"},
      {"null counters and log texts count as absent",
       R"({"id":"a","statistics":{"errors":null,"warnings":null,"metrics":null},)"
       R"("logs":[{"time":null,"level":null,"source":null,"message":null}]})",
       ""},
      {"logs not an array", R"({"id":"a","logs":{}})",
       "invalid type: map, expected a sequence at line 1 column 17"},
      {"statistics not an object", R"({"id":"a","statistics":1})",
       "invalid type: integer `1`, expected struct Statistics at line 1 column 24"},
      {"a log not an object", R"({"id":"a","logs":["x"]})",
       "invalid type: string \"x\", expected struct Log at line 1 column 21"},
      {"heartbeat not an object", R"(5)",
       "invalid type: integer `5`, expected struct Heartbeat at line 1 column 1"},
      {"fraction", R"({"id":"a","statistics":{"errors":1.5}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 36"},
      {"beyond i64", R"({"id":"a","statistics":{"errors":18446744073709551615}})",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 53"},
      {"second object", R"({"id":"a"}{"id":"b"})", "trailing characters at line 1 column 11"},
      {"not JSON", "hello", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_telegraf_heartbeat(c.body);
    // The streamed read.error() is evaluated when the check fails, and there is an error to read
    // just then. In the other branch "(read)" takes its place, so a body accepted by mistake shows
    // as a plain mismatch.
    if (c.error.empty())
      EXPECT_TRUE(read.has_value()) << read.error();
    else
      EXPECT_EQ(read ? std::string("(read)") : read.error(), c.error);
  }
  // An empty statistics object counts as present with all counters zero, which differs from no
  // statistics. A log line without level reads as an empty text, and one without time as no time.
  auto full = parse_telegraf_heartbeat(
      R"({"id":"a","statistics":{},"logs":[{"source":"s"}],"configurations":{"k":1}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->statistics, TelegrafStatistics{});
  EXPECT_EQ(full->logs.size(), 1u);
  EXPECT_EQ(full->logs[0].level, "");
  EXPECT_EQ(full->logs[0].time, std::nullopt);
  auto nulls = parse_telegraf_heartbeat(
      R"({"id":"a","statistics":{"errors":null,"warnings":2},"logs":[{"level":null,"message":"m"}]})");
  ASSERT_TRUE(nulls) << nulls.error();
  // The counters stand in the order errors, warnings, metrics: the null and the missing one both
  // read as 0.
  EXPECT_EQ(nulls->statistics, (TelegrafStatistics{0, 2, 0}));
  ASSERT_EQ(nulls->logs.size(), 1u);
  // The members stand in the order time, level, source, message; null texts become empty, a
  // missing time stays absent.
  EXPECT_EQ(nulls->logs[0], (TelegrafLog{std::nullopt, "", "", "m"}));
}

// Covers the three rules that need neither request nor database: which ids count as unset, how
// status and error count make a health, and how a log source becomes an instance key.
TEST(TelegrafHeartbeatRules, UnsetIdsHealthAndLogKeys) {
  // The dollar sign and brace must be adjacent for an id to count as unexpanded, hence "$ {X}"
  // passes while a lone "${" does not.
  const std::pair<const char*, bool> ids[] = {{"${TALDRIN_INSTANCE_ID}", true},
                                              {"abc${X}", true},
                                              {"${", true},
                                              {"   ", true},
                                              {"", true},
                                              {"$ {X}", false},
                                              {"$X", false},
                                              {"web-1", false}};
  for (const auto& [id, unset] : ids) EXPECT_EQ(heartbeat_id_is_unset(id), unset) << id;

  struct HealthCase {
    std::optional<std::string> status;
    // No value means a heartbeat without statistics, which is not the same input as zero errors.
    std::optional<std::int64_t> errors;
    core::Health health;
    std::optional<std::string> message;
  };
  // Statuses match by exact case. "warn" with 0 errors is therefore healthy, and "ok" with 5
  // errors is degraded by the count, whereas "OK" with 5 errors stays healthy. A negative count is
  // no error.
  const HealthCase health[] = {
      {"OK", 5, core::Health::healthy, std::nullopt},
      {"WARN", 0, core::Health::degraded, "heartbeat status WARN"},
      {"FAIL", std::nullopt, core::Health::failed, "heartbeat status FAIL"},
      {"warn", 0, core::Health::healthy, std::nullopt},
      {"ok", 5, core::Health::degraded, "5 errors since the last heartbeat"},
      {std::nullopt, 3, core::Health::degraded, "3 errors since the last heartbeat"},
      {std::nullopt, -2, core::Health::healthy, std::nullopt},
      {std::nullopt, std::nullopt, core::Health::healthy, std::nullopt},
  };
  for (const auto& c : health) {
    TelegrafHeartbeat heartbeat;
    heartbeat.status = c.status;
    if (c.errors) heartbeat.statistics = TelegrafStatistics{*c.errors, 0, 0};
    auto [h, message] = heartbeat_health(heartbeat);
    EXPECT_EQ(h, c.health) << c.status.value_or("(none)");
    EXPECT_EQ(message, c.message) << c.status.value_or("(none)");
  }

  // In inputs.cpu::cpu0 the alias has no dot, so the whole plugin name is kept. In
  // inputs.cpu::db.primary it has one, so the plugin is cut at its first dot. The last row shows
  // that the first "::" splits and later ones stay in the alias.
  const std::pair<const char*, std::optional<std::string>> keys[] = {
      {"inputs.cpu::cpu0", "inputs.cpu.cpu0"},
      {"inputs.cpu::db.primary", "inputs.db.primary"},
      {"agent::x", "agent.x"},
      {"inputs.cpu", std::nullopt},
      {"a::b::c", "a.b::c"},
  };
  for (const auto& [source, key] : keys) EXPECT_EQ(log_source_instance_key(source), key) << source;
}

// Fixture for heartbeats sent over HTTP, with a proxy setting that lets a case choose the client
// address the server records.
class TelegrafHeartbeatApp : public TelegrafAppTest {
 protected:
  void configure() override {
    // The agent listener trusts the loopback proxy, so the tests choose
    // source addresses with X-Forwarded-For.
    config_.server.agent_proxy_from = {*IpNetwork::parse("127.0.0.0/8")};
  }

  // An empty credential sends no Authorization header at all. Extra headers follow the defaults
  // and can add an encoding, an artifact or a forwarded address.
  td::testing::HttpReply beat(const std::string& credential, const std::string& body,
                              std::vector<std::string> extra = {}) {
    std::vector<std::string> headers = {"Content-Type: application/json", TELEGRAF_AGENT};
    if (!credential.empty()) headers.push_back(bearer(credential));
    for (auto& h : extra) headers.push_back(std::move(h));
    return call("POST", "/agent/v1/telegraf/heartbeat", std::move(headers), body);
  }

  // Reads the running total of one series. Cases take it before and after and compare the
  // difference, so earlier heartbeats do not disturb them.
  std::uint64_t counter(const MetricDesc& desc, std::initializer_list<std::string_view> labels) {
    return state_->metrics.counter(desc).with(labels).value();
  }
};

// The handler's own descriptors sit in an unnamed namespace of another source, so these two repeat
// them. The names must stay the same as there, or the cases would read a series the handler does
// not raise.
inline constexpr MetricDesc ERRORS{
    "taldrin_telegraf_errors_total", "Errors Telegraf agents reported in heartbeats.", {}};
inline constexpr MetricDesc WARNINGS{
    "taldrin_telegraf_warnings_total", "Warnings Telegraf agents reported in heartbeats.", {}};

// The body is judged before the credential: broken JSON, a missing or unset id and doubled members
// give 400 with no credential sent, while a readable body without one gives 401. The host name of
// a class heartbeat is judged after authentication. In "nope" the n starts the word null, so
// reading fails at the o in column 2.
TEST_F(TelegrafHeartbeatApp, RefusalsComeInTheirOrder) {
  const auto agent = telegraf_agent();
  const auto cls = class_token();
  sql("UPDATE agent_instance SET enrollment_token_id = NULL WHERE id = $1", agent.id);
  // A second class token takes the name taken-1 first, so that the first token's heartbeat for
  // TAKEN-1, lower-cased to the same name, meets a member that is not its own.
  const auto other_class = class_token();
  // A member of the other class on host taken-1.
  ASSERT_EQ(beat(other_class.text, R"({"id":"x","hostname":"taken-1"})").status, 202);
  struct Case {
    const char* name;
    std::string credential;
    std::string body;
    long status;
    std::string problem;
  };
  const Case cases[] = {
      {"not JSON and no credential", "", "nope", 400,
       "heartbeat.invalid: expected ident at line 1 column 2"},
      {"no id", agent.credential, R"({"hostname":"h"})", 400,
       "heartbeat.invalid: missing field `id` at line 1 column 16"},
      {"unset id before credentials", "", R"({"id":"${TALDRIN_INSTANCE_ID}"})", 400,
       "heartbeat.id_unset: the heartbeat id is an unset variable; check TALDRIN_INSTANCE_ID"},
      {"no credential", "", R"({"id":"a"})", 401,
       "auth.unauthenticated: missing or invalid credentials"},
      {"nulls for optional members, no credential", "",
       R"({"id":"a","statistics":{"errors":null},"version":null})", 401,
       "auth.unauthenticated: missing or invalid credentials"},
      {"logs null", agent.credential, R"({"id":"a","logs":null})", 400,
       "heartbeat.invalid: invalid type: null, expected a sequence at line 1 column 21"},
      {"a log member twice before credentials", "", R"({"id":"a","logs":[{"level":"E","level":"W"}]})",
       400, "heartbeat.invalid: duplicate field `level` at line 1 column 38"},
      {"unknown credential", generate_agent_credential(core::AgentKind::telegraf), R"({"id":"a"})",
       401, "auth.unauthenticated: missing or invalid credentials"},
      {"normal enrollment token", enrollment_token().text, R"({"id":"a","hostname":"h"})", 401,
       "auth.unauthenticated: missing or invalid credentials"},
      {"normal enrollment token of another kind",
       enrollment_token({.kind = core::AgentKind::vector}).text, R"({"id":"a","hostname":"h"})",
       401, "auth.unauthenticated: missing or invalid credentials"},
      {"class token without a host name", cls.text, R"({"id":"a"})", 400,
       "heartbeat.hostname: class heartbeats need a valid hostname"},
      {"class token with a bad host name", cls.text, R"({"id":"a","hostname":"a b"})", 400,
       "heartbeat.hostname: class heartbeats need a valid hostname"},
      {"host name of another class's member", cls.text, R"({"id":"a","hostname":"TAKEN-1"})", 409,
       "class.enrolled_host: the host name belongs to an enrolled instance"},
  };
  // Read after the taken-1 heartbeat above, which was counted too and would otherwise make the
  // difference 4.
  const auto before = counter(AGENT_REPORTS, {"telegraf"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = beat(c.credential, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(problem(reply), c.problem);
  }
  // Counted once authenticated: the two class refusals and the 409.
  EXPECT_EQ(counter(AGENT_REPORTS, {"telegraf"}) - before, 3u);
}

// Sends a gzip body with each recorded part filled in, compares the rows, then sends a bare
// heartbeat to show what stays and what is cleared.
TEST_F(TelegrafHeartbeatApp, AnAgentsHeartbeatIsRecorded) {
  const auto agent = telegraf_agent("web-9");
  const auto applied = artifact("[agent]\n");
  const auto errors = counter(ERRORS, {});
  const auto warnings = counter(WARNINGS, {});
  // Holds two odd values among valid ones: a negative error count and a log time that is no
  // timestamp. Neither refuses the heartbeat.
  const std::string body =
      R"({"id":"web-9","version":"1.34.0","hostname":"web-9","status":"WARN",)"
      R"("statistics":{"errors":-4,"warnings":2},"logs":[)"
      R"({"time":"2026-01-02T03:04:05Z","level":"E","source":"inputs.cpu::cpu0","message":"m1"},)"
      R"({"time":"yesterday","level":"W","source":"agent","message":"m2"}]})";
  auto reply = beat(agent.credential, gzip(body),
                    {"Content-Encoding: gzip", "X-Taldrin-Artifact: " + core::hex_encode(applied)});
  ASSERT_EQ(reply.status, 202) << reply.body;
  EXPECT_EQ(reply.body, "");
  // The -4 adds nothing to the counter, although the stored statistics below keep it as sent.
  EXPECT_EQ(counter(ERRORS, {}) - errors, 0u);
  EXPECT_EQ(counter(WARNINGS, {}) - warnings, 2u);
  // Health comes from the status WARN, with its fixed message. The metrics counter was not sent
  // and is stored as 0.
  EXPECT_EQ(value<std::string>(
                "SELECT version || ' ' || health::text || ' ' || health_message || ' ' || "
                "encode(applied_artifact, 'hex') || ' ' || (facts -> 'statistics')::text || ' ' "
                "|| (facts ->> 'hostname') FROM agent_instance WHERE id = $1",
                agent.id),
            "1.34.0 degraded heartbeat status WARN " + core::hex_encode(applied) +
                R"( {"errors": -4, "metrics": 0, "warnings": 2} web-9)");
  // The first line keeps its own time and gets the key inputs.cpu.cpu0. The second has an
  // unreadable time, so the time of receipt is stored, and its source "agent" has no "::" and thus
  // no key.
  EXPECT_EQ(value<std::string>(
                "SELECT string_agg(level || '|' || coalesce(instance_key, '-') || '|' || message "
                "|| '|' || (ts = '2026-01-02T03:04:05Z')::text, ',' ORDER BY id) "
                "FROM agent_log_entry WHERE agent_instance_id = $1",
                agent.id),
            "E|inputs.cpu.cpu0|m1|true,W|-|m2|false");

  // Without the header and the members, the applied artifact stays and the
  // facts become null; other facts are kept.
  sql("UPDATE agent_instance SET facts = facts || '{\"kept\": 1}' WHERE id = $1", agent.id);
  ASSERT_EQ(beat(agent.credential, R"({"id":"web-9","logs":[]})").status, 202);
  // With neither status nor statistics the health returns to healthy, so the earlier WARN does not
  // linger.
  EXPECT_EQ(value<std::string>("SELECT health::text || ' ' || encode(applied_artifact, 'hex') || "
                               "' ' || facts::text FROM agent_instance WHERE id = $1",
                               agent.id),
            "healthy " + core::hex_encode(applied) +
                R"( {"kept": 1, "hostname": null, "statistics": null})");
  // An empty logs array adds no rows; the two lines of the first heartbeat remain.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_log_entry"), 2);
}

// The first heartbeat under a class token creates host and instance with the token's labels and
// owner; a second one for the same name in other letters must find them again.
TEST_F(TelegrafHeartbeatApp, ClassHeartbeatsEnrollTheirHostOnce) {
  const auto team = make_team("ops");
  sql("INSERT INTO network_zone (id, tenant_id, cidr, labels) VALUES ($1, $2, '10.1.0.0/16', "
      "'{\"zone\": \"dmz\"}')",
      Uuid::v7(), tenant_);
  const auto cls = class_token({.labels = R"({"role":"edge"})", .owner_team = team});
  auto first = beat(cls.text, R"({"id":"x","hostname":"Edge-01","version":"1.33.1"})",
                    {"X-Forwarded-For: 10.1.2.3"});
  ASSERT_EQ(first.status, 202) << first.body;
  // The external id is lower-case while the host keeps the reported Edge-01. The token requires no
  // approval, so approved_at is set at once.
  EXPECT_EQ(
      value<std::string>(
          "SELECT a.external_id || ' ' || h.name || ' ' || a.version || ' ' || "
          "host(a.last_source_ip) || ' ' || (a.approved_at IS NOT NULL)::text || ' ' || "
          "(h.owner_team_id = $1)::text FROM agent_instance a JOIN host h ON h.id = a.host_id",
          team),
      "edge-01 Edge-01 1.33.1 10.1.2.3 true true");
  EXPECT_EQ(value<std::string>("SELECT string_agg(key || '=' || value, ',') FROM host_label "
                               "WHERE source = 'enrollment'"),
            "role=edge");
  // The host is in the zone its first heartbeat came from.
  EXPECT_EQ(value<std::string>("SELECT string_agg(key || '=' || value, ',') FROM host_label "
                               "WHERE source = 'zone'"),
            "zone=dmz");
  // The event names the lower-case host and the class token that let the member in. Its jsonb form
  // lists the shorter keys first, then alphabetically.
  EXPECT_EQ(
      value<std::string>("SELECT details::jsonb::text FROM audit_event WHERE action = "
                         "'agent.enroll'"),
      R"({"host": "edge-01", "kind": "telegraf", "class_token": ")" + cls.id.to_string() + "\"}");

  // EDGE-01 lower-cases to edge-01, finds the member under the same token and returns before the
  // host steps, so both counts stay at 1.
  ASSERT_EQ(beat(cls.text, R"({"id":"x","hostname":"EDGE-01"})").status, 202);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_instance"), 1);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM host"), 1);
}

// Waiting for approval does not block a heartbeat: the instance is created without approved_at,
// and its health is recorded all the same.
TEST_F(TelegrafHeartbeatApp, MembersOfATokenThatRequiresApprovalWaitForIt) {
  const auto cls = class_token({.requires_approval = true});
  ASSERT_EQ(beat(cls.text, R"({"id":"x","hostname":"kiosk-7","status":"OK"})").status, 202);
  EXPECT_EQ(value<std::string>("SELECT (approved_at IS NULL)::text || ' ' || health::text "
                               "FROM agent_instance WHERE external_id = 'kiosk-7'"),
            "true healthy");
  // A normally enrolled instance of that name is not taken over.
  const auto enrolled = telegraf_agent("pos-1");
  (void)enrolled;
  // POS-1 lower-cases to pos-1, the name of the instance enrolled just before, and a class token
  // that did not create it gets the 409.
  auto taken = beat(cls.text, R"({"id":"x","hostname":"POS-1"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(problem(taken), "class.enrolled_host: the host name belongs to an enrolled instance");
}

// A class member may join a host that carries another kind of agent, but then the token's labels
// stay off the host.
TEST_F(TelegrafHeartbeatApp, ClassHeartbeatsLeaveSharedHostsLabelsAlone) {
  // A host where another agent kind lives, enrolled with its own labels.
  in_tx([&](store::Tx& tx) -> store::StoreResult<bool> {
    auto host = store::upsert_host(tx, tenant_, "shared-1", core::HostKind::server,
                                   core::HostAvailability::always_on, std::nullopt);
    if (!host) return store::store_fail(std::move(host.error()));
    if (auto r = store::replace_host_labels(tx, tenant_, host->id, "enrollment", {{"role", "db"}});
        !r)
      return store::store_fail(std::move(r.error()));
    store::NewAgentInstance n;
    n.host_id = host->id;
    n.kind = core::AgentKind::vector;
    n.external_id = "vec-1";
    auto a = store::insert_agent_instance(tx, tenant_, n);
    if (!a) return store::store_fail(std::move(a.error()));
    return true;
  });
  // Uses the same label key with another value, so overwriting would show as role=edge and the
  // host's own label surviving as role=db.
  const auto cls = class_token({.labels = R"({"role":"edge"})"});
  ASSERT_EQ(beat(cls.text, R"({"id":"x","hostname":"shared-1"})").status, 202);
  EXPECT_EQ(value<std::string>("SELECT string_agg(key || '=' || value, ',') FROM host_label "
                               "WHERE source = 'enrollment'"),
            "role=db");
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_instance WHERE kind = 'telegraf'"), 1);
  // A second class member on the same host is refused.
  const auto other = class_token();
  // The first member's external id is shared-1 under the other token, so the lookup by name
  // already ends in the refusal.
  auto reply = beat(other.text, R"({"id":"x","hostname":"shared-1"})");
  EXPECT_EQ(reply.status, 409);
}

// The host is created before the limit is checked, in the same transaction, so the refusal must
// also undo the host.
TEST_F(TelegrafHeartbeatApp, ClassEnrollmentRespectsTheAgentLimit) {
  // The limit is stored as the JSON string "1", not as a number, and the check must still apply
  // it.
  sql("UPDATE tenant SET limits = '{\"agents\": \"1\"}' WHERE id = $1", tenant_);
  // Uses up the limit of one: the class member then meets a count of 1, which is not below 1, and
  // is refused.
  telegraf_agent();
  const auto cls = class_token();
  auto reply = beat(cls.text, R"({"id":"x","hostname":"new-1"})");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(problem(reply), "tenant.limit_exceeded: the tenant's agent limit is reached");
  // Nothing of the refused enrollment stays, its host included.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM host WHERE name = 'new-1'"), 0);
}

}  // namespace
}  // namespace td::api::agent::telegraf
