// Starting and reading taps through the real management application; the
// tap point resolution of Telegraf and Logstash configurations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/mgmt/taps/descriptions.hpp"
#include "td-api/mgmt/taps/points.hpp"
#include "td-api/mgmt/taps/start.hpp"
#include "td-core/time.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-spec/parse.hpp"
#include "td-store/artifacts.hpp"
#include "testing/api_app.hpp"
#include "testing/spec_revision.hpp"

namespace td::api::mgmt::taps {
namespace {

namespace json = boost::json;
using testing::HttpReply;
using testing::SeededCaller;

// A chain of source, transform and sink. As outputs a tap can name host_logs or parse; archive is
// a sink, so it serves as an inputs name.
constexpr std::string_view VECTOR_ARTIFACT =
    "[sources.host_logs]\ntype = \"journald\"\n\n"
    "[transforms.parse]\ntype = \"remap\"\ninputs = [\"host_logs\"]\nsource = \".\"\n\n"
    "[sinks.archive]\ntype = \"console\"\ninputs = [\"parse\"]\n";

// The poll interval is fixed at 20 s, which gives served Vector taps a grace of 70 s in the route
// tests. `tap` must be complete TOML lines, since it lands under [spec.tap].
std::string settings(std::string_view kind, std::string_view tap) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Settings\"\n[metadata]\nname = \"{}\"\nowner = \"ops\"\n"
      "[spec]\npollInterval = \"20s\"\n[spec.tap]\n{}",
      kind, tap);
}

// Runs requests against the started application with one tenant and its admin. Agents are inserted
// by SQL, and the tests also play the agent's part by updating session rows, as no real agent
// takes the taps.
class TapRoutes : public testing::ApiAppTest {
 protected:
  // The base fixture is set up before the application starts, and the tenant comes from the seeded
  // admin, so later helpers can rely on both.
  void SetUp() override {
    ApiAppTest::SetUp();
    start();
    admin_ = seed_tenant_caller("acme", "admin");
    tenant_ = *admin_.tenant;
  }

  // Can be called after requests were already sent; the handler loads the head tree for each
  // start, so the next one sees the new Settings.
  void tap_settings(std::string_view kind, std::string_view tap) {
    testing::write_spec_files(*pool_, tenant_,
                              {{"settings/" + std::string(kind) + ".toml", settings(kind, tap)}});
  }

  // Returns the key to store as an agent's desired artifact. It throws on failure because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  core::Bytes artifact(std::string_view content) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::insert_artifact(tx, tenant_, core::AgentKind::vector, content, {});
    });
    if (!r) throw std::runtime_error(r.error().message);
    return core::Bytes(r->begin(), r->end());
  }

  // Gives each agent a host of its own, named after the agent's fresh id so names do not collide.
  // Without `desired` the agent has no configuration yet; with `connector` its taps go through
  // that connector.
  core::Uuid agent(std::string_view kind, std::optional<core::Bytes> desired,
                   std::optional<core::Uuid> connector = {}) {
    const core::Uuid host = core::Uuid::v7(), id = core::Uuid::v7();
    sql("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, $3)", host, tenant_,
        "h-" + id.to_string());
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, desired_artifact, "
        "connector_id) VALUES ($1, $2, $3, $4::agent_kind, $5, $6, $7)",
        id, tenant_, host, std::string(kind), id.to_string(), desired, connector);
    return id;
  }

  // Adds a second user to the admin's tenant, so a refusal comes from the role and not from a
  // foreign tenant.
  SeededCaller member(std::string_view name, std::string_view role) {
    SeededCaller c;
    c.tenant = tenant_;
    c.user = make_user(name);
    add_member(tenant_, c.user);
    bind_role(tenant_, c.user, role);
    c.token = issue_token(tenant_, c.user);
    return c;
  }

  // Without `who` the admin sends the request.
  HttpReply start_tap(const core::Uuid& id, std::string body, const SeededCaller* who = nullptr) {
    return send("POST", "/api/v1/agents/" + id.to_string() + "/taps",
                {(who ? *who : admin_).bearer()}, std::move(body));
  }
  // The tap id is text, so a test can send one that is no UUID; `query` brings its own question
  // mark.
  HttpReply read_tap(const core::Uuid& id, const std::string& tap, std::string_view query = "",
                     const SeededCaller* who = nullptr) {
    return get("/api/v1/agents/" + id.to_string() + "/taps/" + tap + std::string(query),
               {(who ? *who : admin_).bearer()});
  }

  // Reads one value in platform scope, outside the tenant's. Queries cast to text, and a null
  // comes back as an empty string.
  template <class... A>
  std::string text(std::string_view query, const A&... args) {
    auto r = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<std::optional<std::string>>(query, args...);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return r->value_or("");
  }

  // Parsing throws on a body that is no JSON object, which fails the test instead of comparing
  // against nothing.
  static json::object body_of(const HttpReply& r) { return json::parse(r.body).as_object(); }

  SeededCaller admin_;
  core::Uuid tenant_;
};

