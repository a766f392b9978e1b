// The exploration routes through the management application: the opening's
// body checks, the runner choice and its refusals, the caller's own
// sessions, the runner list and pairing; and the pure pieces (the pick
// among candidates, the stored body's scrubbing, the trial's wait bound).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/mgmt/explore/descriptions.hpp"
#include "td-api/mgmt/explore/exchange.hpp"
#include "td-api/mgmt/explore/routes.hpp"
#include "td-api/mgmt/explore/runners.hpp"
#include "td-api/mgmt/explore/trial.hpp"
#include "td-api/openapi/document.hpp"
#include "td-store/explore.hpp"
#include "testing/api_app.hpp"
#include "testing/named_schemas.hpp"
#include "testing/openapi_references.hpp"

namespace td::api::mgmt::explore {
namespace {

namespace json = boost::json;
using testing::HttpReply;
using testing::SeededCaller;

ExploreRunnerCandidate candidate(std::string host, std::int64_t free, bool paired) {
  ExploreRunnerCandidate c;
  c.row.host_name = std::move(host);
  c.free_slots = free;
  c.paired = paired;
  return c;
}

TEST(ExplorePick, PairedFirstThenFreeSlotsThenTheSmallerHostName) {
  struct Case {
    std::vector<ExploreRunnerCandidate> list;
    std::optional<std::size_t> best;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{candidate("a", 0, true), candidate("b", 0, false)}, std::nullopt},
      {{candidate("shared", 5, false), candidate("mine", 1, true)}, 1},
      {{candidate("a", 1, false), candidate("b", 3, false)}, 1},
      {{candidate("beta", 2, false), candidate("alpha", 2, false)}, 1},
      {{candidate("alpha", 2, false), candidate("beta", 2, false)}, 0},
      // A full tie: the later candidate.
      {{candidate("same", 2, false), candidate("same", 2, false)}, 1},
      {{candidate("full", 0, true), candidate("free", 1, false)}, 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(pick_explore_runner(cases[i].list), cases[i].best) << i;
}

TEST(ExploreFacts, SessionsAndDesktop) {
  struct Case {
    std::string_view facts;
    std::int64_t sessions;
    bool desktop;
  };
  const Case cases[] = {
      {"{}", 0, false},
      {R"({"explore":{"sessions":3,"desktop":true},"paired_by":"u"})", 3, true},
      {R"({"explore":{"sessions":2.5},"paired_by":null})", 0, false},
      {R"({"explore":{"sessions":"4","desktop":"true"}})", 0, false},
      {R"({"explore":{"sessions":18446744073709551615}})", 0, false},
  };
  for (const auto& c : cases) {
    const auto facts = json::parse(c.facts);
    EXPECT_EQ(explore_sessions_of(facts), c.sessions) << c.facts;
    EXPECT_EQ(agent_explores_desktop(facts), c.desktop) << c.facts;
  }
}

TEST(ExploreScrub, TheStoredTargetLosesItsPasswordAndCookieValues) {
  const auto open = json::parse(
      R"({"start_url":"https://x/","browser":{"startUrl":"https://x/","httpAuth":{"user":"ann",)"
      R"("password":"p","hosts":["x"]},"cookies":[{"name":"a","value":"1"},{"name":"b","value":"2"}]}})");
  EXPECT_EQ(json::serialize(store::scrub_explore_request_body(open)),
            R"({"start_url":"https://x/","browser":{"startUrl":"https://x/","httpAuth":{"user":"ann",)"
            R"("password":"","hosts":["x"]},"cookies":[{"name":"a","value":""},{"name":"b","value":""}]}})");
  const auto trial = json::parse(R"({"test":{"browser":{"httpAuth":{"password":"p"}},"script":"s"}})");
  EXPECT_EQ(json::serialize(store::scrub_explore_request_body(trial)),
            R"({"test":{"browser":{"httpAuth":{"password":""}},"script":"s"}})");
  for (std::string_view same : {R"({"script":"x"})", R"({"browser":null})", "[]", "null"})
    EXPECT_EQ(json::serialize(store::scrub_explore_request_body(json::parse(same))), same);
}

TEST(ExploreTrial, TheWaitIsTheTimeoutUpToTenMinutesAndNinetySeconds) {
  using std::chrono::seconds;
  struct Case {
    core::Duration timeout;
    std::chrono::nanoseconds bound;
  };
  const Case cases[] = {
      {{45, 0}, seconds(135)},
      {{600, 0}, seconds(690)},
      {{601, 0}, seconds(690)},
      {{1200, 0}, seconds(690)},
      {{3600, 0}, seconds(690)},
      {{0, 500'000'000}, std::chrono::milliseconds(90'500)},
  };
  for (const auto& c : cases) EXPECT_EQ(try_wait_bound(c.timeout), c.bound) << c.timeout.seconds;
}

TEST(ExplorePairing, TheCommandDropsTrailingSlashes) {
  EXPECT_EQ(pairing_command("https://agents.example///", "tdn_x"),
            "taldrin-agent explore --server-url https://agents.example --pair tdn_x");
  EXPECT_EQ(pairing_command("https://agents.example", "tdn_x"),
            "taldrin-agent explore --server-url https://agents.example --pair tdn_x");
}

TEST(ExploreDescriptions, SevenOperationsWhoseReferencesResolve) {
  auto router = explore_routes(nullptr);
  std::vector<std::string> seen;
  for (const auto& route : router.routes()) {
    seen.push_back(route.method + " " + route.path + " " + route.operation.id.value_or("") + " " +
                   fmt::format("{}", fmt::join(route.operation.tags, ",")));
    auto document = openapi::build_openapi_document({route});
    // The shared responses come with the whole document.
    document.responses = {};
    for (const auto& missing : td::testing::unresolved_references(document))
      // The runner's run result is described by the host-agent API.
      if (missing != "#/components/schemas/TaldrinAgentRunResult" &&
          !missing.starts_with("#/components/responses/"))
        ADD_FAILURE() << route.path << " refers to " << missing;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /api/v1/explore-sessions listExploreSessions tests",
                      "POST /api/v1/explore-sessions openExploreSession tests",
                      "DELETE /api/v1/explore-sessions/{id} closeExploreSession tests",
                      "GET /api/v1/explore-runners listExploreRunners tests",
                      "POST /api/v1/explore-pairings createExplorePairing tests",
                      "POST /api/v1/explore-sessions/{id}/do exploreDo tests",
                      "POST /api/v1/tools/tests/try tryTest tools,tests",
                  }));
}

TEST(ExploreDescriptions, BothListsAreUnpaginatedListsOfTheirRecord) {
  struct Case {
    void (*collect)(openapi::NamedSchemas&);
    std::string name;
    std::string item;
  };
  const std::vector<Case> cases = {
      {collect_list_explore_sessions_schemas, "Items_ExploreSession", "ExploreSession"},
      {collect_list_explore_runners_schemas, "Items_ExploreRunner", "ExploreRunner"},
  };
  for (const auto& c : cases) {
    openapi::NamedSchemas schemas;
    c.collect(schemas);
    const openapi::Schema* list = testing::named_schema(schemas, c.name);
    ASSERT_NE(list, nullptr) << c.name;
    EXPECT_EQ(json::serialize(openapi::to_json(*list)),
              R"({"type":"object","description":"An unpaginated list (bounded by configuration).",)"
              R"("properties":{"items":{"type":"array","items":{"$ref":"#/components/schemas/)" +
                  c.item + R"("}}},"required":["items"]})")
        << c.name;
  }
}

