// The hand actions on rollouts through the management application.

#include "td-api/mgmt/rollouts/actions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "td-api/mgmt/rollouts/descriptions.hpp"
#include "td-api/openapi/model.hpp"
#include "td-store/rollouts.hpp"
#include "testing/api_app.hpp"
#include "testing/rollout_app.hpp"

namespace td::api::mgmt::rollouts {
namespace {

using core::Uuid;
namespace json = boost::json;

// One stage for the rollout helper. The gate is JSON text, and "{}" sets no condition; without a
// bake time, zero seconds are used.
struct StageRow {
  std::string name;
  std::string gate = "{}";
  std::int64_t bake_secs = 0;
};

// Sends the actions over HTTP to the application as an operator of one tenant, with three
// revisions of which the first is released. The helpers put rollouts into the wanted state by
// writing to the database, send an action, and read back the answer and the audit rows.
class RolloutActions : public td::testing::RolloutAppTest {
 protected:
  void SetUp() override {
    RolloutAppTest::SetUp();
    start_with_caller("operator");
    revisions(tenant_, 3);
    release_first_revision(tenant_);
  }

  // Inserts a rollout straight into the database, without the API. Numbers count up from 1 within
  // a test, which is why the first rollout is addressed as RO-1.
  Uuid rollout(std::vector<StageRow> stages, core::AgentKind kind = core::AgentKind::vector) {
    auto create = td::testing::new_rollout(++numbers_, kind, 1, 3);
    create.created_by = caller_.user;
    for (const auto& s : stages)
      create.stages.push_back({s.name, json::object(), s.bake_secs, json::parse(s.gate)});
    insert_rollout(tenant_, create);
    return create.id;
  }

  // Forces a state that the actions themselves might not lead to. The CASE has no ELSE, so
  // finished_at becomes NULL for a state other than completed or aborted, and leaving out
  // halt_reason clears an earlier one.
  void set_state(const Uuid& id, std::string_view state,
                 std::optional<std::string> halt_reason = {}) {
    sql("UPDATE rollout SET state = $2::rollout_state, halt_reason = $3, finished_at = CASE "
        "WHEN $2 IN ('completed', 'aborted') THEN now() END WHERE id = $1",
        id, state, halt_reason);
  }

  // Sends one action. The reference may be a uuid, a number or the RO- form; an empty bearer
  // stands for the fixture's operator, and the default body is an object without a reason.
  td::testing::HttpReply act(std::string_view reference, std::string_view action,
                             std::optional<std::string> body = std::string("{}"),
                             const std::string& bearer = {}) {
    return send("POST", "/api/v1/rollouts/" + std::string(reference) + "/" + std::string(action),
                {bearer.empty() ? caller_.bearer() : bearer, "Content-Type: application/json"},
                std::move(body));
  }

  static json::object body_of(const td::testing::HttpReply& reply) {
    return json::parse(reply.body).as_object();
  }
  // Gives empty text when the answer has no detail, so a comparison fails with a readable message
  // instead of an exception.
  static std::string detail(const td::testing::HttpReply& reply) {
    auto body = body_of(reply);
    return body.contains("detail") ? std::string(body.at("detail").as_string()) : "";
  }

  // Details of the tenant's audit events of that action, oldest first, without
  // the authorization decision log.
  std::vector<json::value> audit(std::string_view action) {
    std::vector<json::value> out;
    auto rows = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return tx.query(
          "SELECT details::text FROM audit_event WHERE tenant_id = $1 AND action = $2 "
          "ORDER BY seq",
          tenant_, action);
    });
    // Throws because the fatal gtest assertions can be used only in functions that return void.
    if (!rows) throw std::runtime_error(rows.error().message);
    for (const auto& row : *rows) {
      auto details = json::parse(*row.get<std::string>(0));
      details.as_object().erase("authz");  // the decision log every request audit carries
      out.push_back(std::move(details));
    }
    return out;
  }

  // Number of the last rollout inserted. gtest builds a new fixture for each test, so it starts
  // again from zero.
  std::int64_t numbers_ = 0;
};

