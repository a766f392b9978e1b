/*
 * Runs the rollout, stage, assignment, release and pin queries against a live PostgreSQL database.
 * The fixture commits a user and a set of revisions first, and each test then works in
 * transactions from tx(), where ok() unwraps results that must succeed. Most tests stay in a
 * single uncommitted transaction. They commit only where a later transaction has to see the rows,
 * or where now() has to move on, because PostgreSQL keeps now() fixed within a transaction.
 * Expected refusals are checked by constraint name or SQLSTATE, with a savepoint around them when
 * the test goes on afterwards.
 */
#include "td-store/rollouts.hpp"

#include <future>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "td-store/agents_list.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/spec.hpp"
#include "testing/store_spec.hpp"
#include "testing/written_json.hpp"

namespace td::store {
namespace {

using boost::json::parse;
using core::AgentKind;
using core::StageState;
using td::testing::ok;

// The user and revisions made here are what the rollouts, releases and pins below refer to by id.
class Rollouts : public td::testing::StoreTenantTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first because the steps below use its tenant.
    StoreTenantTest::SetUp();
    user_ = create_user("operator");
    auto t = tx();
    add_revisions(t, tenant_, 9);
    // Committed so that transactions opened later, including one on another thread, can see the
    // revisions.
    ok(t.commit());
  }

  // Fills in a request without inserting it, so a test can insert it and look at the error. The
  // number is drawn from the tenant's counter in the same transaction: the first call for a fresh
  // tenant gives 1, and later numbers follow the order of the calls.
  RolloutCreate rollout(Tx& t, AgentKind kind, std::int64_t from, std::int64_t to,
                        std::vector<StageCreate> stages = {}) {
    RolloutCreate r;
    r.id = Uuid::v7();
    r.number = ok(next_tenant_counter(t, tenant_, counter_rollout));
    r.agent_kind = kind;
    r.from_revision_id = from;
    r.to_revision_id = to;
    r.policy_name = "default";
    r.guardrails = parse(R"({"minInSyncRatio":0.9})");
    r.created_by = user_;
    r.stages = std::move(stages);
    return r;
  }

  // For rollouts that must go in; ok() turns a refusal into a test failure. Tests that expect a
  // refusal call insert_rollout themselves.
  Uuid insert(Tx& t, AgentKind kind, std::int64_t from, std::int64_t to,
              std::vector<StageCreate> stages = {}) {
    auto r = rollout(t, kind, from, to, std::move(stages));
    ok(insert_rollout(t, tenant_, r));
    return r.id;
  }

  // Each entry is name, selector, bake time in seconds and gate. The position becomes the stage
  // index, so "canary" is 0, "half" is 1 and "rest" is 2.
  static std::vector<StageCreate> three_stages() {
    return {{"canary", parse(R"({"matchLabels":{"ring":"0"}})"), 90, parse(R"({"windows":[]})")},
            {"half", parse("{}"), 0, parse("{}")},
            {"rest", parse("{}"), 3600, parse(R"({"approval":{"teams":["ops"]}})")}};
  }

  // Reads the stages afresh and picks by position, which relies on the list being in index order.
  // The result is a copy, so call it again after an update; at() throws if the index is out of
  // range.
  RolloutStage stage(Tx& t, const Uuid& rollout, std::int32_t idx) {
    return ok(list_rollout_stages(t, tenant_, rollout)).at(static_cast<std::size_t>(idx));
  }

  Uuid user_;
};

// Keeps the order of the records, so comparing the result checks sorting as well as filtering.
std::vector<std::int64_t> numbers(const std::vector<RolloutRecord>& rs) {
  std::vector<std::int64_t> out;
  for (const auto& r : rs) out.push_back(r.number);
  return out;
}