TEST(ExploreDescriptions, TrialEvidenceDataIsBase64Text) {
  openapi::NamedSchemas schemas;
  collect_try_test_schemas(schemas);
  const openapi::Schema* evidence = testing::named_schema(schemas, "TryEvidence");
  ASSERT_NE(evidence, nullptr);
  EXPECT_EQ(json::serialize(openapi::to_json(*evidence).at("properties").at("data")),
            R"({"type":"string","contentEncoding":"base64"})");
}

TEST(ExploreDescriptions, ViewportDescribesItsScaleAndMobileMembers) {
  openapi::NamedSchemas schemas;
  collect_open_explore_session_schemas(schemas);
  const openapi::Schema* viewport = testing::named_schema(schemas, "Viewport");
  ASSERT_NE(viewport, nullptr);
  const auto described = openapi::to_json(*viewport);
  const auto& properties = described.at("properties");
  EXPECT_EQ(properties.at("deviceScaleFactor").at("description"),
            "Device pixels per CSS pixel, 1 to 4; default 1.");
  EXPECT_EQ(properties.at("mobile").at("description"),
            "A phone or tablet: mobile viewport rules and touch input.");
  EXPECT_EQ(json::serialize(described.at("required")), R"(["width","height"])");
}

class ExploreRoutes : public testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    start();
    admin_ = seed_tenant_caller("acme", "admin");
    tenant_ = *admin_.tenant;
  }

  // A taldrin-agent on its own host, approved, seen now.
  core::Uuid runner(std::string_view host, std::string_view facts,
                    std::string_view extra_columns = "") {
    const core::Uuid host_id = core::Uuid::v7(), id = core::Uuid::v7();
    sql("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, $3)", host_id, tenant_,
        std::string(host));
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, facts, "
        "approved_at, last_seen_at) VALUES ($1, $2, $3, 'taldrin-agent', $4, $5::jsonb, now(), "
        "now())",
        id, tenant_, host_id, id.to_string(), std::string(facts));
    if (!extra_columns.empty())
      sql(fmt::format("UPDATE agent_instance SET {} WHERE id = $1", extra_columns), id);
    return id;
  }

  SeededCaller member(std::string_view name, std::string_view role) {
    SeededCaller c;
    c.tenant = tenant_;
    c.user = make_user(name);
    add_member(tenant_, c.user);
    bind_role(tenant_, c.user, role);
    c.token = issue_token(tenant_, c.user);
    return c;
  }

  HttpReply open(std::string body, const SeededCaller* who = nullptr) {
    return send("POST", "/api/v1/explore-sessions", {(who ? *who : admin_).bearer()},
                std::move(body));
  }

  static json::object body_of(const HttpReply& r) { return json::parse(r.body).as_object(); }

  std::string problem(const HttpReply& r) {
    auto b = body_of(r);
    return fmt::format("{} {} {}", r.status, std::string(b.at("code").as_string()),
                       b.contains("detail") ? std::string(b.at("detail").as_string()) : "");
  }

  SeededCaller admin_;
  core::Uuid tenant_;
};

