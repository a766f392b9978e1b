// The agent fleet's routes in the management app and the reads of one
// agent: how an agent is addressed and who may see it, its record with the
// render failure, its transitions, log lines, components and rendered
// configurations.

#include "td-api/mgmt/agents/routes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "td-api/mgmt/agents/agent.hpp"
#include "td-api/mgmt/agents/descriptions.hpp"
#include "td-core/encoding.hpp"
#include "td-store/artifacts.hpp"
#include "testing/fleet_app.hpp"
#include "testing/named_schemas.hpp"
#include "testing/schema_check.hpp"

namespace td::api::mgmt::agents {
namespace {

using core::Uuid;
namespace json = boost::json;

// Wraps plain text in the encoding that the API's cursors use, so a test can start a walk at a
// chosen row or send a cursor that decodes well but holds nonsense.
std::string cursor_of(std::string_view text) { return core::base64url_encode(text); }

// Gives each test one host, owned by the team "ops" and labelled stage=prod, with one vector agent
// on it. The tests reach that agent through path() and change its rows directly with sql(), then
// check what the API answers. The helpers throw on a store error, because a gtest ASSERT cannot be
// used in a function that returns a value.
class AgentRoutes : public testing::FleetAppTest {
 protected:
  // The order matters: the base fixture comes first, and team, host and agent each build on the
  // one before.
  void SetUp() override {
    FleetAppTest::SetUp();
    start_fleet();
    team_ = make_team("ops");
    host_ = host("web-1", R"({"stage":"prod"})", team_);
    agent_ = agent(host_, "vector", "web-1-vector", "version = '0.58.0', approved_at = now()");
  }

  // Stores the text as an artifact of the tenant; its hash.
  store::Bytes artifact(core::AgentKind kind, std::string_view text,
                        std::vector<std::string> refs = {}) {
    auto digest = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::insert_artifact(tx, tenant_, kind, text, refs);
    });
    if (!digest) throw std::runtime_error(digest.error().message);
    // Copied into store::Bytes, the form in which the tests bind the hash to the artifact columns
    // and hex-encode it.
    return store::Bytes(digest->begin(), digest->end());
  }

  // The id of the agent's transition to `to`.
  std::int64_t event_id(std::string_view to) {
    // Looks the event up by its target value alone, with no agent or tenant in the query, so `to`
    // has to name a single event, as the values h1 to h250 do.
    auto id = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<std::int64_t>("SELECT id FROM agent_status_event WHERE to_value = $1",
                                          std::string(to));
    });
    if (!id) throw std::runtime_error(id.error().message);
    return *id;
  }

  // path() is the agent itself, path("/logs") one of its reads; a query string can be part of the
  // rest.
  std::string path(std::string_view rest = {}) const {
    return "/api/v1/agents/" + agent_.to_string() + std::string(rest);
  }

  Uuid team_, host_, agent_;
};

// Had `{id}` caught `summary` or `facets`, the body would be a not-found problem without the
// expected member.
TEST_F(AgentRoutes, FixedSegmentsWinAndEachOperationIsDocumentedOnce) {
  EXPECT_TRUE(ask("/api/v1/agents/summary").body.as_object().contains("groups"));
  EXPECT_TRUE(ask("/api/v1/agents/facets").body.as_object().contains("facets"));
  EXPECT_EQ(ask("/api/v1/agents/history?field=sync").status, 200);
  // 405 rather than 404: the paths exist, but no route takes these methods. The admin's token
  // keeps a 401 from hiding that.
  EXPECT_EQ(send("PUT", path(), {admin_.bearer()}).status, 405);
  EXPECT_EQ(send("POST", "/api/v1/agents", {admin_.bearer()}).status, 405);

  std::map<std::string, int> operations;
  // Takes the whole management app, not just register_agent_routes, because the diagnostics and
  // pipelines routes under this prefix are registered elsewhere. It is kept in a local so that it
  // outlives the loop over its routes.
  const auto management = management_app();
  for (const auto& route : management.routes()) {
    if (!route.path.starts_with("/api/v1/agents")) continue;
    // Routes without an operation id are left out of the count and of the tag check.
    if (!route.operation.id) continue;
    ++operations[*route.operation.id];
    EXPECT_NE(std::find(route.operation.tags.begin(), route.operation.tags.end(), "agents"),
              route.operation.tags.end())
        << *route.operation.id;
  }
  for (const char* id :
       {"listAgents", "agentSummary", "agentHistory", "agentFacets", "getAgent", "forgetAgent",
        "listAgentEvents", "listAgentLogs", "listAgentComponents", "getAgentConfig",
        "listAgentActions", "createAgentAction", "quarantineAgent", "releaseAgentQuarantine",
        "drainAgent", "resumeAgent", "approveAgent", "bulkAgents", "revokeAgentCredential",
        "listAgentDiagnostics", "downloadAgentDiagnostics", "deleteAgentDiagnostics"})
    EXPECT_EQ(operations[id], 1) << id;

  // The ranking's fixed segment is no agent id either.
  EXPECT_NE(refusal("/api/v1/agents/pipelines"), "404 not_found: agent not found");
  // Together with the line above: the path is not answered as an unknown agent, and it does
  // succeed.
  EXPECT_EQ(ask("/api/v1/agents/pipelines").status, 200);
}