TEST_F(Rollouts, CreateWithStagesAndRead) {
  auto t = tx();
  auto r = rollout(t, AgentKind::vector, 1, 2, three_stages());
  // The returned record carries values the request did not set, such as the running state checked
  // below.
  auto rec = ok(insert_rollout(t, tenant_, r));
  EXPECT_EQ(rec.id, r.id);
  EXPECT_EQ(rec.number, 1);
  EXPECT_EQ(rec.agent_kind, core::AgentKind::vector);
  EXPECT_EQ(rec.state, core::RolloutState::running);
  EXPECT_EQ(rec.guardrails, parse(R"({"minInSyncRatio":0.9})"));
  EXPECT_EQ(rec.policy_name, "default");
  EXPECT_EQ(rec.created_by, user_);
  EXPECT_FALSE(rec.finished_at);
  EXPECT_FALSE(rec.halt_reason);

  auto stages = ok(list_rollout_stages(t, tenant_, r.id));
  ASSERT_EQ(stages.size(), 3u);
  // The rollout is already running at this point, yet its stages wait as pending with no start
  // time until they are updated one by one.
  for (std::int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stages[i].idx, i);
    EXPECT_EQ(stages[i].state, StageState::pending);
    EXPECT_FALSE(stages[i].started_at);
  }
  EXPECT_EQ(stages[0].name, "canary");
  EXPECT_EQ(stages[0].bake_time_secs, 90.0);
  EXPECT_EQ(stages[2].bake_time_secs, 3600.0);
  EXPECT_EQ(stages[0].selector, parse(R"({"matchLabels":{"ring":"0"}})"));
  EXPECT_EQ(stages[2].gate, parse(R"({"approval":{"teams":["ops"]}})"));

  EXPECT_EQ(ok(select_rollout_by_id(t, tenant_, r.id))->number, 1);
  EXPECT_EQ(ok(select_rollout_by_number(t, tenant_, 1))->id, r.id);
  EXPECT_EQ(ok(lock_rollout(t, tenant_, r.id))->id, r.id);
  // A row that does not exist is a success holding an empty optional, not an error, so ok() passes
  // and the inner value is tested.
  EXPECT_FALSE(ok(select_rollout_by_id(t, tenant_, Uuid::v7())));
  EXPECT_FALSE(ok(select_rollout_by_number(t, tenant_, 2)));
  // Finds the rollout by kind alone, which is unambiguous because a kind has at most one active
  // rollout.
  EXPECT_EQ(ok(lock_active_rollout_of_kind(t, tenant_, AgentKind::vector))->id, r.id);
  EXPECT_FALSE(ok(lock_active_rollout_of_kind(t, tenant_, AgentKind::telegraf)));
  // Updates report the number of rows changed, so an unknown rollout, or stage 7 of a rollout with
  // stages 0 to 2, gives 0 and no error.
  EXPECT_EQ(ok(update_rollout_state(t, tenant_, Uuid::v7(), "paused", std::nullopt)), 0);
  EXPECT_EQ(ok(update_rollout_stage_state(t, tenant_, r.id, 7, StageState::running, {}, {})), 0);
}

// Compares serialized text and not parsed values, since JSON objects with the same members in
// another order compare equal as values.
TEST_F(Rollouts, StageSelectorsAndGatesAreServedAsWritten) {
  auto t = tx();
  std::vector<StageCreate> stages;
  // Each text serves as both selector and gate of its own stage, so stage i must read back as text
  // i.
  for (const auto text : testing::kWrittenJsonTexts)
    stages.push_back({"s" + std::to_string(stages.size()), parse(text), 0, parse(text)});
  const auto id = insert(t, AgentKind::vector, 1, 2, stages);
  const auto read = ok(list_rollout_stages(t, tenant_, id));
  ASSERT_EQ(read.size(), testing::kWrittenJsonTexts.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(testing::kWrittenJsonTexts[i]);
    EXPECT_EQ(core::to_json_text(read[i].selector), testing::kWrittenJsonTexts[i]);
    EXPECT_EQ(core::to_json_text(read[i].gate), testing::kWrittenJsonTexts[i]);
  }
}

// The limit is per kind and covers active rollouts only: vector and telegraf run side by side,
// while a second vector rollout has to wait for the first to finish.
TEST_F(Rollouts, OneActiveRolloutPerKind) {
  auto t = tx();
  auto first = insert(t, AgentKind::vector, 1, 2);
  insert(t, AgentKind::telegraf, 1, 2);
  {
    auto r = rollout(t, AgentKind::vector, 2, 3);
    // A failed statement aborts the whole PostgreSQL transaction; rolling back to the savepoint
    // keeps the earlier inserts and lets the test continue.
    ok(t.execute("SAVEPOINT s"));
    auto dup = insert_rollout(t, tenant_, r);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().constraint, "rollout_one_active");
    ok(t.execute("ROLLBACK TO SAVEPOINT s"));
  }
  // Completing the first rollout frees its kind, so the 2 to 3 rollout refused above now goes in.
  ok(update_rollout_state(t, tenant_, first, "completed", std::nullopt));
  insert(t, AgentKind::vector, 2, 3);
  // Three rollouts have been stored by now, but the completed one is left out, which leaves the
  // telegraf one and the new vector one.
  EXPECT_EQ(ok(fetch_rollout_rows(t, tenant_)).size(), 2u);
}

