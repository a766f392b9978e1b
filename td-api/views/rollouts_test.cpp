/*
 * Tests the rollout and pin views on two levels. Table tests call evaluate_guardrails and
 * current_stage_of with values built in memory, while the fixture tests write rows to a store and
 * read them back through load_rollout_progress_view and list_pin_views. Where a fixture test
 * writes data, it commits before a second transaction loads the view. Some rows are changed by
 * plain UPDATE statements after the insert, to reach values that the insert was not given. Several
 * checks compare JSON text, so field names, field order and the writing of nulls are tested too.
 */
#include "td-api/views/rollouts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "testing/result_matchers.hpp"
#include "testing/store_views.hpp"

namespace td::api::views {
namespace {

using core::Uuid;
using testing::ok;

// Takes the parse result without a check, so the text has to be valid JSON; in this file it is
// given literals from the tests.
boost::json::value json(std::string_view text) { return *core::read_json(text); }

// A max limit holds while the value is at or below the threshold, a min limit while it is at or
// above it. A value that is absent or is not a number leaves both value and ok null, so unknown is
// kept apart from breached.
TEST(Guardrails, LimitsAgainstObservations) {
  struct Case {
    std::string name;
    std::string limits;
    std::optional<std::string> observed;
    std::string expected;
  };
  // The third case names the max limit first but expects the min limit first, so the result does
  // not follow the order of the input. Its values equal their thresholds, 0.95 and 0.1, and both
  // pass. A threshold that is text drops the whole entry, while an observation that is text keeps
  // the entry with nulls.
  const std::vector<Case> cases = {
      {"one limit kept", R"({"maxNotReporting":5})", R"({"notReporting":2})",
       R"([{"name":"maxNotReporting","threshold":5.0,"value":2.0,"ok":true}])"},
      {"no observation", R"({"maxNotReporting":5})", std::nullopt,
       R"([{"name":"maxNotReporting","threshold":5.0,"value":null,"ok":null}])"},
      {"equal passes both ways", R"({"maxHealthRegression":0.1,"minInSyncRatio":0.95})",
       R"({"inSyncRatio":0.95,"healthRegression":0.1})",
       R"([{"name":"minInSyncRatio","threshold":0.95,"value":0.95,"ok":true},)"
       R"({"name":"maxHealthRegression","threshold":0.1,"value":0.1,"ok":true}])"},
      {"breached", R"({"minInSyncRatio":0.9})", R"({"inSyncRatio":0.5})",
       R"([{"name":"minInSyncRatio","threshold":0.9,"value":0.5,"ok":false}])"},
      {"a limit as text is left out", R"({"maxNotReporting":"5"})", R"({"notReporting":2})", "[]"},
      {"an observation as text", R"({"maxNotReporting":5})", R"({"notReporting":"2"})",
       R"([{"name":"maxNotReporting","threshold":5.0,"value":null,"ok":null}])"},
      {"no limits", "{}", R"({"notReporting":2})", "[]"},
  };
  for (const auto& c : cases) {
    std::optional<boost::json::value> observed;
    // Parsed only when given, so "no observation" passes an empty optional and not a JSON null.
    if (c.observed) observed = json(*c.observed);
    auto guardrails = evaluate_guardrails(json(c.limits), observed);
    // Comparing text also fixes the entry order and the number form: the limit 5 is written as
    // 5.0.
    EXPECT_EQ(core::to_json(guardrails), c.expected) << c.name;
  }
}

// Which stage is current depends on the rollout's state first. Halted looks for a breached stage,
// running and paused look for the first one still to be finished, and completed and aborted have
// none whatever their stages say.
TEST(CurrentStage, ByRolloutState) {
  using S = core::StageState;
  using R = core::RolloutState;
  // Gives each stage its position as idx, so an expected value of 1 means the second state in the
  // list.
  auto stages = [](std::vector<S> states) {
    std::vector<store::RolloutStage> out;
    for (std::size_t i = 0; i < states.size(); ++i) {
      store::RolloutStage s;
      s.idx = static_cast<std::int32_t>(i);
      s.state = states[i];
      out.push_back(s);
    }
    return out;
  };
  struct Case {
    R state;
    std::vector<S> stages;
    std::optional<std::int32_t> current;
  };
  // In the first case stages 0 and 1 are both breached and the later one, 1, is expected. A halted
  // rollout without a breached stage has no current stage, even with one pending.
  const std::vector<Case> cases = {
      {R::halted, {S::breached, S::breached, S::pending}, 1},
      {R::halted, {S::passed, S::pending}, std::nullopt},
      {R::paused, {S::passed, S::pending}, 1},
      {R::running, {S::passed, S::running, S::pending}, 1},
      {R::running, {S::passed, S::skipped}, std::nullopt},
      {R::completed, {S::passed, S::pending}, std::nullopt},
      {R::aborted, {S::running}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(current_stage_of(c.state, stages(c.stages)), c.current) << core::enum_text(c.state);
}

class RolloutViews : public testing::StoreViewsTest {};

// One rollout with three stages and three agents: canary gets the agent that is done, rest gets
// one that is behind and one that has moved on, and empty gets none. Each stage then shows a
// different result for the same view code.
TEST_F(RolloutViews, ProgressOfARollout) {
  const Uuid ann = user("Ann");
  const Uuid bob = user("Bob");
  revisions(7);
  change_set(1, 3);  // merged at the from revision: not delivered
  change_set(2, 4);
  // Merged at the to revision itself, which still counts: the range is above 3 and up to 6, so
  // change sets 2 and 3 are delivered.
  change_set(3, 6);
  auto t = tx();
  // The last JSON object of each stage differs on purpose: approval as true with a window,
  // approval as the text "yes", and no keys. Only the boolean is read as approval, and missing
  // windows become an empty list.
  store::RolloutCreate create{
      .id = Uuid::v7(),
      .number = 7,
      .agent_kind = core::AgentKind::vector,
      .from_revision_id = 3,
      .to_revision_id = 6,
      .policy_name = "default",
      .guardrails = json(R"({"maxNotReporting":5})"),
      .created_by = ann,
      .stages = {{"canary", json(R"({"matchLabels":{"env":"dev"}})"), 5400,
                  json(R"({"approval":true,"windows":["mon 09:00-17:00"]})")},
                 {"rest", json("{}"), 0, json(R"({"approval":"yes"})")},
                 {"empty", json("{}"), 0, json("{}")}}};
  auto rollout = ok(store::insert_rollout(t, tenant_, create));
  // Two artifacts, so that an agent's desired and applied hashes can agree or differ.
  ok(
      t.execute("INSERT INTO artifact (tenant_id, hash, agent_kind, content, size) VALUES "
                "($1, '\\x01', 'vector', 'a', 1), ($1, '\\x02', 'vector', 'b', 1)",
                tenant_));
  const Uuid done = create_agent(t, tenant_);
  const Uuid behind = create_agent(t, tenant_);
  const Uuid later = create_agent(t, tenant_);
  // Counts as applied: it wants the rollout's to revision, 6, and its applied artifact is the
  // desired one.
  ok(
      t.execute("UPDATE agent_instance SET desired_revision_id = 6, desired_artifact = '\\x01', "
                "applied_artifact = '\\x01' WHERE id = $1",
                done));
  // Wants the right revision but still runs the other artifact, so it must not count.
  ok(
      t.execute("UPDATE agent_instance SET desired_revision_id = 6, desired_artifact = '\\x02', "
                "applied_artifact = '\\x01' WHERE id = $1",
                behind));
  // Its artifacts agree, but it wants revision 7 and not 6. Without the check on the revision it
  // would be counted for this rollout.
  ok(
      t.execute("UPDATE agent_instance SET desired_revision_id = 7, desired_artifact = '\\x01', "
                "applied_artifact = '\\x01' WHERE id = $1",
                later));
  // Stage 1 has two agents of which none has applied, so its count is 0. Stage 2 has no assignment
  // at all, so its count is absent and not 0.
  ok(
      t.execute("INSERT INTO rollout_assignment (tenant_id, rollout_id, agent_instance_id, "
                "stage_idx) VALUES ($1, $2, $3, 0), ($1, $2, $4, 1), ($1, $2, $5, 1)",
                tenant_, rollout.id, done, behind, later));
  // Passed moves the current stage on to 1. The observed 7 lies above the limit of 5, so the
  // guardrail reads as not ok although the stage has passed: the two are independent.
  ok(
      t.execute("UPDATE rollout_stage SET state = 'passed', approved_by = $3, guardrails = "
                "'{\"notReporting\":7}', bake_time = '-5 seconds' WHERE tenant_id = $1 AND "
                "rollout_id = $2 AND idx = 0",
                tenant_, rollout.id, bob));
  // The fraction is dropped and not rounded up: 90.7 seconds become 90, shown as 1m30s.
  ok(
      t.execute("UPDATE rollout_stage SET bake_time = '90.7 seconds' WHERE tenant_id = $1 AND "
                "rollout_id = $2 AND idx = 1",
                tenant_, rollout.id));
  ok(t.commit());

  auto r = tx();
  auto row = ok(store::select_rollout_by_id(r, tenant_, rollout.id));
  ASSERT_TRUE(row);
  auto view = load_rollout_progress_view(r, tenant_, *row);
  // An assertion and not an expectation, because the lines below dereference the view.
  ASSERT_THAT(view, testing::IsOk());
  EXPECT_EQ(view->change_sets, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(view->current_stage, 1);
  EXPECT_EQ(view->created_by->display_name, "Ann");
  ASSERT_EQ(view->stages.size(), 3u);
  const auto& canary = view->stages[0];
  const auto& rest = view->stages[1];
  const auto& empty = view->stages[2];
  EXPECT_EQ(canary.agents_applied, 1);
  EXPECT_EQ(rest.agents_applied, 0);  // one behind, one on a later revision
  EXPECT_EQ(empty.agents_applied, std::nullopt);
  EXPECT_EQ(canary.bake_time, "0s");  // negative counts as nothing
  EXPECT_EQ(rest.bake_time, "1m30s");
  EXPECT_EQ(empty.bake_time, "0s");
  EXPECT_TRUE(canary.approval);
  EXPECT_FALSE(rest.approval);
  EXPECT_EQ(core::to_json(canary.windows), "[\"mon 09:00-17:00\"]");
  EXPECT_EQ(core::to_json(empty.windows), "[]");
  EXPECT_EQ(canary.approved_by->display_name, "Bob");
  EXPECT_EQ(core::to_json(canary.guardrails),
            R"([{"name":"maxNotReporting","threshold":5.0,"value":7.0,"ok":false}])");
  EXPECT_EQ(core::to_json(rest.guardrails),
            R"([{"name":"maxNotReporting","threshold":5.0,"value":null,"ok":null}])");

  // Only the head and the tail of the text are compared. The head fixes the field order and shows
  // agents_total written as null; the tail shows that an unfinished rollout still carries
  // finished_at.
  const std::string text = core::to_json(*view);
  EXPECT_TRUE(
      text.starts_with("{\"id\":\"" + rollout.id.to_string() +
                       "\",\"number\":7,\"agent_kind\":\"vector\",\"change_sets\":[2,3],"
                       "\"from_revision\":3,\"to_revision\":6,\"policy\":\"default\","
                       "\"state\":\"running\",\"current_stage\":1,\"stages\":[{\"idx\":0,"
                       "\"name\":\"canary\",\"selector\":{\"matchLabels\":{\"env\":\"dev\"}},"
                       "\"bake_time\":\"0s\",\"state\":\"passed\",\"agents_total\":null,"
                       "\"agents_applied\":1,\"guardrails\":["))
      << text;
  EXPECT_TRUE(text.ends_with(",\"finished_at\":null}")) << text;
}

class PinViews : public testing::StoreViewsTest {};

// Six pins are made and one disappears with its agent. The other five cover matching by label,
// kind, host name and single agent, a selector that does not read, and the time before, within and
// after a pin's validity.
TEST_F(PinViews, EveryPinWithItsAgentsNow) {
  const Uuid ann = user("Ann");
  revisions(3);
  auto t = tx();
  const Uuid web1 = create_agent(t, tenant_, "vector", "web-1");
  create_agent(t, tenant_, "vector", "web-2");
  create_agent(t, tenant_, "alloy", "web-3");
  // Sets web-2 apart from the hosts that the env=prod selector should match.
  ok(t.execute("UPDATE host SET labels = labels || '{\"env\":\"dev\"}' WHERE name = 'web-2'"));
  // Effective labels carry the host's name.
  ok(t.execute("UPDATE host SET labels = labels || jsonb_build_object('host.name', name)"));
  // Deleted before the list is read. If it stayed, this vector agent would raise the count of
  // all_kinds from 3 to 4.
  const Uuid gone = create_agent(t, tenant_, "vector", "web-4");
  // A pin is aimed either by selector and kinds or by one agent, and the unused arguments stay
  // empty. The times are second offsets handed to at(); without an expiry the pin has no end.
  auto pin = [&](std::optional<boost::json::value> selector,
                 std::optional<std::vector<std::string>> kinds, std::optional<Uuid> agent,
                 std::int64_t starts, std::optional<std::int64_t> expires) {
    store::PinCreate p{.id = Uuid::v7(),
                       .selector = std::move(selector),
                       .agent_kinds = std::move(kinds),
                       .agent_instance_id = agent,
                       .revision_id = 2,
                       .reason = "hold",
                       .created_by = ann,
                       .starts_at = at(starts)};
    if (expires) p.expires_at = at(*expires);
    return ok(store::insert_pin(t, tenant_, p)).id;
  };
  // Selector and kinds must both match: web-2 falls out by its label and web-3 by its kind, which
  // leaves web-1.
  const Uuid prod_vector = pin(json(R"({"matchLabels":{"env":"prod"}})"),
                               std::vector<std::string>{"vector"}, std::nullopt, 0, std::nullopt);
  // An empty selector matches every host, so web-1, web-2 and web-3 all count.
  const Uuid all_kinds =
      pin(json("{}"), std::vector<std::string>{"vector", "alloy"}, std::nullopt, 0, 10);
  const Uuid by_name = pin(json(R"({"matchLabels":{"host.name":"WEB-3"}})"),
                           std::vector<std::string>{"alloy"}, std::nullopt, 20, std::nullopt);
  const Uuid one_agent = pin(std::nullopt, std::nullopt, web1, 0, std::nullopt);
  const Uuid forgotten = pin(std::nullopt, std::nullopt, gone, 0, std::nullopt);
  // Inserted with a valid selector and broken afterwards by the UPDATE below.
  const Uuid unreadable = pin(json(R"({"matchLabels":{"env":"prod"}})"),
                              std::vector<std::string>{"vector"}, std::nullopt, 0, std::nullopt);
  // This expression has a key but no operator. The pin must stay in the list with 0 agents and
  // must not make the whole list fail.
  ok(t.execute("UPDATE pin SET selector = '{\"matchExpressions\":[{\"key\":\"x\"}]}' WHERE id = $1",
               unreadable));
  ok(t.execute("UPDATE pin SET created_by = NULL WHERE id = $1", forgotten));
  ok(t.commit());
  // Shifts each pin by its own random amount, so the order of insertion cannot stand in for the
  // order by created_at that is checked below.
  sql("UPDATE pin SET created_at = created_at + (random() * interval '1 hour')");
  // An agent that is gone: its pin goes with it, so only the others remain.
  sql("DELETE FROM agent_instance WHERE id = $1", gone);

  auto r = tx();
  // Time 15 lies between the expiry at 10 and the start at 20, so one pin is over and another has
  // not begun.
  auto list = list_pin_views(r, tenant_, at(15));
  ASSERT_THAT(list, testing::IsOk());
  ASSERT_EQ(list->items.size(), 5u);
  for (std::size_t i = 1; i < list->items.size(); ++i)
    EXPECT_GE(list->items[i - 1].created_at, list->items[i].created_at);
  struct Case {
    Uuid id;
    std::int64_t agents;
    bool active;
  };
  // Agents are counted whether or not the pin is active: all_kinds has expired and still reports
  // 3.
  const std::vector<Case> cases = {{prod_vector, 1, true},  // web-1 (web-2 is dev)
                                   {all_kinds, 3, false},   // expired at 10
                                   {by_name, 1, false},     // starts at 20; names ignore case
                                   {one_agent, 1, true},
                                   {unreadable, 0, true}};
  for (const auto& c : cases) {
    auto it = std::find_if(list->items.begin(), list->items.end(),
                           [&](const PinView& v) { return v.id == c.id; });
    ASSERT_NE(it, list->items.end());
    EXPECT_EQ(it->agents, c.agents) << c.id.to_string();
    EXPECT_EQ(it->active_now, c.active) << c.id.to_string();
    EXPECT_EQ(it->created_by->display_name, "Ann");
  }
  auto agent_pin = std::find_if(list->items.begin(), list->items.end(),
                                [&](const PinView& v) { return v.id == one_agent; });
  // A pin on one agent writes agent_id and leaves out the selector and agent_kinds keys, while an
  // absent expiry is written as null.
  EXPECT_EQ(core::to_json(*agent_pin),
            "{\"revision\":2,\"reason\":\"hold\",\"starts_at\":\"" + core::format_rfc3339(at(0)) +
                "\",\"expires_at\":null,\"agent_id\":\"" + web1.to_string() + "\",\"id\":\"" +
                one_agent.to_string() +
                "\",\"agents\":1,\"active_now\":true,\"created_by\":{"
                "\"id\":\"" +
                ann.to_string() +
                "\",\"kind\":\"human\",\"display_name\":\"Ann\"},"
                "\"created_at\":\"" +
                core::format_rfc3339(agent_pin->created_at) + "\"}");
  auto selector_pin = std::find_if(list->items.begin(), list->items.end(),
                                   [&](const PinView& v) { return v.id == prod_vector; });
  // The reverse for a selector pin: id follows agent_kinds directly, so there is no agent_id key
  // between them.
  EXPECT_NE(core::to_json(*selector_pin)
                .find("\"expires_at\":null,\"selector\":{\"matchLabels\":{\"env\":\"prod\"}},"
                      "\"agent_kinds\":[\"vector\"],\"id\":"),
            std::string::npos);
}

// An empty list still has its items array.
TEST_F(PinViews, NoPins) {
  auto t = tx();
  auto list = list_pin_views(t, tenant_, core::now());
  ASSERT_THAT(list, testing::IsOk());
  EXPECT_EQ(core::to_json(*list), "{\"items\":[]}");
}

}  // namespace
}  // namespace td::api::views