TEST_F(AgentRoutes, TheCallerAndTheTenantAreJudgedFirst) {
  const std::string agent_path = path();
  // The last target has both a malformed id and an invalid level. It must still get the 401 or
  // 403, which shows that the caller and the tenant are checked before the path and the query are
  // read.
  const std::vector<std::string> targets = {
      "/api/v1/agents",          "/api/v1/agents/summary", "/api/v1/agents/history?field=sync",
      "/api/v1/agents/facets",   agent_path,               agent_path + "/events",
      agent_path + "/logs",      agent_path + "/components", agent_path + "/config",
      "/api/v1/agents/not-a-uuid/logs?level=nope"};
  testing::SeededCaller nobody;
  nobody.token = "tdk_unknown";
  for (const auto& target : targets)
    EXPECT_EQ(refusal(target, &nobody), "401 auth.unauthenticated: missing or invalid credentials")
        << target;
  // Suspended only after the first loop, so the 401 answers above come from an active tenant and
  // the 403 answers from the state change alone.
  sql("UPDATE tenant SET state = 'suspended' WHERE id = $1", tenant_);
  for (const auto& target : targets)
    EXPECT_EQ(refusal(target), "403 tenant.suspended: the tenant is suspended") << target;
}

TEST_F(AgentRoutes, AnAgentTheCallerCannotSeeIsOneThatDoesNotExist) {
  const Uuid other = make_tenant("other");
  // Seeded in the other tenant, host included, so the id is real but lies outside the tenant that
  // the request runs in.
  const Uuid foreign = agent(host("web-9", "{}", std::nullopt, other), "vector", "x", {}, other);
  const Uuid unowned = agent(host("web-2"), "vector", "unowned");
  // Bound to the team "ops", which owns host web-1 but not web-2, where the unowned agent runs.
  const auto viewer = owner_caller("viewer", team_);
  // Four reasons for one answer: a malformed id, an id of no agent, an agent of another tenant,
  // and an agent whose host the caller's team does not own.
  struct Case {
    std::string id;
    const testing::SeededCaller* caller;
  } cases[] = {
      {"not-a-uuid", nullptr},
      {Uuid::v7().to_string(), nullptr},
      {foreign.to_string(), nullptr},
      {unowned.to_string(), &viewer},
  };
  for (const auto& c : cases) {
    // Every read has to give the same text. A different status or message on one of them would
    // tell the caller that the agent exists.
    for (const char* rest : {"", "/events", "/logs", "/components", "/config", "/diagnostics"}) {
      const std::string target = "/api/v1/agents/" + c.id + rest;
      EXPECT_EQ(refusal(target, c.caller), "404 not_found: agent not found") << target;
    }
  }

  // The viewer sees the agent of its team's host.
  EXPECT_EQ(ask(path(), &viewer).status, 200);
  // Proves that the unowned agent is there, so the viewer's 404 above comes from visibility and
  // not from a failed setup.
  EXPECT_EQ(ask("/api/v1/agents/" + unowned.to_string()).status, 200);
}

