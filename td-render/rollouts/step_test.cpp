/*
 * Runs the rollout step against a real test database and then checks the parts that need none with
 * tables of cases. The fixture stores three revisions of layers, so a rollout from 1 to 3 changes
 * some agents and leaves others alone. Tests create agents and a rollout, call step() once per
 * expected move and read the rows back; between steps they alter rows directly to stand in for
 * passing time, agent reports or operators. Each helper opens its own transaction, so steps see
 * only committed data.
 */
#include "td-render/rollouts/step.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "td-core/json_write.hpp"
#include "td-render/rollouts/stage_plan.hpp"
#include "td-store/artifacts.hpp"
#include "testing/result_matchers.hpp"
#include "testing/spec_rows.hpp"
#include "testing/spec_text.hpp"
#include "testing/store_spec.hpp"
#include "testing/test_renderers.hpp"

namespace td::render {
namespace {

using core::Uuid;
using td::testing::json;
using td::testing::ok;
using td::testing::spec_file_text;
using td::testing::SpecRow;

// Lists the composed instance keys; an agent that no layer reaches does
// not render.
class ListingRenderer : public td::testing::ComposingRenderer {
 public:
  // The output is just the list of instance keys, so two revisions render differently for an agent
  // exactly when its set of instances differs. The error for an empty set makes an agent
  // unrenderable at a revision where no layer selects it.
  spec::RenderOutcome render(const spec::EffectiveConfig& config, const spec::AgentRenderContext&,
                             const spec::SecretVersions&) const override {
    if (config.instances.empty()) {
      core::Diagnostic d;
      d.code = "test.empty";
      d.message = "nothing to render";
      return std::unexpected(Diagnostics{d});
    }
    return td::testing::instance_key_lines(config);
  }
};

// Builds one spec row holding a layer with a single instance. The selector is pasted into the file
// as TOML text, unlike the JSON selectors of the stages. Leaving out the last argument gives a row
// with no end revision.
SpecRow layer(std::string name, std::string selector, std::string instance, std::int64_t from,
              std::optional<std::int64_t> to = {}) {
  return SpecRow{
      "Layer",
      name,
      "layers/" + name + ".toml",
      spec_file_text("Layer", name,
                     "agentKind = \"vector\"\nprecedence = 1\nselector = " + selector +
                         "\n[spec.instances.\"" + instance + "\".options]\nuri = \"http://x\"\n"),
      from,
      to,
      "vector"};
}

// The defaults describe the plainest stage: it takes every impacted agent still free, starts
// without waiting and passes on the first evaluation.
struct StageSpec {
  std::string name;
  std::string selector = "{}";  // JSON
  int bake_secs = 0;
  std::string gate = "{}";  // JSON
};

// Holds the renderer setup, the recorded outcomes and helpers that write or read rows. A new
// fixture object is made for each test, so outcomes and rollout numbers start afresh.
class RolloutStepTest : public td::testing::StoreTenantTest {
 protected:
  void SetUp() override {
    StoreTenantTest::SetUp();
    table_.set(core::AgentKind::vector, std::make_shared<ListingRenderer>());
    options_.render.trees = &cache_;
    options_.render.renderers = &table_;
    // Records outcomes as "kind:outcome", such as "vector:stage_started", in the order the step
    // reports them.
    options_.count = [this](core::AgentKind kind, std::string_view outcome) {
      outcomes_.push_back(std::string(core::enum_text(kind)) + ":" + std::string(outcome));
    };
    creator_ = create_user("ann");
    auto t = tx();
    // Three revisions, so that 2 is left over as one that is neither the start nor the target of a
    // rollout. The observations test needs such a revision.
    td::testing::add_spec_revisions(t, tenant_, 3);
    // Revision 3 changes what every agent runs; "edge" hosts get a
    // configuration only from revision 3 on.
    const std::string base =
        R"({ matchExpressions = [{ key = "ring", operator = "NotIn", values = ["stable", "edge"] }] })";
    // The base layer swaps its instance at revision 3: sinks.http.a ends where sinks.http.b
    // begins. Agents in any ring other than stable and edge are therefore impacted.
    td::testing::put_spec_row(t, tenant_, layer("base", base, "sinks.http.a", 1, 3));
    td::testing::put_spec_row(t, tenant_, layer("base", base, "sinks.http.b", 3));
    // Unchanged from revision 1 on, so agents in the stable ring render the same at both ends and
    // are not part of the plan.
    td::testing::put_spec_row(
        t, tenant_, layer("stable", R"({ matchLabels = { ring = "stable" } })", "sinks.http.s", 1));
    td::testing::put_spec_row(
        t, tenant_, layer("edge", R"({ matchLabels = { ring = "edge" } })", "sinks.http.e", 3));
    ok(t.commit());
  }