// Two transactions insert for the same kind before either commits, so neither can see the other's
// row and only the unique index can decide between them.
TEST_F(Rollouts, ConcurrentCreatorsOfOneKindCannotBothWin) {
  auto first = tx();
  insert(first, AgentKind::vector, 1, 2);
  // Hands the second session's backend pid to this thread, which needs it to watch that session
  // block.
  std::promise<int> pid;
  // The result is returned unopened, so the refusal is examined on the main thread.
  auto second = std::async(std::launch::async, [&]() -> StoreResult<RolloutRecord> {
    auto t = tx();
    pid.set_value(backend_pid(t));
    RolloutCreate r;
    r.id = Uuid::v7();
    // A fixed number keeps this thread off the tenant counter that the first transaction has used,
    // and differs from its number 1, so the clash is over the kind alone.
    r.number = 99;
    r.agent_kind = AgentKind::vector;
    r.from_revision_id = 1;
    r.to_revision_id = 3;
    r.guardrails = parse("{}");
    return insert_rollout(t, tenant_, r);  // waits on the first one's index entry
  });
  // Without this wait the commit could come before the second insert, and the test would only
  // cover a plain duplicate.
  wait_until_blocked(pid.get_future().get());
  // The waiting insert fails once this commits; had the first rolled back, the second would have
  // gone through.
  ok(first.commit());
  auto lost = second.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().constraint, "rollout_one_active");
}

// The finish time is set by "completed", set anew when that state is written again, and cleared by
// "paused". Stages differ: they keep their first finish.
TEST_F(Rollouts, FinishTimeFollowsTheState) {
  Uuid id;
  Timestamp first_finish;
  {
    auto t = tx();
    id = insert(t, AgentKind::vector, 1, 2);
    // Halting stores the reason but does not count as finishing, so the finish time stays empty.
    EXPECT_EQ(ok(update_rollout_state(t, tenant_, id, "halted", "guardrail breached")), 1);
    auto rec = ok(select_rollout_by_id(t, tenant_, id));
    EXPECT_EQ(rec->state, core::RolloutState::halted);
    EXPECT_EQ(rec->halt_reason, "guardrail breached");
    EXPECT_FALSE(rec->finished_at);
    // Passing no reason clears the stored one instead of keeping it.
    ok(update_rollout_state(t, tenant_, id, "completed", std::nullopt));
    rec = ok(select_rollout_by_id(t, tenant_, id));
    EXPECT_FALSE(rec->halt_reason);
    first_finish = rec->finished_at.value();
    // Ends the transaction so that the next one has a later now(); within one transaction both
    // finish times would be equal and the comparison below would fail.
    ok(t.commit());
  }
  {
    auto t = tx();
    ok(update_rollout_state(t, tenant_, id, "completed", std::nullopt));
    EXPECT_GT(ok(select_rollout_by_id(t, tenant_, id))->finished_at.value(), first_finish);
    ok(update_rollout_state(t, tenant_, id, "paused", std::nullopt));
    EXPECT_FALSE(ok(select_rollout_by_id(t, tenant_, id))->finished_at);
    // An unknown state name is an error and not a count of 0. It comes last because an error
    // raised by the database would leave the transaction unusable.
    EXPECT_FALSE(update_rollout_state(t, tenant_, id, "finished", std::nullopt));
  }
}