// Pairs each action with a state that does not permit it and checks the exact conflict text.
TEST_F(RolloutActions, StatesThatDoNotAllowTheActionAreConflicts) {
  struct Case {
    std::string state;
    std::string action;
    std::string verb;
  };
  // The verb differs from the path where the action concerns a stage: "approve" is reported as
  // "cannot approve a stage of RO-1: it is paused".
  const Case cases[] = {
      {"paused", "pause", "pause"},
      {"running", "resume", "resume"},
      {"halted", "advance", "advance"},
      {"paused", "approve", "approve a stage of"},
      {"halted", "start-stage", "start a stage of"},
      {"completed", "abort", "abort"},
      {"aborted", "resume", "resume"},
  };
  // One rollout serves all cases, since a refused action changes nothing and set_state overwrites
  // the state each time.
  const auto id = rollout({{"all"}});
  for (const auto& c : cases) {
    set_state(id, c.state);
    // A reason is sent in every case, so start-stage cannot be refused for lacking one.
    auto reply = act("RO-1", c.action, R"({"reason": "x"})");
    EXPECT_EQ(reply.status, 409) << c.action << " " << c.state;
    EXPECT_EQ(body_of(reply).at("code"), "rollout.state") << c.action;
    EXPECT_EQ(detail(reply), "cannot " + c.verb + " RO-1: it is " + c.state);
  }
  // A refused action returns before the audit row is written.
  EXPECT_TRUE(audit("rollout.pause").empty());
}

// Takes one rollout through three actions, addressing it by uuid, by bare number and in the RO-
// form to show that all three are understood.
TEST_F(RolloutActions, PauseResumeAndAbortMoveTheRolloutAndAuditTheirDetails) {
  const auto id = rollout({{"all", R"({"approval": true})"}});
  auto paused = act(id.to_string(), "pause", "");  // an empty body has no reason
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(body_of(paused).at("state"), "paused");
  EXPECT_EQ(body_of(paused).at("id").as_string(), id.to_string());

  auto resumed = act("1", "resume", R"({"reason": "fixed"})");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(body_of(resumed).at("state"), "running");
  // Resume leaves the step to the controller's next tick: the gated stage
  // has not been looked at yet.
  EXPECT_TRUE(body_of(resumed).at("stages").as_array()[0].as_object().at("waiting").is_null());

  // Halted by hand, with a reason, to show that aborting keeps the halt reason and sets the finish
  // time.
  set_state(id, "halted", "not reporting 0.250 above 0");
  auto aborted = act("RO-1", "abort");
  ASSERT_EQ(aborted.status, 200) << aborted.body;
  EXPECT_EQ(body_of(aborted).at("state"), "aborted");
  EXPECT_EQ(body_of(aborted).at("halt_reason"), "not reporting 0.250 above 0");
  EXPECT_FALSE(body_of(aborted).at("finished_at").is_null());

  // Each from_state is the state before its action: running, paused, then halted. A reason that
  // was not sent is audited as null, not left out.
  EXPECT_EQ(audit("rollout.pause"),
            std::vector<json::value>{
                json::parse(R"({"number": 1, "from_state": "running", "reason": null})")});
  EXPECT_EQ(audit("rollout.resume"),
            std::vector<json::value>{
                json::parse(R"({"number": 1, "from_state": "paused", "reason": "fixed"})")});
  EXPECT_EQ(audit("rollout.abort"),
            std::vector<json::value>{
                json::parse(R"({"number": 1, "from_state": "halted", "reason": null})")});
}