TEST_F(ExploreRoutes, TheOpeningRefusesBodiesBeforeChoosingARunner) {
  const std::string long_app(201, 'a'), app200(200, 'a');
  std::string hosts33 = "[";
  for (int i = 0; i < 33; ++i) hosts33 += std::string(i ? "," : "") + "\"h" + std::to_string(i) + "\"";
  hosts33 += "]";
  struct Case {
    std::string body;
    std::string outcome;
  };
  const std::string invalid = "422 explore.invalid ";
  const Case cases[] = {
      {"{}", invalid + "a session opens either start_url or app"},
      {R"({"start_url":"https://x/","app":"calc"})", invalid + "a session opens either start_url or app"},
      {R"({"app":"calc","browser":{}})", invalid + "a desktop session has no browser"},
      {R"({"app":")" + long_app + "\"}", invalid + "app " + long_app + " is not an app name"},
      {R"({"app":"  "})", invalid + "app    is not an app name"},
      {R"({"app":"a\nb"})", invalid + "app a\nb is not an app name"},
      // Blank is decided by Unicode white space.
      {R"({"app":"\u00a0"})", invalid + "app \u00a0 is not an app name"},
      {R"({"app":" \u3000 "})", invalid + "app  \u3000  is not an app name"},
      // The body reader refuses a NUL before the opening looks at it.
      {R"({"app":"calc","args":["a\u0000"]})",
       "400 invalid_body args[0]: invalid value: text with a NUL character (U+0000)"},
      {R"({"start_url":"https://x/","args":["-v"]})", invalid + "args are for desktop sessions (app)"},
      {R"({"start_url":"ftp://x/"})", invalid + "start_url must be an http(s) URL, not \"ftp://x/\""},
      {R"({"start_url":"https:///path"})",
       invalid + "start_url must be an http(s) URL, not \"https:///path\""},
      {R"({"start_url":"https://x/","allow_hosts":)" + hosts33 + "}", invalid + "at most 32 allow_hosts"},
      {R"({"start_url":"https://x/","allow_hosts":["a/b"]})", invalid + "allow_hosts: a/b is not a host name"},
      {R"({"start_url":"https://x/","allow_hosts":[""]})", invalid + "allow_hosts:  is not a host name"},
      {R"({"start_url":"https://x/","allow_hosts":[")" + std::string(254, 'h') + "\"]}",
       invalid + "allow_hosts: " + std::string(254, 'h') + " is not a host name"},
      {R"({"start_url":"https://x/","viewport":{"width":319,"height":240}})",
       invalid + "viewport must be 320\u20133840 \u00d7 240\u20132160"},
      {R"({"start_url":"https://x/","viewport":{"width":3840,"height":2161}})",
       invalid + "viewport must be 320\u20133840 \u00d7 240\u20132160"},
      {R"({"start_url":"https://x/","browser":{"colorScheme":"blue","cookies":[{"name":"a","value":"v","path":"x","secure":false,"sameSite":"Lax"}]}})",
       invalid + "browser: colorScheme \"blue\" is not \"light\" or \"dark\"; cookie a: path must start with /"},
      {R"({"start_url":"https://x/","browser":{"permissions":["camera","midi"]}})",
       invalid + "browser: permission camera is not one of geolocation, notifications, clipboard-write"},
      {R"({"start_url":"https://x/","browser":{"geolocation":{"latitude":0,"longitude":0,"accuracy":100000.5}}})",
       invalid + "browser: geolocation is latitude \u221290 to 90, longitude \u2212180 to 180, accuracy 0 to 100000 metres"},
      {R"({"start_url":"https://x/","browser":{"cookies":[{"name":"a","value":"v","path":"/","secure":false,"sameSite":"None"}]}})",
       invalid + "browser: cookie a: sameSite is \"Strict\", \"Lax\" or \"None\" (with secure)"},
      // The spec model's cookie rules: a value a cookie cannot carry (not
      // quoted, as it may be a credential), a domain that is no host name or
      // lies outside allow_hosts, a prefix that needs what the cookie lacks.
      {R"({"start_url":"https://x/","browser":{"cookies":[{"name":"sid","value":"a b;c","path":"/","secure":true,"sameSite":"Lax"}]}})",
       invalid + "browser: cookie sid: value has characters a cookie cannot carry (space, quote, comma, semicolon, backslash, control)"},
      {R"({"start_url":"https://x/","browser":{"cookies":[{"name":"sid","value":"x\"y","path":"/","secure":true,"sameSite":"Lax"}]}})",
       invalid + "browser: cookie sid: value has characters a cookie cannot carry (space, quote, comma, semicolon, backslash, control)"},
      {R"({"start_url":"https://x/","browser":{"cookies":[{"name":"sid","value":"v","domain":"a b","path":"/","secure":true,"sameSite":"Lax"}]}})",
       invalid + "browser: cookie sid: domain \"a b\" is not a host name"},
      {R"({"start_url":"https://x/","allow_hosts":["x"],"browser":{"cookies":[{"name":"sid","value":"v","domain":"y","path":"/","secure":true,"sameSite":"Lax"}]}})",
       invalid + "browser: cookie sid: domain y is outside allowHosts"},
      {R"({"start_url":"https://x/","browser":{"cookies":[{"name":"__Host-sid","value":"v","domain":"x","path":"/","secure":true,"sameSite":"Lax"}]}})",
       invalid + "browser: cookie __Host-sid: a __Host- cookie has no domain and path /"},
      // A bad value is told in the model's order: cookie by cookie, right
      // after the name.
      {R"({"start_url":"https://x/","allow_hosts":["x"],"browser":{"cookies":[{"name":"a","value":"a b","path":"/","secure":true,"sameSite":"Lax"},{"name":"b","value":"v","domain":"y","path":"/","secure":true,"sameSite":"Lax"}]}})",
       invalid + "browser: cookie a: value has characters a cookie cannot carry (space, quote, comma, semicolon, backslash, control); cookie b: domain y is outside allowHosts"},
      {R"({"start_url":"https://x/","allow_hosts":["x"],"browser":{"cookies":[{"name":"a","value":"a;b","domain":"y","path":"/","secure":true,"sameSite":"Lax"}]}})",
       invalid + "browser: cookie a: value has characters a cookie cannot carry (space, quote, comma, semicolon, backslash, control); cookie a: domain y is outside allowHosts"},
      // A bad name is the opening's own finding, once.
      {R"({"start_url":"https://x/","browser":{"cookies":[{"name":"a b","value":"v","path":"/","secure":true,"sameSite":"Lax"}]}})",
       invalid + "browser: cookie a b: not a cookie name"},
      {R"({"start_url":"https://x/","secrets":{"bad-alias":"s"}})",
       invalid + "secret alias bad-alias must match [A-Za-z0-9_]+"},
      {R"({"start_url":"https://x/","secrets":{"ok":"not a name"}})",
       invalid + "secret name not a name is not a Secret name"},
      // Refusals under a credential (a password, a cookie's value) quote
      // nothing; the rest of browser names its fields.
      {R"({"start_url":"https://x/","browser":{"colorscheme":"dark"}})",
       "400 invalid_body browser: unknown field `colorscheme`, expected one of `locale`, "
       "`timezone`, `colorScheme`, `permissions`, `geolocation`, `cookies`, `httpAuth`"},
      {R"({"start_url":"https://x/","browser":{"cookies":[{"name":"a","value":"v","path":"/","secure":false,"httpOnly":false,"sameSite":"Lax"},{"name":"b","path":"/","secure":false,"httpOnly":false,"sameSite":"Lax"}]}})",
       "400 invalid_body browser.cookies[1]: missing field `value`"},
      {R"({"start_url":"https://x/","browser":{"cookies":[{"name":"a","value":["hunter2"],"path":"/","secure":false,"httpOnly":false,"sameSite":"Lax"}]}})",
       "400 invalid_body browser.cookies[0].value: invalid type: sequence, expected a string"},
      {R"({"start_url":"https://x/","browser":{"httpAuth":{"user":"a","password":87654321,"hosts":[]}}})",
       "400 invalid_body browser.httpAuth.password: invalid type: integer, expected a string"},
      {R"({"start_url":"https://x/","screenshot":null})",
       "400 invalid_body screenshot: invalid type: unit value, expected a boolean"},
      // Within every limit, a body reaches the runner choice.
      {R"({"app":")" + app200 + R"(","args":["-v"]})",
       "409 explore.no_runner no exploration runner for desktop apps (a Windows runner with "
       "explore_desktop = true, or one paired with --desktop) that you may use (host.explore) "
       "checked in within 3 minutes; a runner explores with explore = true in agent.toml, or you "
       "pair your own computer on the Tests page (docs/tests.md \u00a79.2)"},
      {R"({"start_url":"https://x/","runner":null,"viewport":{"width":320,"height":240},"browser":{"geolocation":{"latitude":90,"longitude":-180,"accuracy":100000}}})",
       "409 explore.no_runner no exploration runner that you may use (host.explore) checked in "
       "within 3 minutes; a runner explores with explore = true in agent.toml, or you pair your "
       "own computer on the Tests page (docs/tests.md \u00a79.2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem(open(c.body)), c.outcome) << c.body;
  EXPECT_EQ(std::stoi(std::string(
                [&] {
                  auto r = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
                    return tx.query_value<std::string>(
                        "SELECT count(*)::text FROM explore_session");
                  });
                  return r ? *r : std::string("-1");
                }())),
            0);
}

TEST_F(ExploreRoutes, TheRunnerChoiceTellsWhyNoRunnerServes) {
  const std::string browser = R"({"start_url":"https://x/"})";
  const std::string desktop = R"({"app":"calc"})";
  // Not candidates at all: unapproved, quarantined, no slots, offline.
  runner("unapproved", R"({"explore":{"sessions":2}})", "approved_at = NULL");
  runner("quarantined", R"({"explore":{"sessions":2}})",
         "quarantined_at = now(), quarantine_reason = 'test'");
  runner("no-slots", R"({"explore":{"sessions":0}})");
  runner("offline", R"({"explore":{"sessions":2}})", "last_seen_at = now() - interval '3 minutes'");
  EXPECT_EQ(body_of(open(browser)).at("code").as_string(), "explore.no_runner");

  const auto web = runner("web-1", R"({"explore":{"sessions":1},"desktop":{"enabled":true}})");
  EXPECT_EQ(problem(open(desktop)),
            "409 explore.no_runner desktop exploration needs a runner with explore_desktop = true "
            "(or one paired with --desktop); web-1 explore with the browser only, since their "
            "desktops run desktop tests with secrets (docs/tests.md \u00a79.2)");
  sql("UPDATE agent_instance SET drained_at = now() WHERE id = $1", web);
  EXPECT_EQ(problem(open(browser)),
            "409 explore.runner_drained every exploration runner you may use is drained (web-1): "
            "it opens no sessions or trial runs until it is resumed");
  sql("UPDATE agent_instance SET drained_at = NULL WHERE id = $1", web);
  // Its one slot is held by an open trial run of someone else.
  sql("INSERT INTO explore_session (id, tenant_id, agent_instance_id, kind, created_by, start_url) "
      "VALUES ($1, $2, $3, 'try', $4, 'https://x/')",
      core::Uuid::v7(), tenant_, web, admin_.user);
  EXPECT_EQ(problem(open(browser)),
            "409 explore.runner_busy every exploration runner you may use holds its "
            "explore_sessions sessions; stop one (test explore stop) or wait");
  // A reference names the host in any case, the agent id only as written.
  EXPECT_EQ(body_of(open(R"({"start_url":"https://x/","runner":" WEB-1 "})")).at("code").as_string(),
            "explore.runner_busy");
  EXPECT_EQ(body_of(open(R"({"start_url":"https://x/","runner":")" + web.to_string() + "\"}"))
                .at("code")
                .as_string(),
            "explore.runner_busy");
  EXPECT_EQ(problem(open(R"({"start_url":"https://x/","runner":"other"})")).substr(0, 58),
            "409 explore.no_runner no exploration runner named other th");
}

TEST_F(ExploreRoutes, OnlyTheCallersOwnSessionsAreFound) {
  const auto web = runner("web-1", R"({"explore":{"sessions":4}})");
  const auto other = member("other", "admin");
  const core::Uuid mine = core::Uuid::v7(), theirs = core::Uuid::v7(), trial = core::Uuid::v7(),
                   closed = core::Uuid::v7();
  const auto session = [&](const core::Uuid& id, const core::Uuid& user, std::string_view kind) {
    sql("INSERT INTO explore_session (id, tenant_id, agent_instance_id, kind, created_by, "
        "start_url, allow_hosts) VALUES ($1, $2, $3, $4, $5, 'https://x/', ARRAY['cdn.x'])",
        id, tenant_, web, std::string(kind), user);
  };
  session(mine, admin_.user, "session");
  session(theirs, other.user, "session");
  session(trial, admin_.user, "try");
  session(closed, admin_.user, "session");
  sql("UPDATE explore_session SET closed_at = now(), close_reason = 'idle' WHERE id = $1", closed);

  auto list = get("/api/v1/explore-sessions", {admin_.bearer()});
  ASSERT_EQ(list.status, 200) << list.body;
  const auto items = body_of(list).at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  const auto& view = items.at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& m : view) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "runner", "start_url", "allow_hosts", "app",
                                            "created_at", "last_used_at", "expires_at"}));
  EXPECT_EQ(view.at("runner").at("name").as_string(), "web-1");
  EXPECT_EQ(json::serialize(view.at("allow_hosts")), R"(["cdn.x"])");

  for (const std::string& id : {theirs.to_string(), trial.to_string(), std::string("not-a-uuid"),
                               core::Uuid::v7().to_string()}) {
    EXPECT_EQ(problem(send("DELETE", "/api/v1/explore-sessions/" + id, {admin_.bearer()})),
              "404 not_found explore session not found")
        << id;
    EXPECT_EQ(problem(send("POST", "/api/v1/explore-sessions/" + id + "/do", {admin_.bearer()},
                           R"({"script":""})")),
              "404 not_found explore session not found")
        << id;
  }
  EXPECT_EQ(problem(send("POST", "/api/v1/explore-sessions/" + closed.to_string() + "/do",
                         {admin_.bearer()}, R"({"script":""})")),
            "410 explore.closed the session ended (idle)");
  EXPECT_EQ(send("DELETE", "/api/v1/explore-sessions/" + closed.to_string(), {admin_.bearer()}).status,
            204);
  const std::string path = "/api/v1/explore-sessions/" + mine.to_string() + "/do";
  EXPECT_EQ(problem(send("POST", path, {admin_.bearer()}, std::string("{\"script\":\"") +
                                                               std::string(65'537, 'x') + "\"}")),
            "422 explore.invalid a fragment has at most 65536 bytes");
  EXPECT_EQ(problem(send("POST", path, {admin_.bearer()}, "{}")),
            "400 invalid_body missing field `script`");
  // A quarantined runner is no longer the caller's to use.
  sql("UPDATE agent_instance SET quarantined_at = now(), quarantine_reason = 'test' WHERE id = $1",
      web);
  EXPECT_EQ(problem(send("POST", path, {admin_.bearer()}, R"({"script":""})")),
            "403 authz.denied needs host.explore on the session's runner");
}

TEST_F(ExploreRoutes, PairingNeedsExplorePair) {
  const auto viewer = member("viewer", "viewer");
  EXPECT_EQ(problem(send("POST", "/api/v1/explore-pairings", {viewer.bearer()})),
            "403 authz.denied no role grants explore.pair");
  auto none = get("/api/v1/explore-runners", {viewer.bearer()});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"items":[]})");
}

TEST_F(ExploreRoutes, TheTrialRefusesFilesBeforeAnyRunner) {
  const std::string test = R"(apiVersion = "v1"
kind = "Test"
[metadata]
name = "t"
owner = "admins"
[spec]
timeout = "{}"
script = "{}"
[spec.params.user]
type = "string"
[spec.params.count]
type = "integer"
[spec.secrets.pass]
secretRef = "pw"
[spec.browser]
startUrl = "https://x/"
)";
  const auto try_body = [&](std::string timeout, std::string script, std::string extra = "") {
    json::object body;
    body["content"] = fmt::format(fmt::runtime(test), timeout, script);
    std::string text = json::serialize(body);
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
    return send("POST", "/api/v1/tools/tests/try", {admin_.bearer()}, text);
  };
  EXPECT_EQ(problem(try_body("30s", "app.clik(x);")),
            "422 spec.invalid the script does not pass the check");
  EXPECT_EQ(body_of(try_body("soon", "app.step(\\\"a\\\");")).at("detail").as_string(),
            "the Test file is invalid");
  EXPECT_EQ(problem(try_body("30s", "app.step(\\\"a\\\");", R"("params":{"nope":1})")),
            "422 test.unknown_param the test has no parameter nope");
  EXPECT_EQ(problem(try_body("30s", "app.step(\\\"a\\\");", R"("params":{"pass":"x","a":1,"b":2})")),
            "422 test.param_not_settable 3 of the request's params are refused");
  // A text is read as the declared type, and every value is held to that
  // type before anything is read from the spec: "3" is the integer 3.
  EXPECT_EQ(problem(try_body("30s", "app.step(\\\"a\\\");", R"("params":{"count":"3"})")).substr(0, 25),
            "409 explore.no_runner no ");
  for (const std::string params : {R"("params":{"count":"many"})", R"("params":{"count":true})"}) {
    const auto refused = body_of(try_body("30s", "app.step(\\\"a\\\");", params));
    EXPECT_EQ(refused.at("code").as_string(), "test.param_type") << params;
    EXPECT_EQ(refused.at("detail"), refused.at("diagnostics").at(0).at("message")) << params;
    EXPECT_EQ(refused.at("diagnostics").at(0).at("path"), "params.count") << params;
  }
  EXPECT_EQ(problem(try_body("30s", "app.step(\\\"a\\\");", R"("environment":"staging")")),
            "422 test.unknown_environment environment staging does not exist");
  EXPECT_EQ(problem(try_body("30s", "app.step(\\\"a\\\");",
                             R"("environment_file":{"path":"elsewhere/e.toml","content":""})")),
            "422 test.environment_file elsewhere/e.toml is not a path under environments/");
  EXPECT_EQ(problem(try_body("30s", "app.step(\\\"a\\\");")).substr(0, 25),
            "409 explore.no_runner no ");
  // The script the runner would get, with its modules, is checked too: a
  // module that calls no method of the test API refuses the try.
  std::string importing = fmt::format(fmt::runtime(test), "30s", "go();");
  importing.insert(importing.find("[spec.params.user]"), "imports = [\"helpers\"]\n");
  for (const auto& [source, answer] : std::vector<std::pair<std::string, std::string>>{
           {"export function go() { app.clik(1); }", "422 spec.invalid the script does not pass the check"},
           {"export function go() { app.click(1); }", "409 explore.no_runner no "}}) {
    json::object module;
    module["path"] = "test-modules/helpers.toml";
    module["content"] =
        "apiVersion = \"v1\"\nkind = \"TestModule\"\n[metadata]\nname = \"helpers\"\n"
        "owner = \"admins\"\n[spec]\nscript = " +
        json::serialize(json::value(source)) + "\n";
    json::object body;
    body["content"] = importing;
    body["module_files"] = json::array{module};
    auto tried = send("POST", "/api/v1/tools/tests/try", {admin_.bearer()}, json::serialize(body));
    EXPECT_EQ(problem(tried).substr(0, answer.size()), answer) << source << " " << tried.body;
  }
  auto kind = send("POST", "/api/v1/tools/tests/try", {admin_.bearer()},
                   R"({"content":"apiVersion = \"v1\"\nkind = \"TestModule\"\n[metadata]\nname = \"m\"\nowner = \"admins\"\n[spec]\nsource = \"export const a = 1;\"\n"})");
  EXPECT_EQ(kind.status, 422) << kind.body;
  EXPECT_EQ(body_of(kind).at("code").as_string(), "spec.invalid");
}

}  // namespace
}  // namespace td::api::mgmt::explore