  // Gives every agent a host of its own, so labels and availability can be chosen per agent. The
  // labels are JSON text.
  Uuid agent(std::string_view labels, std::string_view health = "healthy",
             std::string_view availability = "always_on") {
    auto t = tx();
    const auto host = Uuid::v7();
    const auto id = Uuid::v7();
    ok(
        t.execute("INSERT INTO host (id, tenant_id, name, labels, availability) "
                  "VALUES ($1, $2, $3, $4::jsonb, $5::host_availability)",
                  host, tenant_, "host-" + host.to_string(), std::string(labels), availability));
    ok(t.execute(
        "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version, health) "
        "VALUES ($1, $2, $3, 'vector', $4, '1.2.3', $5::agent_health)",
        id, tenant_, host, id.to_string(), health));
    ok(t.commit());
    return id;
  }

  // Every rollout here goes from revision 1 to 3. Numbers count up from 1 within a test, which is
  // why an error message can be expected to name RO-1. Stages get their index from their position
  // in the list.
  Uuid rollout(std::vector<StageSpec> stages, std::string guardrails = "{}") {
    auto t = tx();
    store::RolloutCreate create{.id = Uuid::v7(),
                                .number = ++numbers_,
                                .agent_kind = core::AgentKind::vector,
                                .from_revision_id = 1,
                                .to_revision_id = 3,
                                .policy_name = std::nullopt,
                                .guardrails = json(guardrails),
                                .created_by = creator_,
                                .stages = {}};
    for (const auto& s : stages)
      create.stages.push_back({s.name, json(s.selector), s.bake_secs, json(s.gate)});
    auto row = ok(store::insert_rollout(t, tenant_, create));
    ok(t.commit());
    return row.id;
  }

  // A failed run is reported as a test failure and then read as "nothing moved". Tests that expect
  // an error call run_rollout_step themselves.
  bool step() {
    auto moved = run_rollout_step(pool(), tenant_, options_);
    EXPECT_TRUE(moved.has_value()) << (moved ? "" : rollout_step_error_text(moved.error()));
    return moved.value_or(false);
  }

  // Passes the id as the only parameter, so the statement must use $1 and nothing beyond it.
  void sql(std::string_view statement, const Uuid& id) {
    auto t = tx();
    ok(t.execute(statement, id));
    ok(t.commit());
  }

  // Dereferences the row without a check, so the id must belong to an existing rollout.
  store::RolloutRecord record(const Uuid& id) {
    auto t = tx();
    return *ok(store::select_rollout_by_id(t, tenant_, id));
  }
  std::vector<store::RolloutStage> stages(const Uuid& id) {
    auto t = tx();
    return ok(store::list_rollout_stages(t, tenant_, id));
  }
  // "agent:stage:baseline" of every assignment, by stage then agent.
  std::vector<std::pair<Uuid, std::int32_t>> assigned(const Uuid& id) {
    // Each pair holds an agent id and the index of the stage that took it. Tests that expect
    // several agents in one stage compare without regard to order.
    auto t = tx();
    std::vector<std::pair<Uuid, std::int32_t>> out;
    for (const auto& a : ok(store::select_rollout_assignments_with_times(t, tenant_, id)))
      out.emplace_back(a.agent_instance_id, a.stage_idx);
    return out;
  }
  // "action details" of the system's audit events, oldest first.
  std::vector<std::string> audit() {
    // Expected texts must follow the key order of jsonb, which sorts shorter keys first: "for"
    // comes before "stage", and "stage" before "reason", whatever order the code wrote them in.
    auto t = tx();
    std::vector<std::string> out;
    for (const auto& row : ok(t.query("SELECT action || ' ' || details::jsonb::text FROM audit_event "
                                      "WHERE tenant_id = $1 AND actor_kind = 'system' ORDER BY seq",
                                      tenant_)))
      out.push_back(ok(row.get<std::string>(0)));
    return out;
  }