// Unlike aborting, resuming drops the halt reason, as the rollout is no longer halted.
TEST_F(RolloutActions, ResumingAHaltedRolloutClearsItsHaltReason) {
  const auto id = rollout({{"all", R"({"approval": true})"}});
  set_state(id, "halted", "in-sync ratio 0.800 below 0.9");
  auto resumed = act("RO-1", "resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_TRUE(body_of(resumed).at("halt_reason").is_null());
  EXPECT_TRUE(body_of(resumed).at("finished_at").is_null());
}

// Follows a stage that needs both an approval and an open window through a refused start, the
// approval, a second approval, a blank reason and at last a start by hand.
TEST_F(RolloutActions, ApproveAndStartStageActOnTheNextPendingStage) {
  // No window can open: approved, the stage still waits for one.
  const std::string closed =
      R"("windows": [{"days": [], "from": "00:00", "to": "00:00", "timeZone": "UTC"}])";
  rollout({{"first", R"({"approval": true, )" + closed + "}"}, {"second", "{}"}});

  // Starting by hand passes over the windows but not the approval, even with a reason given.
  auto early = act("RO-1", "start-stage", R"({"reason": "now"})");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(detail(early), "stage first of RO-1 waits for its approval first");

  auto approved = act("RO-1", "approve");
  ASSERT_EQ(approved.status, 200) << approved.body;
  auto stage = body_of(approved).at("stages").as_array()[0].as_object();
  EXPECT_EQ(stage.at("approved_by").as_object().at("id").as_string(), caller_.user.to_string());
  EXPECT_EQ(stage.at("state"), "pending");
  EXPECT_EQ(stage.at("waiting"), "window");  // the step ran at once

  // An approval that was already given counts like one that was never asked for, so repeating it
  // is a conflict.
  auto again = act("RO-1", "approve");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail(again), "stage first of RO-1 needs no approval");

  // A reason of spaces only counts as missing, which is a 422 and not a state conflict.
  auto blank = act("RO-1", "start-stage", R"({"reason": "   "})");
  EXPECT_EQ(blank.status, 422);
  EXPECT_EQ(body_of(blank).at("code"), "rollout.reason");
  EXPECT_EQ(detail(blank), "starting a stage outside its windows needs a reason");

  // The stage stores the reason trimmed, "because", while the audit row below keeps the text as
  // sent, with its spaces.
  auto started = act("RO-1", "start-stage", R"({"reason": " because "})");
  ASSERT_EQ(started.status, 200) << started.body;
  stage = body_of(started).at("stages").as_array()[0].as_object();
  EXPECT_EQ(stage.at("start_reason"), "because");
  EXPECT_EQ(stage.at("state"), "skipped");  // started at once; no agent to take
  EXPECT_EQ(audit("rollout.stage_start"),
            std::vector<json::value>{json::parse(
                R"({"number": 1, "from_state": "running", "reason": " because ",
                    "stage": "first"})")});

  // The first stage is now over, so the action falls on the second, whose gate is empty and asks
  // for no approval.
  auto needless = act("RO-1", "approve");
  EXPECT_EQ(detail(needless), "stage second of RO-1 needs no approval");
}

// Covers rollouts that have no stage for the action to work on: none in its bake time, and then
// none left to start.
TEST_F(RolloutActions, StageActionsWithoutTheirStageAreConflicts) {
  const auto id = rollout({{"only"}});
  auto advance = act("RO-1", "advance");
  EXPECT_EQ(advance.status, 409);
  EXPECT_EQ(detail(advance), "RO-1 has no stage in its bake time");

  // With its only stage passed, the rollout has nothing pending, though its own state is
  // unchanged.
  sql("UPDATE rollout_stage SET state = 'passed' WHERE rollout_id = $1", id);
  // start-stage is sent without a reason here and still gives 409, not 422: the missing stage is
  // reported first.
  for (const char* action : {"approve", "start-stage"}) {
    auto reply = act("RO-1", action);  // before the missing reason is looked at
    EXPECT_EQ(reply.status, 409) << action;
    EXPECT_EQ(detail(reply), "RO-1 has no stage to start") << action;
  }
}

// The stage would bake for an hour but has run for ten seconds when advance ends the bake, so
// bake_time reads "10s". The step that follows in the same request then finds the bake over and
// passes the stage.
TEST_F(RolloutActions, AdvanceEndsTheBakeAndTheStepPassesTheStageAtOnce) {
  // The second stage asks for an approval, so the step cannot go on to start it.
  const auto id = rollout({{"long", "{}", 3600}, {"next", R"({"approval": true})"}});
  sql("UPDATE rollout_stage SET state = 'running', started_at = now() - interval '10 seconds' "
      "WHERE rollout_id = $1 AND idx = 0",
      id);
  auto reply = act("RO-1", "advance");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto stage = body_of(reply).at("stages").as_array()[0].as_object();
  EXPECT_EQ(stage.at("state"), "passed");
  EXPECT_EQ(stage.at("bake_time"), "10s");
  EXPECT_EQ(audit("rollout.advance"),
            std::vector<json::value>{json::parse(
                R"({"number": 1, "from_state": "running", "reason": null, "stage": "long"})")});
}

// The step after an action works on the whole tenant, not only on the rollout that was named.
TEST_F(RolloutActions, ApprovingOneRolloutMovesTheTenantsOtherRunningRollouts) {
  rollout({{"gated", R"({"approval": true})"}});
  // Of another agent kind and without a gate, so nothing keeps its stage from starting when the
  // step reaches it.
  const auto other = rollout({{"open"}}, core::AgentKind::telegraf);
  auto reply = act("RO-1", "approve");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto done = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    return tx.query_value<std::string>(
        "SELECT state::text FROM rollout_stage WHERE rollout_id = $1", other);
  });
  ASSERT_TRUE(done.has_value());
  // Skipped rather than passed, because there is no agent for the stage to take.
  EXPECT_EQ(*done, "skipped");
}