// Follows one start through the answer, the stored session, the expiry and the audit entry.
TEST_F(TapRoutes, AServedVectorTapIsQueuedWithItsParameters) {
  tap_settings("vector", "enabled = true\nmaxSeconds = 120\nredact = [\"password\"]\n");
  const core::Uuid id = agent("vector", artifact(VECTOR_ARTIFACT));
  // Taken before the request, so the expiry lies at least the full 190 s after it.
  const auto before = core::now();
  // The null limit must act like a missing one and end up as the default 5.
  auto started = start_tap(id, R"({"outputs":["host_*"],"limit":null})");
  ASSERT_EQ(started.status, 201) << started.body;
  const auto answer = body_of(started);
  ASSERT_EQ(answer.size(), 2u);
  const std::string session(answer.at("id").as_string());
  // Compares the exact text, key order included. The 120 seconds come from maxSeconds because the
  // request names none, and no points key is stored for Vector.
  EXPECT_EQ(text("SELECT body::text FROM agent_session WHERE id = $1::uuid", session),
            R"({"outputs_patterns":["host_*"],"inputs_patterns":[],"limit":5,"interval_ms":500,)"
            R"("seconds":120,"max_events":500,"redact":["password"]})");
  // The cast joins a boolean, which PostgreSQL prints as t: the session has no connector.
  EXPECT_EQ(text("SELECT concat_ws(' ', state, kind, connector_id IS NULL) FROM agent_session "
                 "WHERE id = $1::uuid",
                 session),
            "queued tap t");
  // 120 seconds and 2 × 20 s of polling plus 30 s of grace.
  const auto expires = core::parse_rfc3339(std::string(answer.at("expires_at").as_string()));
  ASSERT_TRUE(expires);
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(*expires - before).count();
  // 120 + 2 × 20 + 30 = 190; the ten seconds above that allow for a slow run.
  EXPECT_GE(wait, 190);
  EXPECT_LE(wait, 200);
  auto details = json::parse(text(
      "SELECT details::text FROM audit_event WHERE action = 'agent.tap' AND object_id = $1",
      id.to_string()));
  // The handler's own details hold four keys; authz is added elsewhere and is left out of the
  // comparison.
  details.as_object().erase("authz");
  EXPECT_EQ(details, json::parse(R"({"session":")" + session +
                                 R"(","outputs":["host_*"],"inputs":[],"seconds":120})"));

  // Another start adds another session; a null list counts as none.
  auto again = start_tap(id, R"({"outputs":null,"inputs":["archive"],"seconds":1})");
  // The sink archive is accepted here because it is named under inputs, as something events flow
  // into.
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_NE(body_of(again).at("id"), answer.at("id"));
}