  // The stage's last observations as read back (jsonb keeps neither the
  // member order nor whole floats).
  StageObservations observed(const Uuid& id, std::size_t stage) {
    const auto s = stages(id);
    // EXPECT does not leave the function, so the check below is what prevents reading an empty
    // optional.
    EXPECT_TRUE(s[stage].guardrails.has_value());
    if (!s[stage].guardrails) return {};
    const auto& o = s[stage].guardrails->as_object();
    // to_number takes integers as well as floating-point values, which is needed because a ratio
    // stored as 1.0 may come back as 1.
    return {o.at("agents").to_number<double>(), o.at("inSyncRatio").to_number<double>(),
            o.at("healthRegression").to_number<double>(), o.at("notReporting").to_number<double>(),
            o.at("intermittentOffline").to_number<std::int64_t>()};
  }

  // Moves the start back instead of waiting. The elapsed time is measured by a later transaction,
  // so backdating by exactly the bake time is enough to have it served.
  void backdate_running_stage(const Uuid& id, int seconds) {
    auto t = tx();
    ok(
        t.execute("UPDATE rollout_stage SET started_at = now() - make_interval(secs => $2) "
                  "WHERE rollout_id = $1 AND state = 'running'",
                  id, static_cast<double>(seconds)));
    ok(t.commit());
  }