// Separates the refusals by where they arise: the role check, the lookup of the rollout, and the
// rollout module's own rule about service accounts.
TEST_F(RolloutActions, RefusalsOfTheCaller) {
  rollout({{"gated", R"({"approval": true})"}});
  const auto viewer = make_user("watcher");
  add_member(tenant_, viewer);
  bind_role(tenant_, viewer, "viewer");
  const auto viewer_token = "Authorization: Bearer " + issue_token(tenant_, viewer);
  // RO-99 does not exist, yet the viewer gets the same 403 as for RO-1, as the role is checked
  // before the lookup. The operator below gets the 404.
  for (const char* reference : {"RO-1", "RO-99"}) {
    auto reply = act(reference, "pause", "{}", viewer_token);
    EXPECT_EQ(reply.status, 403) << reference;
    EXPECT_EQ(detail(reply), "needs role operator") << reference;
  }
  EXPECT_EQ(act("RO-99", "pause").status, 404);

  // The service account has the operator role and so passes the role check; its refusal comes from
  // the rule on approving stages.
  const auto robot = make_user("robot", false, "service");
  add_member(tenant_, robot);
  bind_role(tenant_, robot, "operator");
  const auto robot_token = "Authorization: Bearer " + issue_token(tenant_, robot);
  auto reply = act("RO-1", "approve", "{}", robot_token);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(body_of(reply).at("code"), "authz.denied");
  EXPECT_EQ(detail(reply), "service accounts do not approve stages");
  EXPECT_TRUE(audit("rollout.stage_approve").empty());
}

// The action is committed before the step runs, so the step's failure must change neither the
// status nor what was written.
TEST_F(RolloutActions, AFailingStepAfterTheCommitLeavesTheActionStandingWithA200) {
  // The running stage cannot be judged: its guardrails do not read.
  const auto id = rollout({{"first", "{}", 0}, {"second", R"({"approval": true})"}});
  sql("UPDATE rollout SET guardrails = '{\"minInSync\": 0.9}' WHERE id = $1", id);
  sql("UPDATE rollout_stage SET state = 'running', started_at = now() "
      "WHERE rollout_id = $1 AND idx = 0",
      id);
  // Approving runs the step afterwards, which pausing or resuming would not do.
  auto reply = act("RO-1", "approve");  // the next pending stage, while the first runs
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto stages = body_of(reply).at("stages").as_array();
  // Still running, as the step could not judge it, while the approval of the second stage is kept
  // and was audited once.
  EXPECT_EQ(stages[0].as_object().at("state"), "running");
  EXPECT_FALSE(stages[1].as_object().at("approved_at").is_null());
  EXPECT_EQ(audit("rollout.stage_approve").size(), 1u);
}