// Sends one request per rule and checks status, code and detail. The counts further down then show
// that the refused starts left neither a session nor an audit entry.
TEST_F(TapRoutes, Refusals) {
  const core::Uuid vector = agent("vector", artifact(VECTOR_ARTIFACT));
  // Passes the checks on the request's values and fails later, when its missing configuration has
  // to be resolved.
  const core::Uuid bare = agent("vector", std::nullopt);
  // A kind that is not served and has no connector, so it is refused before its body is looked at.
  const core::Uuid elastic = agent("elastic-agent", std::nullopt);
  // Before any Settings: disabled.
  auto disabled = start_tap(vector, R"({"outputs":["host_logs"]})");
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(body_of(disabled).at("detail"), "tapping is disabled in the vector Settings (tap.enabled)");
  // Tight limits put the cases one step over: 301 seconds against 300 and 2 events against 1.
  tap_settings("vector", "enabled = true\nmaxSeconds = 300\nmaxEvents = 1\n");

  // A JSON list of p0 to p16, one pattern more than the 16 allowed.
  std::string seventeen = "[";
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + "\"p" + std::to_string(i) + "\"";
  seventeen += "]";
  // One byte over the 256-byte limit, with the JSON quotes already around it.
  const std::string long_pattern = "\"" + std::string(257, 'a') + "\"";
  // An empty detail means that the detail text is not checked.
  struct Case {
    core::Uuid agent;
    std::string body;
    long status;
    std::string code, detail;
  };
  const std::string limits =
      "limit 1 to 100, interval_ms 100 to 10000, seconds and max_events within the vector "
      "Settings' tap limits";
  // The first two rows send an empty body and still get 404 and 409, which fixes the agent checks
  // ahead of the body checks. In the limit rows one value is out of range and the others are valid
  // or left to their defaults, so that value alone causes the refusal.
  const Case cases[] = {
      {core::Uuid::v7(), "{}", 404, "not_found", "agent not found"},
      {elastic, "{}", 409, "tap.unsupported",
       "elastic-agent agents take no taps without a Kubernetes connector"},
      {vector, "{}", 422, "tap.invalid", "name outputs or inputs, not both"},
      {vector, R"({"outputs":["a"],"inputs":["b"]})", 422, "tap.invalid",
       "name outputs or inputs, not both"},
      {vector, R"({"outputs":)" + seventeen + "}", 422, "tap.invalid",
       "at most 16 patterns without whitespace"},
      {vector, R"({"outputs":[)" + long_pattern + "]}", 422, "tap.invalid",
       "at most 16 patterns without whitespace"},
      {vector, R"({"outputs":["a\u00a0b"]})", 422, "tap.invalid",
       "at most 16 patterns without whitespace"},
      {vector, R"({"outputs":[""]})", 422, "tap.invalid", "at most 16 patterns without whitespace"},
      {vector, R"({"outputs":["host_logs"],"limit":0})", 422, "tap.invalid", limits},
      {vector, R"({"outputs":["host_logs"],"limit":101})", 422, "tap.invalid", limits},
      {vector, R"({"outputs":["host_logs"],"interval_ms":99})", 422, "tap.invalid", limits},
      {vector, R"({"outputs":["host_logs"],"interval_ms":10001})", 422, "tap.invalid", limits},
      {vector, R"({"outputs":["host_logs"],"seconds":301})", 422, "tap.invalid", limits},
      {vector, R"({"outputs":["host_logs"],"max_events":2})", 422, "tap.invalid", limits},
      {bare, R"({"outputs":["host_logs"]})", 409, "tap.not_applied",
       "the agent has no configuration yet"},
      {vector, R"({"outputs":["nothing"]})", 422, "tap.invalid",
       "nothing names no source or transform output of the configuration"},
      {vector, R"({"outputs":["host_logs"],"limit":-1})", 400, "invalid_body", ""},
  };
  // The status is asserted and ends the test on a mismatch, as the body would then have another
  // shape.
  for (const auto& c : cases) {
    auto r = start_tap(c.agent, c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(body_of(r).at("code"), json::value(c.code)) << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(body_of(r).at("detail"), json::value(c.detail)) << c.body;
    }
  }
  // The limits themselves pass.
  EXPECT_EQ(start_tap(vector, R"({"outputs":["host_logs"],"seconds":300,"max_events":1})").status,
            201);
  // A 256-byte pattern fits the rule (and here names nothing).
  auto fits = start_tap(vector, R"({"outputs":[")" + std::string(256, 'a') + R"("]})");
  // The detail begins with the pattern itself, so the request passed the length rule and was
  // refused only when matched against the configuration.
  EXPECT_EQ(body_of(fits).at("detail"),
            json::value(std::string(256, 'a') +
                        " names no source or transform output of the configuration"));
  // The one session is from the start at exactly the limits; the 256-byte pattern after it was
  // refused and added none.
  EXPECT_EQ(text("SELECT count(*)::text FROM agent_session"), "1");
  EXPECT_EQ(text("SELECT count(*)::text FROM audit_event WHERE action = 'agent.tap'"), "1");

  // A caller who sees the agent but may not tap it.
  auto viewer = member("vera", "viewer");
  auto denied = start_tap(vector, R"({"outputs":["host_logs"]})", &viewer);
  // 403 and not 404: the agent was found for this caller and the tap permission was then refused.
  // The admin's same pattern was accepted above.
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(body_of(denied).at("detail"), "no role grants host.tap");
}