  // The options hold plain pointers to the cache and the table, so these must live as long as the
  // options are used.
  SpecTreeCache cache_;
  RendererTable table_;
  RolloutStepOptions options_;
  std::vector<std::string> outcomes_;
  Uuid creator_;
  std::int64_t numbers_ = 0;
};

using Pair = std::pair<Uuid, std::int32_t>;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Follows one rollout with two stages from start to release. It takes five moves: start and pass
// for each stage, then completion.
TEST_F(RolloutStepTest, StagesAdvanceOneMovePerRunUntilTheReleaseMoves) {
  const auto canary = agent(R"({"ring": "canary"})");
  const auto main_a = agent(R"({"ring": "main"})");
  const auto main_b = agent(R"({"ring": "main"})", "degraded");
  const auto id =
      rollout({{"canary", R"({"matchLabels": {"ring": "canary"}})", 300}, {"rest", "{}", 0}});

  EXPECT_TRUE(step());  // canary starts
  EXPECT_THAT(assigned(id), ElementsAre(Pair{canary, 0}));
  auto s = stages(id);
  EXPECT_EQ(s[0].state, core::StageState::running);
  EXPECT_EQ(s[0].agents_total, 1);
  EXPECT_TRUE(s[0].started_at.has_value());

  EXPECT_FALSE(step());  // baking: observations only
  s = stages(id);
  EXPECT_EQ(s[0].state, core::StageState::running);
  // One agent and nothing in sync: this test never sets the desired or applied artifact, and no
  // guardrail objects to a ratio of 0.
  EXPECT_EQ(observed(id, 0), (StageObservations{1, 0, 0, 0, 0}));

  backdate_running_stage(id, 299);
  EXPECT_FALSE(step());
  // The comparison includes equality, so 300 seconds of a 300-second bake time are enough.
  backdate_running_stage(id, 300);
  EXPECT_TRUE(step());  // passes; the next stage waits for a run of its own
  s = stages(id);
  EXPECT_EQ(s[0].state, core::StageState::passed);
  EXPECT_EQ(s[1].state, core::StageState::pending);

  EXPECT_TRUE(step());  // rest takes the others, never the canary again
  // The empty selector of the second stage matches the canary as well; it stays with stage 0
  // because its assignment already exists.
  EXPECT_THAT(assigned(id),
              UnorderedElementsAre(Pair{canary, 0}, Pair{main_a, 1}, Pair{main_b, 1}));
  EXPECT_EQ(stages(id)[1].agents_total, 2);
  EXPECT_TRUE(step());  // no bake time
  EXPECT_EQ(stages(id)[1].state, core::StageState::passed);
  // Passing the last stage does not finish the rollout. That takes one more run, which finds no
  // stage left.
  EXPECT_EQ(record(id).state, core::RolloutState::running);

  EXPECT_TRUE(step());  // completes
  const auto done = record(id);
  EXPECT_EQ(done.state, core::RolloutState::completed);
  EXPECT_TRUE(done.finished_at.has_value());
  {
    // The release row must carry the target revision, the rollout that moved it and the user who
    // created that rollout.
    auto t = tx();
    auto release =
        ok(t.query_one("SELECT revision_id, rollout_id, set_by FROM release "
                       "WHERE tenant_id = $1 AND agent_kind = 'vector'",
                       tenant_));
    EXPECT_EQ(ok(release.get<std::int64_t>(0)), 3);
    EXPECT_EQ(ok(release.get<Uuid>(1)), id);
    EXPECT_EQ(ok(release.get<Uuid>(2)), creator_);
  }
  EXPECT_FALSE(step());  // nothing running any more

  EXPECT_THAT(outcomes_,
              ElementsAre("vector:stage_started", "vector:stage_passed", "vector:stage_started",
                          "vector:stage_passed", "vector:completed"));
  // Three events against five outcomes: starting a stage is counted but not audited.
  EXPECT_THAT(audit(), ElementsAre(R"(rollout.stage_passed {"stage": "canary"})",
                                   R"(rollout.stage_passed {"stage": "rest"})",
                                   R"(rollout.complete {"release": 3})"));
}

// Each agent left out fails for a different reason, so a filter that stops working shows up as one
// particular extra agent.
TEST_F(RolloutStepTest, OnlyImpactedUnpinnedMatchingAgentsAreTaken) {
  const auto plain = agent(R"({"ring": "main"})");
  const auto edge = agent(R"({"ring": "edge"})");  // renders only at the new revision
  agent(R"({"ring": "stable"})");                  // renders the same at both
  const auto pinned = agent(R"({"ring": "main"})");
  agent(R"({"ring": "other"})");  // impacted, but no stage selects it
  {
    auto t = tx();
    // Pinned to the old revision before the rollout starts, so start_stage must pass over it
    // although layer and selector both fit.
    ok(
        t.execute("INSERT INTO pin (id, tenant_id, agent_instance_id, revision_id, reason) "
                  "VALUES ($1, $2, $3, 1, 'hold')",
                  Uuid::v7(), tenant_, pinned));
    ok(t.commit());
  }
  // The selector names the stable ring on purpose. That agent is then left out because its
  // rendering does not change, not because the stage fails to select it.
  const auto id = rollout({{"main-and-edge", R"({"matchLabels": {}, "matchExpressions": [
      {"key": "ring", "operator": "In", "values": ["main", "edge", "stable"]}]})"}});
  EXPECT_TRUE(step());
  EXPECT_THAT(assigned(id), UnorderedElementsAre(Pair{plain, 0}, Pair{edge, 0}));
  EXPECT_EQ(stages(id)[0].agents_total, 2);
}

// Covers both ways of having nothing to do: a stage that selects nobody, and a rollout with no
// stages at all.
TEST_F(RolloutStepTest, AStageWithoutAgentsIsSkippedAndARolloutWithoutStagesCompletes) {
  agent(R"({"ring": "main"})");
  const auto id = rollout({{"nobody", R"({"matchLabels": {"ring": "none"}})", 600}});
  // The bake time of 600 seconds plays no part, because a stage without agents goes straight from
  // pending to skipped.
  EXPECT_TRUE(step());
  auto s = stages(id);
  EXPECT_EQ(s[0].state, core::StageState::skipped);
  EXPECT_EQ(s[0].agents_total, 0);
  EXPECT_TRUE(s[0].finished_at.has_value());
  EXPECT_TRUE(step());
  EXPECT_EQ(record(id).state, core::RolloutState::completed);

  // A kind without a release row completes all the same; no row appears.
  {
    auto t = tx();
    // Taking the row away makes set_release find nothing to change, the case in which
    // complete_rollout only logs a warning.
    ok(t.execute("DELETE FROM release WHERE tenant_id = $1 AND agent_kind = 'vector'", tenant_));
    ok(t.commit());
  }
  const auto empty = rollout({});
  // With an empty stage list the first run already completes the rollout.
  EXPECT_TRUE(step());
  EXPECT_EQ(record(empty).state, core::RolloutState::completed);
  auto t = tx();
  EXPECT_EQ(
      ok(t.query_value<std::int64_t>(
          "SELECT count(*) FROM release WHERE tenant_id = $1 AND agent_kind = 'vector'", tenant_)),
      0);
  EXPECT_THAT(outcomes_,
              ElementsAre("vector:stage_skipped", "vector:completed", "vector:completed"));
}

TEST_F(RolloutStepTest, ABreachedGuardrailHaltsTheRolloutAndItStaysHalted) {
  agent(R"({"ring": "main"})");
  agent(R"({"ring": "main"})");
  // The agents never report an artifact, so the in-sync ratio stays at 0 and misses the minimum of
  // 0.9 from the first evaluation on.
  const auto id = rollout({{"all", "{}", 60}, {"later", "{}", 0}}, R"({"minInSyncRatio": 0.9})");
  EXPECT_TRUE(step());
  EXPECT_FALSE(step());  // baking; the guardrail already fails but decides nothing yet
  EXPECT_EQ(record(id).state, core::RolloutState::running);
  backdate_running_stage(id, 60);
  // At 60 seconds the bake time is served and the same ratio now halts the rollout.
  EXPECT_TRUE(step());
  const auto halted = record(id);
  EXPECT_EQ(halted.state, core::RolloutState::halted);
  EXPECT_EQ(halted.halt_reason, "in-sync ratio 0.000 below 0.9");
  // Halted is not an end state: no finish time is set, since the rollout can be resumed.
  EXPECT_FALSE(halted.finished_at.has_value());
  EXPECT_EQ(stages(id)[0].state, core::StageState::breached);
  EXPECT_EQ(stages(id)[1].state, core::StageState::pending);
  EXPECT_FALSE(step());
  EXPECT_THAT(audit(), ElementsAre(R"(rollout.halt {"stage": "all", "reason": "in-sync ratio )"
                                   R"(0.000 below 0.9"})"));
  EXPECT_THAT(outcomes_, ElementsAre("vector:stage_started", "vector:halted"));