// An operator whose binding covers only some of the hosts must be refused as a whole, and a
// tenant-wide operator let through.
TEST_F(RolloutActions, EveryHostTheRolloutReachesMustAllowOperating) {
  const auto id = rollout({{"all"}});
  // Three hosts, each with one vector agent assigned to the rollout. dmz-1 is in zone dmz, the two
  // others in zone prod.
  for (const char* name : {"dmz-1", "web-1", "web-2"}) {
    const auto host = Uuid::v7();
    const auto agent = Uuid::v7();
    const std::string zone = std::string(name).starts_with("dmz") ? "dmz" : "prod";
    sql("INSERT INTO host (id, tenant_id, name, labels) VALUES ($1, $2, $3, "
        "jsonb_build_object('zone', $4::text))",
        host, tenant_, std::string(name), zone);
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
        "VALUES ($1, $2, $3, 'vector', $4)",
        agent, tenant_, host, agent.to_string());
    sql("INSERT INTO rollout_assignment (tenant_id, rollout_id, agent_instance_id, stage_idx) "
        "VALUES ($1, $2, $3, 0)",
        tenant_, id, agent);
  }
  const auto dmz_operator = make_user("dmz-ops");
  add_member(tenant_, dmz_operator);
  // The selector limits the operator role to hosts labelled zone=dmz, which matches dmz-1 alone.
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_selector) "
      "VALUES ($1, $2, $3, 'operator', 'selector', '{\"matchLabels\": {\"zone\": \"dmz\"}}')",
      Uuid::v7(), tenant_, dmz_operator);
  const auto token = "Authorization: Bearer " + issue_token(tenant_, dmz_operator);
  // The caller passes the role check on the tenant but not the check on hosts: two of the three
  // lie outside the selector, and the message names one of them as an example.
  auto reply = act("RO-1", "pause", "{}", token);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(detail(reply), "rollout.operate denied on 2 of 3 hosts (e.g. web-1)");
  EXPECT_EQ(act("RO-1", "pause").status, 200);  // a tenant-wide operator may
}

// Checks the registered routes and their descriptions without a server. No application state is
// needed to build them, so a null pointer is passed.
TEST(RolloutActionRoutes, SixPostOperationsOfOneFamily) {
  const auto router = rollout_action_routes(nullptr);
  std::vector<std::string> routes;
  for (const auto& route : router.routes()) {
    const auto& op = route.operation;
    routes.push_back(route.method + " " + route.path + " " + op.id.value_or(""));
    EXPECT_EQ(op.tags, std::vector<std::string>{"rollouts"}) << route.path;
    EXPECT_TRUE(op.request_body && op.request_body->required) << route.path;
    EXPECT_EQ(op.parameters.size(), 1u);
    EXPECT_EQ(op.parameters[0].description, "Rollout uuid or number.");
    EXPECT_EQ(op.responses.at("200"),
              openapi::ResponseOrRef(openapi::response_ref("RolloutUpdated")));
    EXPECT_EQ(op.responses.at("409"), openapi::ResponseOrRef(openapi::response_ref("Conflict")));
    // The validation answer must be described for start-stage and for none of the other five.
    EXPECT_EQ(op.responses.contains("422"), route.path.ends_with("/start-stage")) << route.path;
    // The body, then the Rollout that the answer component refers to.
    ASSERT_GT(route.schemas.size(), 2u);
    // The position matters here: the request body's schema comes first, then the rollout's.
    EXPECT_EQ(route.schemas[0].first, "Reason");
    EXPECT_EQ(route.schemas[1].first, "Rollout");
    ASSERT_NE(op.response_components.find("RolloutUpdated"), nullptr);
  }
  // Compares the order too, which is that of the route table.
  EXPECT_EQ(routes, (std::vector<std::string>{
                        "POST /api/v1/rollouts/{id}/pause pauseRollout",
                        "POST /api/v1/rollouts/{id}/resume resumeRollout",
                        "POST /api/v1/rollouts/{id}/advance advanceRollout",
                        "POST /api/v1/rollouts/{id}/abort abortRollout",
                        "POST /api/v1/rollouts/{id}/approve approveRolloutStage",
                        "POST /api/v1/rollouts/{id}/start-stage startRolloutStage",
                    }));
  EXPECT_EQ(describe_rollout_updated_response().first, "RolloutUpdated");
}

}  // namespace
}  // namespace td::api::mgmt::rollouts