// An agent without configuration and a pattern that matches nothing would both be refused for a
// served tap; through a connector the start succeeds.
TEST_F(TapRoutes, AConnectorTapIsNotCheckedAgainstAConfiguration) {
  tap_settings("vector", "enabled = true\n");
  const core::Uuid connector = core::Uuid::v7();
  sql("INSERT INTO connector (id, tenant_id, cluster, namespace) VALUES ($1, $2, 'prod', 'ns')",
      connector, tenant_);
  // No artifact is given, so a lookup of tap points would have nothing to read.
  const core::Uuid pod = agent("vector", std::nullopt, connector);
  auto started = start_tap(pod, R"({"inputs":["matches-nothing"]})");
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string session(body_of(started).at("id").as_string());
  EXPECT_EQ(text("SELECT connector_id::text FROM agent_session WHERE id = $1::uuid", session),
            connector.to_string());
  // Taken after the start, so elapsed time can only shorten the measured wait. With the
  // connector's 30 s of grace, 90 s leaves at most 60 for the tap itself.
  const auto before = core::now();
  const auto expires = core::parse_rfc3339(std::string(body_of(started).at("expires_at").as_string()));
  EXPECT_LE(std::chrono::duration_cast<std::chrono::seconds>(*expires - before).count(), 90);
  // Its reading shows no start and end, even once running.
  sql("UPDATE agent_session SET state = 'running', claimed_at = now() WHERE id = $1::uuid",
      session);
  auto read = body_of(read_tap(pod, session));
  EXPECT_EQ(read.at("state"), "running");
  // claimed_at was set just above, so the null comes from how a connector tap is shown and not
  // from missing data.
  EXPECT_EQ(read.at("started_at"), nullptr);
  EXPECT_EQ(read.at("ends_at"), nullptr);
}