// Start and finish times are written once, and an argument of nullopt leaves the stored total or
// guardrails as they are. Each step has its own transaction, so a time that was overwritten would
// show up as a different value.
TEST_F(Rollouts, StagesKeepTheirFirstStartAndFinish) {
  Uuid id;
  Timestamp started, finished;
  {
    auto t = tx();
    id = insert(t, AgentKind::vector, 1, 2, three_stages());
    ok(update_rollout_stage_state(t, tenant_, id, 0, StageState::running, 12,
                                  parse(R"({"maxNotReporting":1})")));
    auto s = stage(t, id, 0);
    started = s.started_at.value();
    EXPECT_EQ(s.agents_total, 12);
    EXPECT_EQ(s.guardrails, parse(R"({"maxNotReporting":1})"));
    EXPECT_FALSE(s.finished_at);
    ok(t.commit());
  }
  {
    auto t = tx();
    // Running is written a second time with nothing else given: the start, the total of 12 and the
    // guardrails must all survive.
    ok(update_rollout_stage_state(t, tenant_, id, 0, StageState::running, std::nullopt,
                                  std::nullopt));
    auto s = stage(t, id, 0);
    EXPECT_EQ(s.started_at, started);
    EXPECT_EQ(s.agents_total, 12);
    EXPECT_EQ(s.guardrails, parse(R"({"maxNotReporting":1})"));
    ok(update_rollout_stage_state(t, tenant_, id, 0, StageState::passed, std::nullopt,
                                  std::nullopt));
    finished = stage(t, id, 0).finished_at.value();
    ok(t.commit());
  }
  auto t = tx();
  // Moving from passed to breached changes the state and raises the total from 12 to 13, but the
  // finish time from passed remains.
  ok(update_rollout_stage_state(t, tenant_, id, 0, StageState::breached, 13, std::nullopt));
  auto s = stage(t, id, 0);
  EXPECT_EQ(s.state, StageState::breached);
  EXPECT_EQ(s.finished_at, finished);
  EXPECT_EQ(s.started_at, started);
  EXPECT_EQ(s.agents_total, 13);
}

// Covers the columns that hold or release a stage: what it waits for, who approved it, who started
// it and why, and its bake time.
TEST_F(Rollouts, StageGatesApprovalsAndBake) {
  auto t = tx();
  auto id = insert(t, AgentKind::vector, 1, 2, three_stages());
  EXPECT_EQ(ok(set_rollout_stage_waiting(t, tenant_, id, 2, "approval")), 1);
  EXPECT_EQ(stage(t, id, 2).waiting, "approval");
  // No value means the stage is no longer waiting.
  ok(set_rollout_stage_waiting(t, tenant_, id, 2, std::nullopt));
  EXPECT_FALSE(stage(t, id, 2).waiting);
  ok(t.execute("SAVEPOINT s"));
  // Only certain words are accepted, and the table's check constraint enforces that.
  auto bad = set_rollout_stage_waiting(t, tenant_, id, 2, "lunch");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().constraint, "rollout_stage_waiting_check");
  ok(t.execute("ROLLBACK TO SAVEPOINT s"));

  // One call stores both the approver and the time of approval.
  ok(approve_rollout_stage(t, tenant_, id, 2, user_));
  EXPECT_EQ(stage(t, id, 2).approved_by, user_);
  EXPECT_TRUE(stage(t, id, 2).approved_at);
  // Stores who started the stage and the reason given, two values read back separately from the
  // approval of stage 2.
  ok(record_rollout_stage_start(t, tenant_, id, 1, user_, "hotfix"));
  EXPECT_EQ(stage(t, id, 1).started_by, user_);
  EXPECT_EQ(stage(t, id, 1).start_reason, "hotfix");

  // Never started: the bake time becomes zero. Started 30 s ago: 30 s.
  ok(end_rollout_stage_bake(t, tenant_, id, 2));
  EXPECT_EQ(stage(t, id, 2).bake_time_secs, 0.0);
  ok(
      t.execute("UPDATE rollout_stage SET started_at = now() - interval '30 seconds' "
                "WHERE rollout_id = $1 AND idx = 0",
                id));
  // The 90 seconds from three_stages() shrink to the 30 that have passed, so the bake ends at this
  // moment. The exact comparison works because now() does not move within the transaction.
  ok(end_rollout_stage_bake(t, tenant_, id, 0));
  EXPECT_EQ(stage(t, id, 0).bake_time_secs, 30.0);
  // A start in the future never makes it negative.
  ok(
      t.execute("UPDATE rollout_stage SET started_at = now() + interval '1 hour' "
                "WHERE rollout_id = $1 AND idx = 1",
                id));
  ok(end_rollout_stage_bake(t, tenant_, id, 1));
  EXPECT_EQ(stage(t, id, 1).bake_time_secs, 0.0);
}