TEST_F(AgentRoutes, TheDetailIsTheListRecordWithTheNewestRenderFailure) {
  auto detail = ask(path());
  ASSERT_EQ(detail.status, 200) << json::serialize(detail.body);
  auto listed = ask("/api/v1/agents");
  // Compares whole records, so a field that only one of the two endpoints fills in would fail
  // here. That holds while the agent is in sync; a failing agent gains two fields in the detail
  // alone.
  EXPECT_EQ(json::serialize(detail.body), json::serialize(listed.body.at("items").at(0)));
  EXPECT_EQ(detail.body.at("minimum_supported_version"), "0.58.0");
  EXPECT_EQ(json::serialize(detail.body.at("labels")), R"({"stage":"prod"})");

  // Older failures, then the newest; only the newest counts, and only while
  // the agent fails to render.
  status_event(agent_, "sync", "updating", "render_error",
               R"({"error":"an older failure","diagnostics":[{"level":"schema"}]})", 60);
  // The last argument is the event's age: 60, 50 and 40 make a failure, a recovery and a second
  // failure, oldest first.
  status_event(agent_, "sync", "render_error", "updating", std::nullopt, 50);
  const std::string diagnostic =
      R"({"level":"schema","severity":"error","code":"vector.no_inputs",)"
      R"("message":"sinks.console.out: a sink needs inputs","file":"pipelines/web.toml"})";
  status_event(agent_, "sync", "updating", "render_error",
               R"({"error":"sinks.console.out: a sink needs inputs","diagnostics":[)" + diagnostic +
                   "]}",
               40);
  // Two failures are on record, but the agent's own sync is not render_error, so neither is shown.
  auto in_sync = ask(path());
  EXPECT_FALSE(in_sync.body.as_object().contains("render_error"));
  EXPECT_FALSE(in_sync.body.as_object().contains("render_diagnostics"));

  // Adding events does not change the agent's row, so the state is set by hand. From here on the
  // newest failure is reported.
  sql("UPDATE agent_instance SET sync = 'render_error' WHERE id = $1", agent_);
  auto failing = ask(path());
  EXPECT_EQ(failing.body.at("sync"), "render_error");
  EXPECT_EQ(failing.body.at("render_error"), "sinks.console.out: a sink needs inputs");
  // The diagnostic comes back with the same members in the same order as it was stored.
  EXPECT_EQ(json::serialize(failing.body.at("render_diagnostics")), "[" + diagnostic + "]");
  // Never in the list.
  auto page = ask("/api/v1/agents");
  EXPECT_FALSE(page.body.at("items").at(0).as_object().contains("render_error"));

  // What does not read stays absent; it never fails the answer.
  struct Case {
    // The two members are judged apart: an error without diagnostics shows the error alone, and an
    // empty list is shown as [] while an unreadable one is left out. Detail that is not an object,
    // such as a string or null, gives neither.
    std::string detail;
    std::optional<std::string> error;
    std::optional<std::string> diagnostics;
  } cases[] = {
      {R"({"error":"no inputs","diagnostics":[]})", "no inputs", "[]"},
      {R"({"error":"no inputs"})", "no inputs", std::nullopt},
      {R"({"error":7,"diagnostics":[{"level":"nope"}]})", std::nullopt, std::nullopt},
      {R"({"diagnostics":"x"})", std::nullopt, std::nullopt},
      {R"("just text")", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // An age of 0 makes each case's event the newest, ahead of those from earlier rounds, so
    // nothing has to be deleted between cases.
    status_event(agent_, "sync", "updating", "render_error", c.detail, 0);
    auto reply = ask(path());
    // Stops at a failed request, since the reads below expect an agent record.
    ASSERT_EQ(reply.status, 200) << c.detail;
    const auto& record = reply.body.as_object();
    if (c.error)
      EXPECT_EQ(record.at("render_error").as_string(), *c.error) << c.detail;
    else
      EXPECT_FALSE(record.contains("render_error")) << c.detail;
    if (c.diagnostics)
      EXPECT_EQ(json::serialize(record.at("render_diagnostics")), *c.diagnostics) << c.detail;
    else
      EXPECT_FALSE(record.contains("render_diagnostics")) << c.detail;
  }
}

TEST_F(AgentRoutes, TheRevisionsDecidingPinAndTheSilentWindow) {
  // Kept in a variable because this pin is the one expected to win.
  const Uuid mine = Uuid::v7();
  // Matches the agent by its stage=prod label and its kind, and is created now, so it is an hour
  // newer than the agent's own pin below. The own pin must win all the same.
  sql("INSERT INTO pin (id, tenant_id, selector, agent_kinds, revision_id, reason, created_at) "
      "VALUES ($1, $2, '{\"matchLabels\":{\"stage\":\"prod\"}}', ARRAY['vector']::agent_kind[], 1, "
      "'by stage', now())",
      Uuid::v7(), tenant_);
  sql("INSERT INTO pin (id, tenant_id, agent_instance_id, revision_id, reason, created_at) "
      "VALUES ($1, $2, $3, 1, 'this one', now() - interval '1 hour')",
      mine, tenant_, agent_);
  EXPECT_EQ(ask(path()).body.at("pin_id").as_string(), mine.to_string());
  // No retention is set yet, so there is no date on which the agent would be forgotten.
  EXPECT_TRUE(ask(path()).body.at("forget_at").is_null());

  // Sets a silent window of two days, which the dates below are counted with.
  write_spec({{"settings/retention.toml",
               "apiVersion = \"v1\"\nkind = \"Settings\"\nmetadata = { name = \"retention\", "
               "owner = \"platform\" }\nspec = { silentAgents = \"2d\" }\n"}});
  sql("UPDATE agent_instance SET enrolled_at = '2026-01-01T00:00:00Z' WHERE id = $1", agent_);
  // Not seen yet, so the window runs from the enrolment: 1 January plus two days.
  EXPECT_EQ(ask(path()).body.at("forget_at"), "2026-01-03T00:00:00Z");
  // Seen since: from then on; the controller resumed later still: from its
  // resumption.
  sql("UPDATE agent_instance SET last_seen_at = '2026-01-05T00:00:00Z' WHERE id = $1", agent_);
  // The last sighting on 5 January now counts instead of the enrolment, which gives 7 January.
  EXPECT_EQ(ask(path()).body.at("forget_at"), "2026-01-07T00:00:00Z");
  // The shard may already have a row, hence the upsert. The resumption at noon on 6 January is
  // later than the last sighting, so two days from it give noon on 8 January.
  sql("INSERT INTO controller_shard (shard, alive_at, resumed_at) SELECT shard, now(), "
      "'2026-01-06T12:00:00Z' FROM tenant WHERE id = $1 ON CONFLICT (shard) DO UPDATE SET "
      "resumed_at = EXCLUDED.resumed_at",
      tenant_);
  EXPECT_EQ(ask(path()).body.at("forget_at"), "2026-01-08T12:00:00Z");
}

TEST_F(AgentRoutes, ARolloutDecidesWhileItMovesAndNoPinDoes) {
  // The rollout below goes from revision 1 to revision 2.
  revisions(2);
  const Uuid rollout = Uuid::v7();
  sql("INSERT INTO rollout (id, tenant_id, number, agent_kind, from_revision_id, "
      "to_revision_id) VALUES ($1, $2, 1, 'vector', 1, 2)",
      rollout, tenant_);
  sql("INSERT INTO rollout_stage (tenant_id, rollout_id, idx, name, selector) "
      "VALUES ($1, $2, 0, 'all', '{}')",
      tenant_, rollout);
  // Ties the agent to the rollout through stage index 0, the one stage inserted above. Without an
  // assignment the rollout would not concern this agent.
  sql("INSERT INTO rollout_assignment (tenant_id, rollout_id, agent_instance_id, stage_idx) "
      "VALUES ($1, $2, $3, 0)",
      tenant_, rollout, agent_);
  // Returns serialized JSON, so a quoted id and a bare null can be compared as plain strings. It
  // also checks on each call that no pin is reported.
  auto rollout_of = [&] {
    auto reply = ask(path());
    EXPECT_EQ(reply.status, 200) << json::serialize(reply.body);
    EXPECT_TRUE(reply.body.at("pin_id").is_null());
    return json::serialize(reply.body.at("rollout_id"));
  };
  const std::string moving = json::serialize(json::value(rollout.to_string()));
  // A paused or halted rollout still decides for its agents; only a completed or aborted one lets
  // go of them.
  struct Case {
    const char* state;
    std::string rollout_id;
  } cases[] = {{"running", moving},  {"paused", moving}, {"halted", moving},
               {"completed", "null"}, {"aborted", "null"}};
  for (const auto& c : cases) {
    // The CASE has no ELSE, so finished_at is set for the two ended states and null for the
    // others. The casts let one parameter serve both as the enum value and as text.
    sql("UPDATE rollout SET state = $2::rollout_state, finished_at = CASE WHEN $2::text IN "
        "('completed', 'aborted') THEN now() END WHERE id = $1",
        rollout, std::string(c.state));
    EXPECT_EQ(rollout_of(), c.rollout_id) << c.state;
  }

  // A pin decides before the rollout: the newest of the matching selector
  // pins, and the agent's own pin before any of them.
  sql("UPDATE rollout SET state = 'running', finished_at = NULL WHERE id = $1", rollout);
  const Uuid older = Uuid::v7(), newer = Uuid::v7(), other_kind = Uuid::v7(), own = Uuid::v7();
  const char* prod = R"({"matchLabels":{"stage":"prod"}})";
  // The interval parameter is subtracted from now(), so a larger one makes an older pin.
  const char* selector_pin =
      "INSERT INTO pin (id, tenant_id, selector, agent_kinds, revision_id, reason, created_at) "
      "VALUES ($1, $2, $3::jsonb, $4::agent_kind[], 1, 'r', now() - $5::interval)";
  sql(selector_pin, older, tenant_, std::string(prod), std::string("{vector}"),
      std::string("3 hours"));
  sql(selector_pin, newer, tenant_, std::string(prod), std::string("{vector}"),
      std::string("2 hours"));
  // The newest selector pin of the three, and its labels match, but it is for alloy. A choice made
  // by age alone would wrongly take it for this vector agent.
  sql(selector_pin, other_kind, tenant_, std::string(prod),
      std::string("{alloy}"), std::string("1 hour"));
  auto pinned = ask(path());
  EXPECT_EQ(pinned.body.at("pin_id"), json::value(newer.to_string()));
  // The rollout is running again, yet it is not reported while a pin decides.
  EXPECT_TRUE(pinned.body.at("rollout_id").is_null());
  // At four hours the oldest pin of all, so it can win only because it names the agent itself.
  sql("INSERT INTO pin (id, tenant_id, agent_instance_id, revision_id, reason, created_at) "
      "VALUES ($1, $2, $3, 1, 'this one', now() - interval '4 hours')",
      own, tenant_, agent_);
  EXPECT_EQ(ask(path()).body.at("pin_id"), json::value(own.to_string()));
}

TEST_F(AgentRoutes, EventsPageNewestFirstByTheirIds) {
  auto none = ask(path("/events"));
  ASSERT_EQ(none.status, 200) << json::serialize(none.body);
  EXPECT_EQ(json::serialize(none.body), R"({"items":[],"next_cursor":null})");

  // Builds a chain of 250 events. Three of them are special: h1 has no previous value, h2 holds a
  // JSON null as its detail, which differs from SQL NULL, and h3 holds an object.
  sql("INSERT INTO agent_status_event (tenant_id, agent_instance_id, field, from_value, "
      "to_value, detail) SELECT $1, $2, 'health', CASE WHEN g > 1 THEN 'h' || (g - 1) END, "
      "'h' || g, CASE WHEN g = 2 THEN 'null'::jsonb WHEN g = 3 THEN '{\"why\":1}' END "
      "FROM generate_series(1, 250) g",
      tenant_, agent_);
  std::vector<std::size_t> sizes;
  std::vector<std::string> tos;
  std::string cursor;
  // Three pages are expected. The bound of five ends the test even if the cursor never becomes
  // null, and the sizes below then show the mistake.
  for (int i = 0; i < 5; ++i) {
    auto page = ask(path("/events") + (cursor.empty() ? "" : "?cursor=" + cursor));
    ASSERT_EQ(page.status, 200) << json::serialize(page.body);
    sizes.push_back(page.body.at("items").as_array().size());
    for (const auto& item : page.body.at("items").as_array())
      tos.emplace_back(item.at("to").as_string());
    if (page.body.at("next_cursor").is_null()) break;
    cursor = std::string(page.body.at("next_cursor").as_string());
  }
  // Without a limit a page holds 100 events, so 250 are split into 100, 100 and 50, with no
  // repeats or gaps at the cuts.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  ASSERT_EQ(tos.size(), 250u);
  EXPECT_EQ(tos.front(), "h250");
  EXPECT_EQ(tos.back(), "h1");

  // The cursor names the last event already shown, so starting at h4 gives h3. A limit of 0 is not
  // refused: it is raised to 1, as the single item shows.
  auto oldest = ask(path("/events?limit=0&cursor=") + cursor_of(std::to_string(event_id("h4"))));
  // The time is taken from the answer itself, since the test does not know it; all other members
  // are compared exactly.
  EXPECT_EQ(json::serialize(oldest.body.at("items")),
            R"([{"ts":)" + json::serialize(oldest.body.at("items").at(0).at("ts")) +
                R"(,"field":"health","from":"h2","to":"h3","detail":{"why":1}}])");
  // Starting at h3 gives h2, whose stored JSON null comes out as null.
  auto second = ask(path("/events?limit=1&cursor=") + cursor_of(std::to_string(event_id("h3"))));
  EXPECT_TRUE(second.body.at("items").at(0).at("detail").is_null());
  // A limit of 5000 is accepted as well. Only h1 is older than h2, so it is the last page and has
  // no next cursor.
  auto first = ask(path("/events?limit=5000&cursor=") + cursor_of(std::to_string(event_id("h2"))));
  EXPECT_TRUE(first.body.at("items").at(0).at("from").is_null());
  EXPECT_TRUE(first.body.at("next_cursor").is_null());

  // A cursor that does not read is refused before the agent is looked up.
  for (const std::string& bad : std::vector<std::string>{"", "MTI=", "eA", "!", cursor_of("1.5"),
                                                        cursor_of("12a")})
    EXPECT_EQ(refusal("/api/v1/agents/not-a-uuid/events?cursor=" + bad),
              "400 invalid_cursor: invalid cursor")
        << bad;
  // A limit that is not a number is a query error, with a code of its own apart from the cursor's.
  EXPECT_EQ(ask(path("/events?limit=x")).body.at("code"), "invalid_query");
}

TEST_F(AgentRoutes, LogLinesPageByTimeAndIdWithTheirFilters) {
  // Two lines share the second 00:00:02, so only their ids can order them. One of these has an
  // empty instance key and the other none, which the filter below has to tell apart.
  sql("INSERT INTO agent_log_entry (tenant_id, agent_instance_id, ts, level, source, "
      "instance_key, message, attributes) VALUES "
      "($1, $2, '2026-01-01T00:00:03Z', 'ERROR', 'sink', 'sinks.out', 'third', '{\"n\":3}'), "
      "($1, $2, '2026-01-01T00:00:02Z', 'WARN', 'sink', '', 'second-a', NULL), "
      "($1, $2, '2026-01-01T00:00:02Z', 'WARN', 'sink', NULL, 'second-b', NULL), "
      "($1, $2, '2026-01-01T00:00:01Z', 'ERROR', 'source', 'sources.in', 'first', NULL)",
      tenant_, agent_);
  // Follows the cursors to the end and returns the messages of all pages in order, so the same
  // expectation can be held against different page sizes. The query is repeated with each cursor,
  // which keeps the filters in force on later pages.
  auto messages = [&](std::string_view query) {
    std::vector<std::string> out;
    std::string cursor;
    for (int i = 0; i < 10; ++i) {
      std::string target = path("/logs?") + std::string(query);
      if (!cursor.empty()) target += "&cursor=" + cursor;
      auto page = ask(target);
      EXPECT_EQ(page.status, 200) << target << json::serialize(page.body);
      // EXPECT does not stop the test, and the lambda returns a value, so it has to leave the loop
      // itself before reading a problem body as a page.
      if (page.status != 200) break;
      for (const auto& item : page.body.at("items").as_array())
        out.emplace_back(item.at("message").as_string());
      if (page.body.at("next_cursor").is_null()) break;
      cursor = std::string(page.body.at("next_cursor").as_string());
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(messages(""), (V{"third", "second-b", "second-a", "first"}));
  // With one line per page, a cut falls between the two lines of the same second. A cursor of time
  // alone would skip or repeat one of them; the id in it prevents that.
  EXPECT_EQ(messages("limit=1"), (V{"third", "second-b", "second-a", "first"}));
  EXPECT_EQ(messages("limit=3"), (V{"third", "second-b", "second-a", "first"}));
  EXPECT_EQ(messages("level=WARN"), (V{"second-b", "second-a"}));
  // An empty key is a filter of its own: it finds the line stored with '' and not the one stored
  // with NULL.
  EXPECT_EQ(messages("instance_key="), (V{"second-a"}));
  // Both filters must hold: of the two ERROR lines, only the one from sinks.out remains.
  EXPECT_EQ(messages("instance_key=sinks.out&level=ERROR"), (V{"third"}));

  auto page = ask(path("/logs?limit=1"));
  EXPECT_EQ(json::serialize(page.body.at("items")),
            R"([{"ts":"2026-01-01T00:00:03Z","level":"ERROR","source":"sink",)"
            R"("instance_key":"sinks.out","message":"third","attributes":{"n":3}}])");
  // The cursor: microseconds since the epoch and the id.
  const auto text = core::base64url_decode(std::string(page.body.at("next_cursor").as_string()));
  ASSERT_TRUE(text);
  // 1767225603 seconds after the epoch is 2026-01-01T00:00:03Z, the time of the line just shown.
  // The id after the slash is not compared, since the database assigns it.
  EXPECT_TRUE(std::string(text->begin(), text->end()).starts_with("1767225603000000/"));
  auto nulls = ask(path("/logs?level=WARN&limit=1"));
  // Attributes stored as NULL come back as an empty object, while a missing instance key stays
  // null.
  EXPECT_EQ(json::serialize(nulls.body.at("items").at(0).at("attributes")), "{}");
  EXPECT_TRUE(nulls.body.at("items").at(0).at("instance_key").is_null());
  // A cursor only positions the walk in time, for any agent.
  EXPECT_EQ(messages("cursor=" + cursor_of("1767225602000000/0")), (V{"first"}));
  // The cursor above pairs 00:00:02 with id 0, so both lines of that second are left out. This one
  // lies far before the epoch: a negative time is read as valid, and the walk just finds nothing
  // older.
  EXPECT_EQ(messages("cursor=" + cursor_of("-377705023201000000/5")), V{});

  for (const std::string& bad : std::vector<std::string>{
           std::string(), cursor_of("12"), cursor_of("a/1"), cursor_of("1/b"), cursor_of("/1"),
        cursor_of("1/"), cursor_of("+-1/1"), cursor_of("253402207201000000/1"),
        cursor_of("99999999999999999999/1"), cursor_of("1/1") + "="})
    EXPECT_EQ(refusal("/api/v1/agents/not-a-uuid/logs?cursor=" + bad),
              "400 invalid_cursor: invalid cursor")
        << bad;
  // Levels are matched exactly, so lower case is refused. An empty level is an error too, unlike
  // an empty instance key.
  for (const char* level : {"error", "", "FATAL"})
    EXPECT_EQ(ask(path("/logs?level=") + level).body.at("code"), "invalid_query") << level;
  // A parameter given twice is refused, not settled by taking the first or the last.
  EXPECT_EQ(ask(path("/logs?level=WARN&level=INFO")).body.at("code"), "invalid_query");

  // An entry's attributes are an object, as the API document says: a
  // stored value of another shape, which no agent report writes, comes
  // back as the empty object.
  sql("INSERT INTO agent_log_entry (tenant_id, agent_instance_id, ts, level, source, message, "
      "attributes) VALUES ($1, $2, '2026-01-01T00:00:04Z', 'INFO', 'sink', 'fourth', "
      "'[\"a\",1]')",
      tenant_, agent_);
  // The new line is one second later than the others, so a limit of 1 returns it.
  EXPECT_EQ(json::serialize(ask(path("/logs?limit=1")).body.at("items").at(0).at("attributes")),
            "{}");
  // Checks the published schema against the same rule: attributes are an object with free members,
  // so the array stored above could not be returned as it is.
  openapi::NamedSchemas schemas;
  collect_list_agent_logs_schemas(schemas);
  const openapi::Schema* entry = testing::named_schema(schemas, "AgentLogEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(json::serialize(openapi::to_json(*entry).at("properties").at("attributes")),
            R"({"type":"object","additionalProperties":true})");
}

TEST_F(AgentRoutes, ComponentsAsTheElasticAgentReportedThem) {
  EXPECT_EQ(json::serialize(ask(path("/components")).body), R"({"items":[]})");
  // Inserted out of order on purpose for the check below. The empty unit_id marks the row of the
  // component itself, the other that of one of its units.
  sql("INSERT INTO agent_component (tenant_id, agent_instance_id, component_id, unit_id, "
      "unit_type, state, message, payload, updated_at) VALUES "
      "($1, $2, 'log-default', 'log-default-logs', 'input', 'HEALTHY', 'ok', '{}', "
      "'2026-01-01T00:00:00Z'), "
      "($1, $2, 'log-default', '', NULL, 'HEALTHY', NULL, NULL, '2026-01-01T00:00:00Z'), "
      "($1, $2, 'beat', '', NULL, 'FAILED', 'crashed', NULL, '2026-01-01T00:00:01Z')",
      tenant_, agent_);
  // Sorted by component and then by unit, so a component's own row comes before its units. The
  // payload is stored but does not appear in the answer.
  EXPECT_EQ(
      json::serialize(ask(path("/components")).body),
      R"({"items":[{"component_id":"beat","unit_id":"","unit_type":null,"state":"FAILED",)"
      R"("message":"crashed","updated_at":"2026-01-01T00:00:01Z"},)"
      R"({"component_id":"log-default","unit_id":"","unit_type":null,"state":"HEALTHY",)"
      R"("message":null,"updated_at":"2026-01-01T00:00:00Z"},)"
      R"({"component_id":"log-default","unit_id":"log-default-logs","unit_type":"input",)"
      R"("state":"HEALTHY","message":"ok","updated_at":"2026-01-01T00:00:00Z"}]})");
  // A component's own row holds the component's type as reported, which
  // its document admits as it admits a unit's.
  sql("INSERT INTO agent_component (tenant_id, agent_instance_id, component_id, unit_id, "
      "unit_type, state, message, payload, updated_at) VALUES "
      "($1, $2, 'files', '', 'filestream', 'HEALTHY', NULL, NULL, '2026-01-01T00:00:02Z')",
      tenant_, agent_);
  const json::value answer = ask(path("/components")).body;
  // "files" sorts between "beat" and "log-default", hence index 1.
  EXPECT_EQ(answer.at("items").at(1).at("component_id"), "files");
  EXPECT_EQ(answer.at("items").at(1).at("unit_type"), "filestream");
  // An empty list of violations means that the whole answer, null unit types included, fits the
  // documented schema.
  EXPECT_EQ(testing::schema_violations(&collect_list_agent_components_schemas,
                                       "Items_AgentComponent", answer),
            std::vector<std::string>{});
}

TEST_F(AgentRoutes, ConfigurationsShowSecretsAsReferences) {
  // The agent is found but has no artifact yet, so the message names the artifact and not the
  // agent.
  EXPECT_EQ(refusal(path("/config")), "404 not_found: artifact not found");
  EXPECT_EQ(refusal(path("/config?which=served")), "404 not_found: artifact not found");
  // The values of `which` are case-sensitive, and giving the parameter twice is refused as well.
  EXPECT_EQ(ask(path("/config?which=Desired")).body.at("code"), "invalid_query");
  EXPECT_EQ(ask(path("/config?which=served&which=applied")).body.at("code"), "invalid_query");

  // The text holds a placeholder for the secret `db`, and the reference list fixes its version as
  // v3. The answer joins the two and shows <secret:db@v3>.
  const auto desired =
      artifact(core::AgentKind::vector, "[sinks.out]\npassword = \"@{taldrin:db}\"\n", {"db@v3"});
  const auto older = artifact(core::AgentKind::vector, "[sinks.out]\ntype = \"console\"\n");
  // Served and applied both point at the older artifact, so they differ from the desired one,
  // while the desired and applied revisions are both 1.
  sql("UPDATE agent_instance SET desired_artifact = $2, desired_revision_id = 1, "
      "served_artifact = $3, applied_artifact = $3, applied_revision_id = 1 WHERE id = $1",
      agent_, desired, older);
  auto shown = ask(path("/config"));
  ASSERT_EQ(shown.status, 200) << json::serialize(shown.body);
  EXPECT_EQ(json::serialize(shown.body),
            R"({"artifact_hash":")" + core::hex_encode(desired) +
                R"(","revision":1,"agent_kind":"vector","format":"toml",)"
                R"("content":"[sinks.out]\npassword = \"<secret:db@v3>\"\n",)"
                R"("secret_refs":["db@v3"],"diagnostics":[]})");
  // The served artifact is of no revision while it is not the desired one.
  EXPECT_TRUE(ask(path("/config?which=served")).body.at("revision").is_null());
  // Applied has a revision column of its own, so it needs no match with the desired artifact.
  EXPECT_EQ(ask(path("/config?which=applied")).body.at("revision"), 1);
  sql("UPDATE agent_instance SET served_artifact = desired_artifact WHERE id = $1", agent_);
  // Once the served artifact equals the desired one, it takes over the desired revision.
  EXPECT_EQ(ask(path("/config?which=served")).body.at("revision"), 1);
  sql("UPDATE agent_instance SET desired_revision_id = NULL WHERE id = $1", agent_);
  // The served revision is borrowed from the desired one, so it goes when that is cleared, even
  // though the artifacts still match.
  EXPECT_TRUE(ask(path("/config?which=served")).body.at("revision").is_null());

  // The kind's own display form and format, whatever kind the row names.
  struct Case {
    // The kind is given twice: as the text that the agent row and the answer use, hyphen included,
    // and as the enum under which the artifact is stored.
    const char* kind;
    core::AgentKind artifact_kind;
    const char* text;
    const char* format;
  } cases[] = {
      {"alloy", core::AgentKind::alloy, "logging {\n  level = \"info\"\n}\n", "alloy"},
      {"logstash", core::AgentKind::logstash, "input { stdin {} }\n", "lscl"},
      {"telegraf", core::AgentKind::telegraf, "[agent]\n", "toml"},
      {"elastic-agent", core::AgentKind::elastic_agent, R"({"inputs":[]})", "json"},
      {"taldrin-agent", core::AgentKind::taldrin_agent, R"({"monitors":[]})", "json"},
  };
  for (const auto& c : cases) {
    const auto id = agent(host(std::string("h-") + c.kind), c.kind, c.kind);
    // Only the artifact is set, not its revision, which is why the revision is expected to be null
    // below.
    sql("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1", id,
        artifact(c.artifact_kind, c.text));
    auto reply = ask("/api/v1/agents/" + id.to_string() + "/config");
    ASSERT_EQ(reply.status, 200) << c.kind << json::serialize(reply.body);
    EXPECT_EQ(reply.body.at("format"), c.format) << c.kind;
    EXPECT_EQ(reply.body.at("agent_kind"), c.kind);
    EXPECT_FALSE(reply.body.as_object().contains("instances"));
    EXPECT_TRUE(reply.body.at("revision").is_null());
  }
}

}  // namespace
}  // namespace td::api::mgmt::agents