// Takes one session from queued through running to done, with SQL updates standing in for the
// agent and for passing time.
TEST_F(TapRoutes, ReadingPagesThroughTheEventsAndFinishesAnEndedServedTap) {
  tap_settings("vector", "enabled = true\n");
  const core::Uuid id = agent("vector", artifact(VECTOR_ARTIFACT));
  const std::string session(
      body_of(start_tap(id, R"({"outputs":["host_logs"]})")).at("id").as_string());

  // Nothing has taken the tap yet: the page is empty, next stays at 0 and the times are null, but
  // the request's parameters can already be read.
  auto queued = read_tap(id, session);
  ASSERT_EQ(queued.status, 200) << queued.body;
  const auto q = body_of(queued);
  EXPECT_EQ(q.at("state"), "queued");
  EXPECT_EQ(q.at("events"), json::array{});
  EXPECT_EQ(q.at("next"), 0);
  for (const char* key : {"error", "result", "started_at", "ends_at"})
    EXPECT_EQ(q.at(key), nullptr) << key;
  EXPECT_EQ(q.at("request").at("outputs_patterns"), json::parse(R"(["host_logs"])"));

  // The end lies an hour ahead so that the reads below page through a running tap without
  // finishing it.
  sql("UPDATE agent_session SET state = 'running', claimed_at = now(), "
      "ends_at = now() + interval '1 hour', sample_count = 250 WHERE id = $1::uuid",
      session);
  // Sequence numbers start at 0, so 250 events run from 0 to 249, in step with the sample_count
  // set above.
  sql("INSERT INTO tap_sample (tenant_id, session_id, seq, event) SELECT $1, $2::uuid, n, "
      "jsonb_build_object('n', n) FROM generate_series(0, 249) n",
      tenant_, session);
  // Each row gives the query, the number of events and the next cursor. A page holds at most 100,
  // and next is the cursor plus what was returned: after=200 yields 50 events and 250. A negative
  // cursor counts as 0, and one past the end comes back unchanged with an empty page.
  const std::pair<std::string, std::pair<std::size_t, int>> pages[] = {
      {"", {100, 100}},          {"?after=0", {100, 100}}, {"?after=-7", {100, 100}},
      {"?after=100", {100, 200}}, {"?after=200", {50, 250}}, {"?after=250", {0, 250}},
      {"?after=900", {0, 900}}};
  for (const auto& [query, expected] : pages) {
    auto r = read_tap(id, session, query);
    ASSERT_EQ(r.status, 200) << query << r.body;
    const auto page = body_of(r);
    EXPECT_EQ(page.at("events").as_array().size(), expected.first) << query;
    EXPECT_EQ(page.at("next"), expected.second) << query;
    EXPECT_EQ(page.at("state"), "running");
    EXPECT_TRUE(page.at("started_at").is_string());
  }
  // The cursor is the first sequence number wanted, not the last one seen, so after=200 includes
  // event 200. Passing next back therefore neither skips nor repeats an event.
  EXPECT_EQ(body_of(read_tap(id, session, "?after=200")).at("events").at(0),
            json::parse(R"({"seq":200,"event":{"n":200}})"));
  // A repeated parameter is refused outright; neither of the two values wins.
  auto twice = read_tap(id, session, "?after=1&after=2");
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(std::string(body_of(twice).at("detail").as_string()).find("duplicate field `after`"),
            std::string::npos);
  EXPECT_EQ(body_of(twice).at("code"), "invalid_query");

  // Its time is up: the read finishes it, once.
  sql("UPDATE agent_session SET ends_at = now() - interval '1 second' WHERE id = $1::uuid",
      session);
  // The read itself reports the tap as done, without any agent taking part.
  auto done = body_of(read_tap(id, session));
  EXPECT_EQ(done.at("state"), "done");
  EXPECT_EQ(done.at("result"), json::parse(R"({"events":250})"));
  // Reading again must find the finished state and leave it as it is.
  EXPECT_EQ(body_of(read_tap(id, session)).at("state"), "done");
  // An unset finished_at would come back as an empty string, so this shows the finish was stored
  // and not just computed for the answer.
  EXPECT_FALSE(text("SELECT finished_at::text FROM agent_session WHERE id = $1::uuid", session)
                   .empty());
}