// An agent belongs to one stage of a rollout, the first it was given. Assigning it again changes
// neither its stage nor its baseline health.
TEST_F(Rollouts, AssignmentsKeepTheFirstStageAndBaseline) {
  auto t = tx();
  auto id = insert(t, AgentKind::vector, 1, 2, three_stages());
  auto a = create_agent(t, tenant_);
  auto b = create_agent(t, tenant_);
  auto c = create_agent(t, tenant_);
  // Agents and baselines are matched by position: a is healthy and b has no known health.
  EXPECT_EQ(ok(insert_rollout_assignments(t, tenant_, id, 0, {a, b}, {"healthy", std::nullopt})),
            2);
  // Agent a is already in stage 0, so only c is added and the count is 1. Had a been overwritten,
  // its baseline below would read failed.
  EXPECT_EQ(ok(insert_rollout_assignments(t, tenant_, id, 1, {a, c}, {"failed", "degraded"})), 1);

  auto all = ok(select_rollout_assignments_with_times(t, tenant_, id));
  ASSERT_EQ(all.size(), 3u);
  // Keyed by agent, because the order of agents within the list depends on their generated ids.
  std::map<Uuid, RolloutAssignmentRecord> by_agent;
  for (auto& x : all) by_agent[x.agent_instance_id] = x;
  EXPECT_EQ(by_agent[a].stage_idx, 0);
  EXPECT_EQ(by_agent[a].baseline_health, core::Health::healthy);
  EXPECT_FALSE(by_agent[b].baseline_health);
  EXPECT_EQ(by_agent[c].stage_idx, 1);
  EXPECT_EQ(by_agent[c].baseline_health, core::Health::degraded);
  // The list is ordered by stage, so the last entry cannot have a lower stage than the first.
  EXPECT_LE(all[0].stage_idx, all[2].stage_idx);

  auto stage0 = ok(select_rollout_assignment(t, tenant_, id, 0));
  ASSERT_EQ(stage0.size(), 2u);
  // Within a stage the agents come in id order.
  EXPECT_LT(stage0[0].agent_instance_id, stage0[1].agent_instance_id);
  // Passing no stage returns the assignments of all stages.
  EXPECT_EQ(ok(select_rollout_assignment(t, tenant_, id, std::nullopt)).size(), 3u);

  ok(t.execute("SAVEPOINT s"));
  // The extra agent is created after the savepoint, so the rollback removes it too and the later
  // counts stay at three.
  auto bad = insert_rollout_assignments(t, tenant_, id, 2, {create_agent(t, tenant_)}, {"great"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sqlstate, "22P02");  // not an agent_health
  ok(t.execute("ROLLBACK TO SAVEPOINT s"));
  // One agent with no baselines is refused, as the two lists must have the same length.
  EXPECT_FALSE(insert_rollout_assignments(t, tenant_, id, 2, {a}, {}));

  // Assignments of active rollouts only.
  auto other = insert(t, AgentKind::telegraf, 1, 5, three_stages());
  // Agent c may be in two rollouts at once, since an assignment is unique only within its rollout.
  ok(insert_rollout_assignments(t, tenant_, other, 0, {c}, {std::nullopt}));
  ok(update_rollout_state(t, tenant_, other, "aborted", std::nullopt));
  // The aborted rollout would have given c revision 5. With it left out, each of the three agents
  // has the single target 2.
  auto revisions = ok(list_active_assignment_revisions(t, tenant_));
  EXPECT_EQ(revisions.size(), 3u);
  for (const auto& [agent, rev] : revisions) EXPECT_EQ(rev, 2);
  auto targets = ok(list_agent_rollout_targets(t, tenant_, {a, b, c}));
  EXPECT_EQ(targets.size(), 3u);
  for (const auto& target : targets) {
    EXPECT_EQ(target.rollout_id, id);
    EXPECT_EQ(target.to_revision_id, 2);
  }
}

// An agent counts once it is set to the target revision and has applied the artifact it is meant
// to have. A stage whose agents are all behind is listed with 0, and stage 2, which has no agents,
// is absent.
TEST_F(Rollouts, StageProgressCountsAgentsThatRunTheTarget) {
  auto t = tx();
  auto id = insert(t, AgentKind::vector, 1, 2, three_stages());
  // Two different contents give two different digests, which stand for the old and the new
  // configuration.
  auto h1 = digest_bytes(ok(insert_artifact(t, tenant_, core::AgentKind::vector, "one", {})));
  auto h2 = digest_bytes(ok(insert_artifact(t, tenant_, core::AgentKind::vector, "two", {})));
  std::vector<Uuid> agents;
  for (int i = 0; i < 4; ++i) agents.push_back(create_agent(t, tenant_));
  ok(insert_rollout_assignments(t, tenant_, id, 0, {agents[0], agents[1], agents[2]},
                                {std::nullopt, std::nullopt, std::nullopt}));
  ok(insert_rollout_assignments(t, tenant_, id, 1, {agents[3]}, {std::nullopt}));
  // Sets the agent's desired and applied state directly, without going through a real agent.
  auto set = [&](const Uuid& a, std::int64_t rev, const Bytes& desired, const Bytes& applied) {
    ok(
        t.execute("UPDATE agent_instance SET desired_revision_id = $2, desired_artifact = $3, "
                  "applied_artifact = $4 WHERE id = $1",
                  a, rev, desired, applied));
  };
  set(agents[0], 2, h2, h2);  // done
  set(agents[1], 2, h2, h1);  // still applying
  set(agents[2], 2, h2, h2);  // done
  set(agents[3], 1, h1, h1);  // not yet moved
  // Pairs of stage index and count: agents 0 and 2 make stage 0 count 2, and stage 1 has only
  // agent 3, still on revision 1.
  std::vector<std::pair<std::int32_t, std::int64_t>> want = {{0, 2}, {1, 0}};
  EXPECT_EQ(ok(count_rollout_stage_progress(t, tenant_, id, 2)), want);
}

// Rollouts 1 to 5 are made in order, finishing each vector one before the next, as the kind allows
// one active at a time. The summary keeps 3 and 5, which are active, and 4, the newest of its
// kind. It drops 1 and 2, finished and followed by a newer vector rollout, and sorts by ascending
// number.
TEST_F(Rollouts, ListingFiltersAndSummary) {
  auto t = tx();
  auto v1 = insert(t, AgentKind::vector, 1, 3);
  ok(update_rollout_state(t, tenant_, v1, "completed", std::nullopt));
  auto v2 = insert(t, AgentKind::vector, 5, 7);
  ok(update_rollout_state(t, tenant_, v2, "aborted", std::nullopt));
  insert(t, AgentKind::telegraf, 7, 9);  // 3, active
  auto l = insert(t, AgentKind::logstash, 2, 4);
  ok(update_rollout_state(t, tenant_, l, "completed", std::nullopt));
  insert(t, AgentKind::vector, 7, 8);  // 5, active

  auto list = [&](RolloutFilter f) { return numbers(ok(list_rollouts(t, tenant_, f))); };
  using N = std::vector<std::int64_t>;
  // An empty filter returns everything, newest first.
  EXPECT_EQ(list({}), (N{5, 4, 3, 2, 1}));
  EXPECT_EQ(list({.limit = 2}), (N{5, 4}));
  // The bound is exclusive, so paging on from number 4 starts at 3.
  EXPECT_EQ(list({.before_number = 4, .limit = 2}), (N{3, 2}));
  EXPECT_EQ(list({.states = {core::RolloutState::completed, core::RolloutState::aborted}}),
            (N{4, 2, 1}));
  EXPECT_EQ(list({.agent_kinds = {AgentKind::vector}}), (N{5, 2, 1}));
  // A revision matches when it is above a rollout's start and not above its target. Rollout 2 goes
  // from 5 to 7 and matches; rollout 5 starts at 7, so 7 is not something it brings in.
  EXPECT_EQ(list({.agent_kinds = {AgentKind::vector}, .revision = 7}), (N{2}));
  // Rollout 3 goes from 7 to 9 and passes over 8, and rollout 5 ends at 8, so both match.
  EXPECT_EQ(list({.revision = 8}), (N{5, 3}));

  // Active ones, and the newest of each kind (logstash's is finished).
  EXPECT_EQ(numbers(ok(list_rollouts_for_summary(t, tenant_))), (N{3, 4, 5}));
}

// --- releases and pins --------------------------------------------------------------------

TEST_F(Rollouts, ReleasesPerKind) {
  auto t = tx();
  // A fresh tenant already has one release for each kind listed below, each at revision 1.
  auto releases = ok(list_releases(t, tenant_));
  std::vector<std::string> kinds;
  for (const auto& r : releases) {
    kinds.emplace_back(core::enum_text(r.agent_kind));
    EXPECT_EQ(r.revision_id, 1);
  }
  // The kinds' own order, not their texts' (alphabetical would put alloy first).
  EXPECT_EQ(kinds, (std::vector<std::string>{"telegraf", "elastic-agent", "taldrin-agent", "vector",
                                             "logstash", "alloy"}));
  auto ro = insert(t, AgentKind::vector, 1, 4);
  EXPECT_EQ(ok(set_release(t, tenant_, AgentKind::vector, 4, ro, user_)), 1);
  EXPECT_EQ(ok(select_release_by_agent_kind(t, tenant_, AgentKind::vector)), 4);
  // Index 3 is vector in the order checked above.
  auto vector = ok(list_releases(t, tenant_))[3];
  EXPECT_EQ(vector.rollout_id, ro);
  EXPECT_EQ(vector.set_by, user_);

  ok(t.execute("DELETE FROM release WHERE agent_kind = 'alloy'"));
  // Setting a release only updates an existing row. With the row deleted the count is 0, and the
  // read that follows still finds nothing.
  EXPECT_EQ(ok(set_release(t, tenant_, AgentKind::alloy, 4, std::nullopt, std::nullopt)), 0);
  EXPECT_FALSE(ok(select_release_by_agent_kind(t, tenant_, AgentKind::alloy)));
}

// Adds the two forms of pin: one names a single agent, the other picks agents by a label selector
// together with a list of kinds.
class Pins : public Rollouts {
 protected:
  // Leaves selector, kinds and times unset, so the pin holds from its creation.
  PinRecord agent_pin(Tx& t, const Uuid& agent, std::int64_t rev) {
    PinCreate p;
    p.id = Uuid::v7();
    p.agent_instance_id = agent;
    p.revision_id = rev;
    p.reason = "hold";
    return ok(insert_pin(t, tenant_, p));
  }
  PinRecord selector_pin(Tx& t, std::int64_t rev, std::optional<Timestamp> starts = {},
                         std::optional<Timestamp> expires = {}) {
    PinCreate p;
    p.id = Uuid::v7();
    p.selector = parse(R"({"matchLabels":{"env":"prod"}})");
    // Kinds go in as text and are read back as enum values, which is why an unknown name can reach
    // the database at all.
    p.agent_kinds = std::vector<std::string>{"vector", "telegraf"};
    p.revision_id = rev;
    p.reason = "freeze";
    p.created_by = user_;
    p.starts_at = starts;
    p.expires_at = expires;
    return ok(insert_pin(t, tenant_, p));
  }
  // Keeps the order of the pins, so a comparison also checks how they were sorted.
  static std::vector<Uuid> ids(const std::vector<PinRecord>& pins) {
    std::vector<Uuid> out;
    for (const auto& p : pins) out.push_back(p.id);
    return out;
  }
};

// Active pins list agent pins before selector pins and the newer first within each group, while
// the full list goes by creation time alone. The pins are made in the order agent 3, selector 4,
// selector 5, agent 6, named by revision, so the two orders differ.
TEST_F(Pins, ActivePinsComeInResolutionOrder) {
  Uuid agent;
  PinRecord old_agent_pin, old_selector, new_selector, new_agent_pin;
  // Each in its own transaction, so each has its own creation time.
  {
    auto t = tx();
    agent = create_agent(t, tenant_);
    old_agent_pin = agent_pin(t, agent, 3);
    ok(t.commit());
  }
  {
    auto t = tx();
    old_selector = selector_pin(t, 4);
    ok(t.commit());
  }
  {
    auto t = tx();
    new_selector = selector_pin(t, 5);
    ok(t.commit());
  }
  {
    auto t = tx();
    new_agent_pin = agent_pin(t, agent, 6);
    ok(t.commit());
  }
  auto t = tx();
  EXPECT_EQ(
      ids(ok(list_active_pins(t, tenant_))),
      (std::vector<Uuid>{new_agent_pin.id, old_agent_pin.id, new_selector.id, old_selector.id}));
  // Here the oldest agent pin falls to the end, although it came second among the active ones.
  EXPECT_EQ(ids(ok(list_pins(t, tenant_))), (std::vector<Uuid>{new_agent_pin.id, new_selector.id,
                                                               old_selector.id, old_agent_pin.id}));

  auto read = ok(select_pin(t, tenant_, old_selector.id));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->agent_kinds,
            (std::vector<core::AgentKind>{core::AgentKind::vector, core::AgentKind::telegraf}));
  EXPECT_EQ(read->selector, parse(R"({"matchLabels":{"env":"prod"}})"));
  EXPECT_FALSE(read->agent_instance_id);
  EXPECT_EQ(read->reason, "freeze");
  EXPECT_EQ(read->revision_id, 4);

  // Deleting the agent removes its pins; selector pins stay.
  ok(t.execute("DELETE FROM agent_instance WHERE id = $1", agent));
  EXPECT_EQ(ids(ok(list_active_pins(t, tenant_))),
            (std::vector<Uuid>{new_selector.id, old_selector.id}));
  EXPECT_EQ(ok(delete_pin_by_id(t, tenant_, new_selector.id)), 1);
  // Deleting the same pin again is not an error; it just removes 0 rows.
  EXPECT_EQ(ok(delete_pin_by_id(t, tenant_, new_selector.id)), 0);
  EXPECT_FALSE(ok(select_pin(t, tenant_, new_selector.id)));
}