  // Resumed by hand, the next run goes on where it stopped.
  sql("UPDATE rollout SET state = 'running', halt_reason = NULL WHERE id = $1", id);
  // Resuming does not judge the breached stage again. The run moves on to the second stage, which
  // finds both agents already assigned and is skipped.
  EXPECT_TRUE(step());
  EXPECT_EQ(stages(id)[1].state, core::StageState::skipped);  // everyone was taken already
}

// Seven agents, each standing for one rule of the count. They are put into their final condition
// only after the stage has started, so the baselines hold their earlier health.
TEST_F(RolloutStepTest, ObservationsCountOnlyTheStagesUnpinnedReportingAgents) {
  const auto synced = agent(R"({"ring": "a"})");
  const auto was_degraded = agent(R"({"ring": "a"})", "degraded");
  const auto regressed = agent(R"({"ring": "a"})");
  const auto no_baseline = agent(R"({"ring": "a"})");
  const auto silent = agent(R"({"ring": "a"})");
  const auto offline_laptop = agent(R"({"ring": "a"})", "healthy", "intermittent");
  const auto wrong_revision = agent(R"({"ring": "a"})");
  // Here the guardrails come as an array rather than an object, and the step has to read that form
  // too. The long bake time keeps them from deciding anything in the first evaluation.
  const auto id = rollout({{"a", "{}", 3600}}, R"([0.5, null, 0.1])");
  EXPECT_TRUE(step());
  ASSERT_EQ(stages(id)[0].agents_total, 7);
  {
    auto t = tx();
    const auto artifact =
        ok(store::insert_artifact(t, tenant_, core::AgentKind::vector, "sinks.http.b\n", {}));
    const store::Bytes hash(artifact.begin(), artifact.end());
    // Both agents have applied what they were asked to, but only one was asked for revision 3. One
    // of six is therefore in sync.
    for (const auto& [agent_id, revision] : {std::pair{synced, 3}, std::pair{wrong_revision, 2}})
      ok(
          t.execute("UPDATE agent_instance SET desired_revision_id = $2, desired_artifact = $3, "
                    "applied_artifact = $3 WHERE id = $1",
                    agent_id, static_cast<std::int64_t>(revision), hash));
    // All three are failed now. One was degraded before and does not count; the one that was
    // healthy does, and so does the one whose baseline is cleared below, giving 2 of 6.
    ok(t.execute("UPDATE agent_instance SET health = 'failed' WHERE id = ANY($1)",
                 std::vector<Uuid>{was_degraded, regressed, no_baseline}));
    ok(t.execute(
        "UPDATE rollout_assignment SET baseline_health = NULL WHERE agent_instance_id = $1",
        no_baseline));
    // The agent on an always-on host counts as not reporting, 1 of 6. The one on the intermittent
    // host leaves the count, which is why the divisor is 6 and not 7.
    ok(t.execute("UPDATE agent_instance SET health = 'not_reporting' WHERE id = ANY($1)",
                 std::vector<Uuid>{silent, offline_laptop}));
    ok(t.commit());
  }
  EXPECT_FALSE(step());
  EXPECT_EQ(observed(id, 0), (StageObservations{6, 1.0 / 6, 2.0 / 6, 1.0 / 6, 1}));

  // Pinned agents leave the count.
  {
    auto t = tx();
    // Leaves the synced agent and the offline laptop. The result is one agent, fully in sync, with
    // the laptop still tallied apart.
    for (const auto& pinned : {regressed, no_baseline, silent, wrong_revision, was_degraded})
      ok(
          t.execute("INSERT INTO pin (id, tenant_id, agent_instance_id, revision_id, reason) "
                    "VALUES ($1, $2, $3, 1, 'hold')",
                    Uuid::v7(), tenant_, pinned));
    ok(t.commit());
  }
  backdate_running_stage(id, 3600);
  EXPECT_TRUE(step());
  EXPECT_EQ(observed(id, 0), (StageObservations{1, 1, 0, 0, 1}));
  // Passing also shows that the stage is judged on the latest observations; the earlier ratio of
  // one in six has no effect.
  EXPECT_EQ(stages(id)[0].state, core::StageState::passed);
}

// The guardrails use a key that is not known. The first step still succeeds, because guardrails
// are not read when a stage starts, only when it is evaluated.
TEST_F(RolloutStepTest, UnreadableGuardrailsFailTheStepAndWriteNothing) {
  agent(R"({"ring": "a"})");
  const auto id = rollout({{"a", "{}", 0}}, R"({"minInSync": 0.9})");
  EXPECT_TRUE(step());
  auto failed = run_rollout_step(pool(), tenant_, options_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(rollout_step_error_text(failed.error()),
              ::testing::StartsWith("guardrails of RO-1: "));
  // The stage has no bake time, so an evaluation that got past the guardrails would have ended it.
  // It must still be running and without observations.
  EXPECT_FALSE(stages(id)[0].guardrails.has_value());
  EXPECT_EQ(stages(id)[0].state, core::StageState::running);
}

// The first gate asks for approval and has an empty window list, which counts as no windows. The
// second has one window with no days and no length, so the result does not depend on when the test
// runs.
TEST_F(RolloutStepTest, GatesWaitForApprovalAndWindowsAndRecordTheReasonOnce) {
  agent(R"({"ring": "a"})");
  const auto id = rollout({{"approved", "{}", 0, R"({"approval": true, "windows": []})"},
                           {"windowed", "{}", 0,
                            R"({"windows": [{"days": [], "from": "00:00", "to": "00:00",
                                             "timeZone": "UTC"}]})"}});
  EXPECT_TRUE(step());
  EXPECT_EQ(stages(id)[0].waiting, "approval");
  // The reason is already on the row, so further runs report no move.
  EXPECT_FALSE(step());
  EXPECT_FALSE(step());
  sql("UPDATE rollout_stage SET approved_at = now() WHERE rollout_id = $1 AND idx = 0", id);
  EXPECT_TRUE(step());  // the waiting reason is cleared and the stage starts at once
  auto s = stages(id);
  EXPECT_EQ(s[0].state, core::StageState::running);
  EXPECT_FALSE(s[0].waiting.has_value());
  EXPECT_TRUE(step());  // passes

  EXPECT_TRUE(step());  // no window can open: the next stage waits
  EXPECT_EQ(stages(id)[1].waiting, "window");
  EXPECT_FALSE(step());
  // Stands in for an operator starting the stage by hand. Any user id would do, since only its
  // presence is checked; the rollout's creator is at hand.
  sql("UPDATE rollout_stage SET started_by = created_by FROM rollout r "
      "WHERE r.id = rollout_stage.rollout_id AND rollout_id = $1 AND idx = 1",
      id);
  EXPECT_TRUE(step());
  EXPECT_EQ(stages(id)[1].state, core::StageState::skipped);  // its agent went with stage 0
  // One waiting event per stage, although the first was looked at three times before its approval
  // and the second twice before it was started.
  EXPECT_THAT(audit(),
              ElementsAre(R"(rollout.stage_waiting {"for": "approval", "stage": "approved"})",
                          R"(rollout.stage_passed {"stage": "approved"})",
                          R"(rollout.stage_waiting {"for": "window", "stage": "windowed"})"));
}

// The stage has no gate and an agent to take, so it would start at once if the rollout were
// running. That makes the state the only thing that can hold it back.
TEST_F(RolloutStepTest, PausedAndHaltedRolloutsAreNotMoved) {
  agent(R"({"ring": "a"})");
  const auto id = rollout({{"a", "{}", 0}});
  for (const char* state : {"paused", "halted"}) {
    auto t = tx();
    ok(t.execute("UPDATE rollout SET state = $2::rollout_state WHERE id = $1", id,
                 std::string(state)));
    ok(t.commit());
    EXPECT_FALSE(step()) << state;
    EXPECT_EQ(stages(id)[0].state, core::StageState::pending) << state;
  }
}

// --- pure parts -----------------------------------------------------------------------

TEST(GuardrailBreach, LastBreachedCheckNamesTheHaltAndEqualRatiosHold) {
  // Pairs guardrails and measured values with the expected halt reason; an empty reason means that
  // all checks hold.
  struct Case {
    std::string guardrails;
    StageObservations seen;
    std::optional<std::string> reason;
  };
  // Thresholds are crossed only by going past them: 0.9 meets a minimum of 0.9, and 0.25 meets a
  // maximum of 0.25. In the case with two breaches the later check gives the text. The last case
  // has no countable agents, only three offline ones, and its default ratio of 1 satisfies even a
  // minimum of 1.
  const Case cases[] = {
      {R"({"minInSyncRatio": 0.9})", {10, 0.9, 0, 0, 0}, std::nullopt},
      {R"({"minInSyncRatio": 0.9})", {10, 0.8, 0, 0, 0}, "in-sync ratio 0.800 below 0.9"},
      {R"({"maxNotReporting": 0})", {4, 1, 0, 0.25, 0}, "not reporting 0.250 above 0"},
      {R"({"maxHealthRegression": 0.25})", {4, 1, 0.25, 0, 0}, std::nullopt},
      {R"({"maxHealthRegression": 0.1})", {4, 1, 0.5, 0, 0}, "health regression 0.500 above 0.1"},
      {R"({"minInSyncRatio": 1, "maxNotReporting": 0.1})",
       {4, 0.5, 0, 0.5, 0},
       "not reporting 0.500 above 0.1"},
      {"{}", {4, 0, 1, 1, 0}, std::nullopt},
      {R"({"minInSyncRatio": 1.0})", {0, 1.0, 0, 0, 3}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The thresholds go through the same reader as the step uses, so the cases also depend on its
    // key names.
    auto guardrails = read_guardrails(json(c.guardrails));
    ASSERT_TRUE(guardrails.has_value()) << c.guardrails;
    EXPECT_EQ(guardrail_breach(*guardrails, c.seen), c.reason) << c.guardrails;
  }
}

// One millisecond short is not enough, the exact time is, and a stage without bake time is ready
// at once.
TEST(StageBake, ElapsedMillisecondsAgainstBakeSeconds) {
  using std::chrono::milliseconds;
  EXPECT_FALSE(stage_has_baked(milliseconds(299'999), 300));
  EXPECT_TRUE(stage_has_baked(milliseconds(300'000), 300));
  EXPECT_TRUE(stage_has_baked(milliseconds(0), 0));
}

TEST(StageWaitReason, ApprovalComesFirstAndOperatorsSkipOnlyWindows) {
  using namespace std::chrono;
  // Friday 2026-12-18 23:00 UTC.
  const sys_time<nanoseconds> friday_23h = sys_days{year{2026} / 12 / 18} + hours{23};
  // The moment at which the night window below ends, used to check that the end no longer belongs
  // to it.
  const auto saturday_6h = friday_23h + hours{7};
  // Crosses midnight, so Saturday 05:59 still lies in Friday's window although only Friday is
  // listed.
  const std::string night = R"({"days": ["fri"], "from": "22:00", "to": "06:00",
                                "timeZone": "UTC"})";
  struct Case {
    std::string gate;
    bool approved = false;
    bool started_by_operator = false;
    sys_time<nanoseconds> at;
    std::optional<std::string> reason;
  };
  // Approval is wanted only for a real true, not for the string "true". An operator's start does
  // not replace a missing approval, but does lift a closed window. A window without a time zone
  // cannot be read and so does not hold the stage back, while one starting at "9:00" reads but is
  // not open at 23:00.
  const Case cases[] = {
      {"{}", false, false, friday_23h, std::nullopt},
      {R"({"approval": true})", false, false, friday_23h, "approval"},
      {R"({"approval": true})", true, false, friday_23h, std::nullopt},
      {R"({"approval": "true"})", false, false, friday_23h, std::nullopt},
      {R"({"approval": true, "windows": [)" + night + "]}", false, true, saturday_6h, "approval"},
      {R"({"windows": [)" + night + "]}", false, false, friday_23h, std::nullopt},
      {R"({"windows": [)" + night + "]}", false, false, friday_23h + hours{6} + minutes{59},
       std::nullopt},
      {R"({"windows": [)" + night + "]}", false, false, saturday_6h, "window"},
      {R"({"windows": [)" + night + "]}", false, true, saturday_6h, std::nullopt},
      {R"({"windows": [{"days": ["fri"], "from": "9:00", "to": "23:30", "timeZone": "UTC"}]})",
       false, false, friday_23h, "window"},
      {R"({"windows": [{"days": ["fri"], "from": "22:00", "to": "06:00"}]})", false, false,
       saturday_6h, std::nullopt},  // unreadable: no windows
  };
  for (const auto& c : cases) {
    store::RolloutStage stage;
    stage.gate = json(c.gate);
    // Only the presence of the approval time and of the operator matters, so the actual values can
    // be arbitrary.
    if (c.approved) stage.approved_at = core::now();
    if (c.started_by_operator) stage.started_by = Uuid::v7();
    EXPECT_EQ(stage_wait_reason(stage, c.at), c.reason) << c.gate;
  }
}

}  // namespace
}  // namespace td::render