// Checks that the agent in the path, the session kind and the caller's permission each limit what
// a read can find.
TEST_F(TapRoutes, ReadingOnlyFindsTheAgentsOwnTaps) {
  tap_settings("vector", "enabled = true\n");
  const core::Uuid id = agent("vector", artifact(VECTOR_ARTIFACT));
  const core::Uuid other = agent("vector", artifact(VECTOR_ARTIFACT));
  const std::string session(
      body_of(start_tap(other, R"({"outputs":["host_logs"]})")).at("id").as_string());
  // Already past its end, so a read that reached this session would finish it. Its state is
  // therefore a trace of whether the lookup went too far.
  sql("UPDATE agent_session SET state = 'running', claimed_at = now() - interval '1 hour', "
      "ends_at = now() - interval '1 minute' WHERE id = $1::uuid",
      session);
  auto foreign = read_tap(id, session);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(body_of(foreign).at("detail"), "tap not found");
  // That request did not finish the other agent's tap.
  EXPECT_EQ(text("SELECT state FROM agent_session WHERE id = $1::uuid", session), "running");

  // This session does belong to the agent in the path; only its kind, restart, is wrong, so the
  // 404 below comes from the kind.
  const core::Uuid restart = core::Uuid::v7();
  const core::Uuid connector = core::Uuid::v7();
  sql("INSERT INTO connector (id, tenant_id, cluster, namespace) VALUES ($1, $2, 'prod', 'ns')",
      connector, tenant_);
  sql("INSERT INTO agent_session (id, tenant_id, connector_id, agent_instance_id, kind, "
      "created_by, expires_at) VALUES ($1, $2, $3, $4, 'restart', $5, now() + interval '1 hour')",
      restart, tenant_, connector, id, admin_.user);
  EXPECT_EQ(read_tap(id, restart.to_string()).status, 404);
  EXPECT_EQ(read_tap(id, core::Uuid::v7().to_string()).status, 404);
  // An id that does not parse is a bad request, unlike the well-formed unknown id above.
  EXPECT_EQ(read_tap(id, "not-a-uuid").status, 400);

  auto viewer = member("vera", "viewer");
  // The tap does not exist, yet the answer is 403: permission is checked before the tap is looked
  // up, so the caller learns nothing about which ids exist.
  auto denied = read_tap(id, core::Uuid::v7().to_string(), "", &viewer);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(body_of(denied).at("detail"), "no role grants host.tap");
}

// Fills just the fields these tests set: id, section and whether the component is managed. The
// rest keep their defaults.
core::PipelineComponent component(std::string id, std::string section, bool managed = false) {
  core::PipelineComponent c;
  c.id = std::move(id);
  c.section = std::move(section);
  c.managed = managed;
  return c;
}

// Tap points of Telegraf are the unmanaged inputs, reported without the inputs. prefix.
TEST(TapPoints, TelegrafInputsByAliasOrId) {
  core::PipelineTopology t;
  // Holds one managed input and one managed processor next to the plain ones; the processor is
  // what marks the configuration as able to be tapped.
  t.components = {component("inputs.cpu", "inputs"), component("inputs.B", "inputs"),
                  component("inputs.taldrin_self", "inputs", true),
                  component("processors.taldrin-tap", "processors", true),
                  component("outputs.file", "outputs")};
  EXPECT_TRUE(has_telegraf_tap_processor(t));
  using V = std::vector<std::string>;
  // A pattern may match the short name or the full id. The last set matches cpu twice and still
  // gives it once.
  for (const V& patterns : {V{"cpu"}, V{"inputs.cpu"}, V{"c*"}, V{"cpu", "inputs.c*"}})
    EXPECT_EQ(resolve_telegraf_tap_points(t, patterns, {}).value(), V{"cpu"});
  // The result is sorted by bytes, so B comes before cpu although cpu is declared first. The
  // managed input is left out of the wildcard.
  EXPECT_EQ(resolve_telegraf_tap_points(t, {"*"}, {}).value(), (V{"B", "cpu"}));
  // Naming a managed input in full does not reach it either; it is answered like a name that does
  // not exist.
  EXPECT_EQ(resolve_telegraf_tap_points(t, {"taldrin_self"}, {}).error(),
            "taldrin_self names no input of the applied configuration");
  // A non-empty inputs list refuses the whole request, even though cpu alone would resolve.
  EXPECT_EQ(resolve_telegraf_tap_points(t, {"cpu"}, {"file"}).error(),
            "a Telegraf tap samples what inputs gather, not what flows into a plugin");
  // Without a star a pattern must match the whole name, so cp does not find cpu.
  EXPECT_EQ(resolve_telegraf_tap_points(t, {"cp"}, {}).error(),
            "cp names no input of the applied configuration");
  // With no tap processor among the components, the same input does not make the configuration
  // tappable.
  core::PipelineTopology untapped;
  untapped.components = {component("inputs.cpu", "inputs")};
  EXPECT_FALSE(has_telegraf_tap_processor(untapped));
}