TEST_F(Pins, ASelectorIsServedAsWritten) {
  auto t = tx();
  for (const auto text : testing::kWrittenJsonTexts) {
    SCOPED_TRACE(text);
    PinCreate p;
    p.id = Uuid::v7();
    p.selector = parse(text);
    p.agent_kinds = std::vector<std::string>{"vector"};
    p.revision_id = 2;
    p.reason = "freeze";
    auto inserted = ok(insert_pin(t, tenant_, p));
    ASSERT_TRUE(inserted.selector);
    EXPECT_EQ(core::to_json_text(*inserted.selector), text);
    // Pins from earlier rounds are still present, so the front entry has to be the one just
    // inserted.
    auto listed = ok(list_pins(t, tenant_));
    ASSERT_FALSE(listed.empty());
    ASSERT_TRUE(listed.front().selector);  // newest first
    EXPECT_EQ(core::to_json_text(*listed.front().selector), text);
  }
}

TEST_F(Pins, StartIsInclusiveAndExpiryExclusive) {
  auto t = tx();
  // The database's own now() is the same throughout this transaction, so a pin can start or expire
  // at exactly the moment the query tests.
  auto now = ok(t.query_value<Timestamp>("SELECT now()"));
  using std::chrono::hours;
  auto immediate = selector_pin(t, 2);  // no start given: now
  EXPECT_EQ(immediate.starts_at, now);
  auto starts_now = selector_pin(t, 3, now);
  selector_pin(t, 4, now - hours(2), now);             // expires now
  selector_pin(t, 5, now + hours(1));                  // not yet
  selector_pin(t, 6, now - hours(2), now - hours(1));  // expired
  auto running = selector_pin(t, 7, now - hours(2), now + hours(1));

  // Both sides are sorted before comparing, because only membership matters here and the ids are
  // generated.
  auto active = ids(ok(list_active_pins(t, tenant_)));
  std::sort(active.begin(), active.end());
  std::vector<Uuid> want = {immediate.id, starts_now.id, running.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(active, want);
  // The full list keeps the expired pins and the one yet to start, so all six are there.
  EXPECT_EQ(ok(list_pins(t, tenant_)).size(), 6u);
}

// The table's own constraints refuse these pins, and each case names the SQLSTATE that shows which
// kind of rule caught it.
TEST_F(Pins, MalformedPinsAreRefused) {
  // Committed in a transaction of its own, since each case below opens a new one and must find the
  // agent.
  auto agent = [&] {
    auto t = tx();
    auto a = create_agent(t, tenant_);
    ok(t.commit());
    return a;
  }();
  // Used as both start and expiry in one case; an equal pair would leave a pin with no active
  // time.
  auto now = core::now();
  struct Case {
    const char* name;
    PinCreate pin;
    std::string sqlstate;
  };
  auto sel = parse(R"({"matchLabels":{"a":"b"}})");
  // 23514 is a failed check, 22P02 is text that is not a valid enum value, and 23503 is a
  // reference to a row that does not exist.
  std::vector<Case> cases = {
      {"both agent and selector",
       {Uuid::v7(), sel, std::vector<std::string>{"vector"}, agent, 2, "r"},
       "23514"},
      {"neither", {Uuid::v7(), {}, {}, {}, 2, "r"}, "23514"},
      {"selector without kinds", {Uuid::v7(), sel, {}, {}, 2, "r"}, "23514"},
      {"expiry not after start", {Uuid::v7(), {}, {}, agent, 2, "r", {}, now, now}, "23514"},
      {"unknown kind", {Uuid::v7(), sel, std::vector<std::string>{"fluentd"}, {}, 2, "r"}, "22P02"},
      {"unknown revision", {Uuid::v7(), {}, {}, agent, 99, "r"}, "23503"},
      {"unknown agent", {Uuid::v7(), {}, {}, Uuid::v7(), 2, "r"}, "23503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transaction for each case, as the refused insert leaves its own one unusable.
    auto t = tx();
    auto r = insert_pin(t, tenant_, c.pin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sqlstate, c.sqlstate);
  }
}

}  // namespace
}  // namespace td::store