// Turns resolved point names back into the component each one samples, with its type and signal.
TEST(TapPoints, AlloyPointComponentsAreTextsInTheOrderOfTheNames) {
  // The second point taps a component the configuration does not declare.
  auto points = td::alloy::list_alloy_tap_points(
      "prometheus.scrape \"a\" { }\n"
      "// tap point prometheus.scrape.a metrics\nprometheus.relabel \"taldrin_tap_0\" { }\n"
      "// tap point gone.x logs\nloki.relabel \"taldrin_tap_1\" { }\n");
  ASSERT_TRUE(points.has_value()) << points.error();
  // The names are given in reverse of the configuration, and the result follows the names. The
  // undeclared gone.x keeps its entry with an empty type, while taldrin_tap_9, which is no point
  // of the configuration, drops out.
  EXPECT_EQ(boost::json::serialize(alloy_point_components(
                *points, {"loki.relabel.taldrin_tap_1", "prometheus.relabel.taldrin_tap_0",
                          "loki.relabel.taldrin_tap_9"})),
            R"([{"component":"gone.x","type":"","signal":"logs"},)"
            R"({"component":"prometheus.scrape.a","type":"prometheus.scrape","signal":"metrics"}])");
}

// Outputs patterns select inputs and filters by id; inputs patterns select outputs, whose points
// carry the prefix into:.
TEST(TapPoints, LogstashPluginsBySection) {
  // Logstash sections are singular here, input and not inputs as in the Telegraf topology above.
  core::PipelineTopology t;
  t.components = {component("beats", "input"), component("grok_main", "filter"),
                  component("es", "output"), component("taldrin_tap_0", "filter", true)};
  using V = std::vector<std::string>;
  // The star takes neither the output es nor the managed filter.
  EXPECT_EQ(resolve_logstash_tap_points(t, {"*"}, {}).value(), (V{"beats", "grok_main"}));
  // What flows into an output is its point "into:<id>", the name its tap
  // filter samples under.
  EXPECT_EQ(resolve_logstash_tap_points(t, {}, {"e*"}).value(), V{"into:es"});
  // The resolver itself accepts both lists and joins the results; it is the start handler that
  // refuses a request filling both.
  EXPECT_EQ(resolve_logstash_tap_points(t, {"beats"}, {"es"}).value(), (V{"beats", "into:es"}));
  // es exists, but as an output it is no source of events, so under outputs it counts as unknown.
  EXPECT_EQ(resolve_logstash_tap_points(t, {"es"}, {}).error(),
            "es names no an input or filter of the applied pipeline");
  // The reverse case: an input plugin has nothing flowing into it, and the detail explains which
  // side a tap can sample.
  EXPECT_EQ(resolve_logstash_tap_points(t, {}, {"beats"}).error(),
            "beats names no an output (a Logstash tap samples what flows into outputs, and the "
            "output of inputs and filters) of the applied pipeline");
}

// A tree holding at most one Settings object, named `kind`, with `spec`.
spec::SpecTree settings_tree(std::string_view kind, std::string_view spec) {
  spec::SpecTree tree;
  // An empty kind gives a tree without objects, the case in which the defaults apply.
  if (!kind.empty()) {
    const std::string text = fmt::format(
        "apiVersion = \"v1\"\nkind = \"Settings\"\n[metadata]\nname = \"{}\"\n"
        "owner = \"ops\"\n[spec]\n{}",
        kind, spec);
    // The text goes through the real parser and reader, so a mistake in a test's Settings throws
    // here instead of passing as defaults.
    auto value = spec::parse_spec_toml(text);
    if (!value) throw std::runtime_error(text);
    auto object = spec::read_spec_object(*value);
    if (!object) throw std::runtime_error(object.error().message);
    const std::string path = "settings/" + std::string(kind) + ".toml";
    tree.objects.emplace(path, std::make_shared<const spec::SpecObjectFile>(
                                   spec::SpecObjectFile{std::move(*object), path, std::string()}));
  }
  // Runs after the object is added, so the index covers it, and also for the empty tree.
  spec::rebuild_spec_object_index(tree);
  return tree;
}

// Calls the grace function directly on small trees, without the application or a database.
TEST(TapPickupGrace, ByRoadKindAndPollInterval) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // settings_kind is kept apart from kind, so a row can give an agent another kind's Settings.
  struct Case {
    bool connector;
    core::AgentKind kind;
    std::string_view settings_kind, spec;
    microseconds grace;
  };
  // Through a connector the 20 s interval has no effect. Without Settings Vector gets 150 s, which
  // is 2 × 60 + 30. The Alloy row with Vector's Settings also gets 150 and not 32, so another
  // kind's interval is not used. Logstash stays at 60 s although its Settings poll every second.
  const Case cases[] = {
      {true, core::AgentKind::vector, "vector", "pollInterval = \"20s\"\n", seconds(30)},
      {true, core::AgentKind::elastic_agent, "", "", seconds(30)},
      {false, core::AgentKind::vector, "", "", seconds(150)},
      {false, core::AgentKind::vector, "vector", "pollInterval = \"20s\"\n", seconds(70)},
      // A part of a second counts as it is, not as a whole second.
      {false, core::AgentKind::vector, "vector", "pollInterval = \"1500ms\"\n", seconds(33)},
      {false, core::AgentKind::alloy, "alloy", "pollInterval = \"250ms\"\n",
       milliseconds(30'500)},
      {false, core::AgentKind::alloy, "vector", "pollInterval = \"1s\"\n", seconds(150)},
      {false, core::AgentKind::telegraf, "", "", seconds(60)},
      {false, core::AgentKind::logstash, "logstash", "pollInterval = \"1s\"\n", seconds(60)},
  };
  for (const auto& c : cases) {
    const auto tree = settings_tree(c.settings_kind, c.spec);
    EXPECT_EQ(tap_pickup_grace(c.connector, c.kind, tree), c.grace)
        << core::enum_text(c.kind) << " " << c.spec;
  }
}

// Pins both sides of the limits on count and length, and the characters that count as white space.
TEST(TapPatterns, Rules) {
  using V = std::vector<std::string>;
  V sixteen(16, "p");
  EXPECT_FALSE(has_invalid_tap_pattern(sixteen, {}));
  // Each list alone is within the limit; 16 and 1 together are not.
  EXPECT_TRUE(has_invalid_tap_pattern(sixteen, {"q"}));
  EXPECT_FALSE(has_invalid_tap_pattern({std::string(256, 'x')}, {}));
  // 100 characters of three bytes each: within 256 counted as characters, over it counted as
  // bytes.
  std::string three_byte;
  for (int i = 0; i < 100; ++i) three_byte += "\xe2\x82\xac";  // 300 bytes
  EXPECT_TRUE(has_invalid_tap_pattern({three_byte}, {}));
  // The last two hold a no-break space and an ideographic space, so the rule goes beyond ASCII.
  // Their literals are split because b is a hex digit and would otherwise be read as part of the
  // escape. They go in as inputs, so the second list is covered too.
  for (const char* bad : {"a b", "a\tb", "a\xc2\xa0" "b", "a\xe3\x80\x80" "b"})
    EXPECT_TRUE(has_invalid_tap_pattern({}, {bad})) << bad;
}

// The tap's answer brings every record it refers to: the events and the
// records they hold among them.
TEST(TapDescriptions, TheTapsAnswerBringsItsRecords) {
  openapi::NamedSchemas out;
  collect_get_tap_schemas(out);
  std::vector<std::string> names;
  for (const auto& [name, schema] : out) names.push_back(name);
  // The comparison covers order as well as content, so a schema that is added, dropped or
  // collected at another place fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"Tap", "SessionState", "TapSummary", "TapEvent",
                                             "TapParameters", "TapRecord", "Problem",
                                             "Diagnostic", "Level", "Severity", "AgentKind"}));
}

}  // namespace
}  // namespace td::api::mgmt::taps
