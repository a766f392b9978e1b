/*
 * Runs target-set changes against a test database and checks what they leave behind: the run's
 * row, the set's versions, the notifications and the audit events. The first fixture seeds a set
 * with ten targets and three agents, and its run helper pushes a list in a transaction of its own
 * and commits it. The second varies how many of a hundred agents read the set, to find the edges
 * of the guard on changed agents through the dry run. The third builds on the first and inserts
 * held runs directly, so that payloads of any shape can be applied.
 */
#include "td-api/connections/targets/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "td-store/audit.hpp"
#include "td-store/targets.hpp"
#include "testing/log_capture.hpp"
#include "testing/result_matchers.hpp"
#include "testing/spec_rows.hpp"
#include "testing/store_agents.hpp"
#include "testing/store_spec.hpp"
#include "testing/target_sets.hpp"
#include "testing/test_renderers.hpp"

namespace td::api::connections {
namespace {

namespace json = boost::json;
using core::Uuid;
using td::testing::ok;
using td::testing::spec_file_text;
using td::testing::SpecRow;
using td::testing::target_members;

// Lists the composed instance keys and the targets they were given.
class ListingRenderer : public td::testing::ComposingRenderer {
 public:
  // An instance's options are part of the text, so a new list of targets gives an agent that reads
  // the set another configuration.
  spec::RenderOutcome render(const spec::EffectiveConfig& config, const spec::AgentRenderContext&,
                             const spec::SecretVersions&) const override {
    std::string out;
    for (const auto& [key, instance] : config.instances)
      out += key + " " + core::to_json_text(instance.options) + "\n";
    return out;
  }
};

// The same form that run_target_set stores for a held run, so it serves both as the expected
// payload and as input for applying one.
json::value payload_of(const std::vector<store::Endpoint>& list) {
  return json::object{{"targets", json::parse(store::endpoints_to_json_text(list))}};
}

// Three Vector agents read the set "web", whose version 1 holds ten
// targets; the connection's guard on changed agents is off.
class TargetSetRunTest : public td::testing::StoreTenantTest {
 protected:
  void SetUp() override {
    StoreTenantTest::SetUp();
    table_.set(core::AgentKind::vector, std::make_shared<ListingRenderer>());
    // rendering_ keeps a pointer to table_, so both are members and live as long as the test.
    rendering_.renderers = &table_;
    auto t = tx();
    td::testing::seed_probe_of_web(t, tenant_, "{}");
    td::testing::put_spec_row(
        t, tenant_,
        SpecRow{"Targets", "web", "targets/web.toml",
                spec_file_text("Targets", "web", "source = { connection = \"cmdb\" }\n"), 2,
                std::nullopt, std::nullopt});
    for (int i = 0; i < 3; ++i) create_agent(t, tenant_, "vector");
    connection_.id = Uuid::v7();
    connection_.name = "cmdb";
    // With three agents the count of changed ones cannot pass a minimum of 100, whatever the
    // percentage gives.
    connection_.limits = json::parse(R"({"agents_changed_min": 100})");
    // The code under test takes the limits from the connection_ record it is handed, so a test may
    // change them there without touching this row.
    ok(
        t.execute("INSERT INTO connection (id, tenant_id, name, kind, limits) "
                  "VALUES ($1, $2, 'cmdb', 'inventory', $3)",
                  connection_.id, tenant_, connection_.limits));
    // The helpers below open their own transactions and would not see the seeded rows without this
    // commit.
    ok(t.commit());
    set_.source.connection = "cmdb";
  }

  store::ConnectionRunRecord run(std::vector<store::Endpoint> list, std::string set = "web") {
    auto t = tx();
    // The builder captures by reference, which is fine because it is used during the call to
    // run_target_set and not kept here.
    RunAuditBuilder audit = [&](json::value details) {
      auto event = store::default_audit_event();
      event.actor_kind = "system";
      event.action = "connection.run";
      event.object_kind = "connection";
      event.object_id = connection_.id.to_string();
      event.details = std::move(details);
      return event;
    };
    auto stored = ok(run_target_set(
        cache_, rendering_, t, tenant_, connection_, store::RunTrigger::push,
        TargetSetChange{std::move(set), &set_, std::move(list), {}}, std::nullopt, audit));
    ok(t.commit());
    return stored;
  }

  Effect effect_of(const store::ConnectionRunRecord& run) {
    auto effect = read_effect(run.effect);
    // ASSERT macros need a function that returns void, so a failure is noted with EXPECT and an
    // empty effect is returned.
    EXPECT_TRUE(effect) << core::to_json_text(run.effect);
    return effect ? *effect : Effect{};
  }

  std::vector<std::string> versions(std::string_view set = "web") {
    auto t = tx();
    // One line per version, as version:count:run, with "-" where no run wrote it: the seeded
    // version is "1:10:-". The order is by number, so version 10 follows 9.
    auto rows =
        ok(t.query("SELECT version || ':' || count || ':' || coalesce(run_id::text, '-') "
                   "FROM target_set_version WHERE tenant_id = $1 AND name = $2 ORDER BY version",
                   tenant_, set));
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(ok(r.get<std::string>(0)));
    return out;
  }

  std::string state_of(const Uuid& run) {
    auto t = tx();
    // The second word tells whether the payload is null: "replaced true" is a replaced run that no
    // longer holds its list.
    return ok(t.query_value<std::string>(
        "SELECT state::text || ' ' || (payload IS NULL)::text FROM connection_run WHERE id = $1",
        run));
  }

  render::SpecTreeCache cache_;
  render::RendererTable table_;
  render::PlanRendering rendering_;
  store::ConnectionRecord connection_;
  spec::Targets set_;
};

TEST_F(TargetSetRunTest, AnAppliedRunWritesTheNextVersionUnlessTheListIsTheSame) {
  // Both listeners are set up before the first run, since PostgreSQL delivers a notification just
  // to sessions that already listen when it is committed.
  td::testing::PayloadListener cache(db_, "td_cache");
  td::testing::PayloadListener events(db_, "td_events");
  // The bounds are inclusive and give the keys k101 to k111: the ten seeded targets and one more.
  auto list = target_members(1, 11);
  auto first = run(list);
  EXPECT_EQ(first.state, store::RunState::applied);
  EXPECT_EQ(first.approver, std::nullopt);
  EXPECT_EQ(first.payload, std::nullopt);
  EXPECT_EQ(first.target_set, "web");
  EXPECT_EQ(effect_of(first).targets->version, 2);
  EXPECT_EQ(effect_of(first).targets->added, 1u);
  EXPECT_EQ(effect_of(first).records, 11u);
  EXPECT_EQ(versions(), (std::vector<std::string>{"1:10:-", "2:11:" + first.id.to_string()}));
  // One reconcile for the one version written. The check after the second run expects an empty
  // list, so it looks at what has arrived since this call.
  EXPECT_EQ(cache.payloads(), std::vector<std::string>{"reconcile:" + tenant_.to_string()});
  auto sent = events.payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("connection.run_applied"), std::string::npos);

  // The same list again: applied, no version, no reconcile.
  auto again = run(list);
  EXPECT_EQ(again.state, store::RunState::applied);
  EXPECT_EQ(effect_of(again).targets->version, std::nullopt);
  EXPECT_EQ(versions().size(), 2u);
  EXPECT_TRUE(cache.payloads().empty());

  // The same targets in another order are another text: a new version,
  // though nothing is added, removed or changed.
  std::reverse(list.begin(), list.end());
  auto reordered = run(list);
  const auto targets = *effect_of(reordered).targets;
  EXPECT_EQ(targets.added + targets.removed + targets.changed, 0u);
  EXPECT_EQ(targets.version, 3);

  // An endpoint without attributes is stored without "attrs".
  auto t = tx();
  auto content = ok(store::select_target_set_version_content(t, tenant_, "web", 3));
  ASSERT_TRUE(content);
  // After the reversal the last target of the list, k111, stands first.
  EXPECT_EQ(store::endpoints_to_json_text({content->front()}),
            R"([{"key":"k111","address":"10.0.0.11","name":"n"}])");
}

TEST_F(TargetSetRunTest, TheFirstVersionOfASetAndOnlyTwentyKept) {
  auto first = run(target_members(1, 2), "fresh");
  EXPECT_EQ(effect_of(first).targets->version, 1);
  // Two lists in turn: every run writes a version.
  for (int i = 2; i <= 25; ++i) run(target_members(1, i % 2 == 0 ? 1 : 2), "fresh");
  // The first run and the 24 of the loop write the versions 1 to 25, of which the latest twenty, 6
  // to 25, remain. The lists alternate between two targets and one, so neighbours always differ,
  // and losing one target is too little to be held.
  auto kept = versions("fresh");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.size(), 20u);
  EXPECT_TRUE(kept.front().starts_with("6:")) << kept.front();
  EXPECT_TRUE(kept.back().starts_with("25:")) << kept.back();
}

// Ten targets now: removing three passes (the larger of 3 and 10 × 20 %),
// removing four is held for an operator with the list as its payload.
TEST_F(TargetSetRunTest, RemovingMoreThanTheSetAllowsIsHeld) {
  // The list keeps k101 to k106 of the ten, so four go, one more than the three allowed.
  auto held = run(target_members(1, 6));
  EXPECT_EQ(held.state, store::RunState::held);
  EXPECT_EQ(held.exceeded, std::vector<std::string>{"targets_removed"});
  EXPECT_EQ(held.approver, "operator");
  ASSERT_TRUE(held.payload);
  EXPECT_EQ(*held.payload, payload_of(target_members(1, 6)));
  EXPECT_EQ(effect_of(held).targets->removed, 4u);
  EXPECT_EQ(effect_of(held).targets->version, std::nullopt);
  // A held run leaves the set alone; the seeded version is still the only one.
  EXPECT_EQ(versions(), std::vector<std::string>{"1:10:-"});

  // A second held push for the same set replaces the first.
  auto second = run(target_members(1, 5));
  EXPECT_EQ(second.state, store::RunState::held);
  EXPECT_EQ(state_of(held.id), "replaced true");

  // Three removals are exactly the limit, and a guard trips above it, not at it.
  auto applied = run(target_members(1, 7));
  EXPECT_EQ(applied.state, store::RunState::applied);
  EXPECT_EQ(effect_of(applied).targets->removed, 3u);
  EXPECT_EQ(versions().size(), 2u);
  // Every run leaves one audit event.
  auto t = tx();
  // There were three runs, two held and one applied. Replacing the first held run adds no event
  // under this action.
  EXPECT_EQ(ok(t.query_value<std::int64_t>(
                "SELECT count(*) FROM audit_event WHERE action = 'connection.run'")),
            3);
}

TEST_F(TargetSetRunTest, TheConnectionsGuardOnChangedAgentsHoldsToo) {
  // With both figures at 0 a single changed agent is too many, so adding one target, which removes
  // none, is enough to be held.
  connection_.limits = json::parse(R"({"agents_changed_min": 0, "agents_changed_percent": 0})");
  auto held = run(target_members(1, 11));
  EXPECT_EQ(held.exceeded, std::vector<std::string>{"agents_changed"});
  auto both = run(target_members(1, 5));
  EXPECT_EQ(both.exceeded, (std::vector<std::string>{"agents_changed", "targets_removed"}));
}

// A hundred Vector agents, of which those labelled env=prod read the set
// "web": the connection's guard on changed agents at its edges, as the
// dry run and the run judge it.
class TargetSetRunAgentsGuard : public td::testing::StoreTenantTest {
 protected:
  void SetUp() override {
    StoreTenantTest::SetUp();
    table_.set(core::AgentKind::vector, std::make_shared<ListingRenderer>());
    rendering_.renderers = &table_;
    auto t = tx();
    // An agent reads the set only if its host is labelled env=prod, which lets a test choose the
    // number of agents affected by relabelling hosts.
    td::testing::seed_probe_of_web(t, tenant_, "{ matchLabels = { env = \"prod\" } }");
    for (int i = 0; i < 100; ++i) create_agent(t, tenant_, "vector");
    ok(t.commit());
    // No connection row is stored, since this fixture does nothing but dry runs and those take the
    // connection from the record.
    connection_.id = Uuid::v7();
    connection_.name = "cmdb";
    set_.source.connection = "cmdb";
  }

  // The guards a new list trips when the first `taking` agents read the set.
  std::vector<std::string> exceeded(std::int64_t taking, std::string_view limits) {
    // The transaction is never committed, so the labels set for one case are gone before the next.
    auto t = tx();
    // Agents are numbered by id from 1, and the hosts of the first $1 become prod and the others
    // dev. With 28 passed in, 28 agents read the set and 72 do not.
    ok(t.execute("UPDATE host h SET labels = jsonb_build_object('env', CASE WHEN a.n <= $1 "
                 "THEN 'prod' ELSE 'dev' END) FROM (SELECT host_id, row_number() OVER "
                 "(ORDER BY id) AS n FROM agent_instance) a WHERE h.id = a.host_id",
                 taking));
    connection_.limits = json::parse(limits);
    auto preview = ok(preview_target_set_run(cache_, rendering_, t, tenant_, connection_,
                                             TargetSetChange{"web", &set_, target_members(1, 11), {}}));
    // Confirms that the relabelling took effect before the guards are judged. The total is all
    // hundred agents, not those that read the set.
    EXPECT_EQ(preview.effect.agents_changed, static_cast<std::uint64_t>(taking));
    EXPECT_EQ(preview.effect.agents_total, 100u);
    return preview.exceeded;
  }

  render::SpecTreeCache cache_;
  render::RendererTable table_;
  render::PlanRendering rendering_;
  store::ConnectionRecord connection_;
  spec::Targets set_;
};

TEST_F(TargetSetRunAgentsGuard, TheShareIsRoundedDownAfterTheDivisionAndTheMinimumWins) {
  // The pairs sit on either side of an edge. At 5 percent the share of 100 agents is 5, so the
  // minimum of 12 counts: 12 pass and 13 trip. At 29 percent, 28 pass and 29 trip, which fits a
  // share divided first: in doubles 0.29 × 100 is just under 29 and rounds down to 28.
  struct Case {
    std::int64_t taking;
    const char* limits;
    bool trips;
  } cases[] = {
      {28, R"({"agents_changed_percent": 29, "agents_changed_min": 0})", false},
      {29, R"({"agents_changed_percent": 29, "agents_changed_min": 0})", true},
      {10, "{}", false},  // a tenth of 100, and the minimum 10
      {11, "{}", true},
      {12, R"({"agents_changed_percent": 5, "agents_changed_min": 12})", false},
      {13, R"({"agents_changed_percent": 5, "agents_changed_min": 12})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.taking) + " " + c.limits);
    EXPECT_EQ(exceeded(c.taking, c.limits),
              c.trips ? std::vector<std::string>{"agents_changed"} : std::vector<std::string>{});
  }
}

class HeldTargetSetRun : public TargetSetRunTest {
 protected:
  // Inserts the row without run_target_set, so the payload and the set may be missing or of a form
  // that function would not store.
  store::ConnectionRunRecord held(std::optional<json::value> payload,
                                  std::optional<std::string> set = "web") {
    auto t = tx();
    store::NewConnectionRun run;
    run.connection_id = connection_.id;
    run.trigger = "push";
    run.state = "held";
    run.approver = "operator";
    run.payload = std::move(payload);
    run.target_set = std::move(set);
    auto row = ok(store::insert_connection_run(t, tenant_, run));
    ok(t.commit());
    return row;
  }

  ApiResult<Effect> apply(const store::ConnectionRunRecord& run, bool commit = true) {
    auto t = tx();
    auto effect = apply_held_target_set_run(cache_, rendering_, t, tenant_, connection_, run);
    // Without the commit the transaction ends here and its writes are lost; a refused run is not
    // committed in any case.
    if (effect && commit) ok(t.commit());
    return effect;
  }
};

TEST_F(HeldTargetSetRun, TheHeldListIsPlannedAgainAndWrittenAsTheNextVersion) {
  td::testing::PayloadListener listener(db_, "td_cache");
  auto list = target_members(3, 12);  // k101, k102 removed; k111, k112 added
  list[0].attrs["zone"] = "a";        // k103 changed
  // Its row is committed as held first, so applying starts in a later transaction, as it would
  // after an operator's decision.
  auto run = held(payload_of(list));
  auto effect = apply(run);
  ASSERT_TRUE(effect) << effect.error().code;
  EXPECT_EQ(effect->records, 10u);
  EXPECT_EQ(effect->agents_total, 3u);
  EXPECT_EQ(effect->agents_changed, 3u);  // none has a desired artifact yet
  ASSERT_TRUE(effect->targets);
  const auto& targets = *effect->targets;
  EXPECT_EQ(targets.count, 10u);
  // k104 to k110 are in both lists with the same content and are not mentioned. The count of 10
  // above is that of the new list: two gone and two added.
  EXPECT_EQ(targets.changes, (std::vector<TargetChange>{{"k101", "removed"},
                                                        {"k102", "removed"},
                                                        {"k103", "changed"},
                                                        {"k111", "added"},
                                                        {"k112", "added"}}));
  EXPECT_EQ(targets.version, 2);
  // The new version names the held run that was accepted, not a run of its own.
  EXPECT_EQ(versions(), (std::vector<std::string>{"1:10:-", "2:10:" + run.id.to_string()}));
  EXPECT_EQ(listener.payloads(), std::vector<std::string>{"reconcile:" + tenant_.to_string()});

  // Applying the same list again writes nothing and sets no version.
  auto again = apply(held(payload_of(list)));
  ASSERT_TRUE(again);
  // The second held run has the same list, which by now is the current one.
  EXPECT_EQ(again->targets->version, std::nullopt);
  EXPECT_EQ(versions().size(), 2u);
}

// The internal errors log their texts as they are, the run's id in a
// field of the event.
TEST_F(HeldTargetSetRun, RunsThatCannotBeAppliedWriteNothing) {
  struct Case {
    const char* what;
    std::optional<json::value> payload;
    std::optional<std::string> set;
    std::string answer;
    std::string logged;  // the `error` field, or empty when nothing is logged
  };
  // The first case has a readable list, so it is the missing set alone that refuses it. The next
  // three get past that check and fail on the payload. The last has both, and is refused because
  // the head spec has no set of that name; being an answer to the caller and not an internal
  // error, it is expected to log nothing.
  const std::vector<Case> cases = {
      {"no target set", payload_of(target_members(1, 2)), std::nullopt, "500 internal",
       "not a target set run"},
      {"no targets member", json::object{{"other", 1}}, "web", "500 internal",
       "held run without payload"},
      {"targets not a list", json::object{{"targets", "k1"}}, "web", "500 internal",
       "held run without payload"},
      {"an endpoint without name", json::parse(R"({"targets":[{"key":"k","address":"10.0.0.1"}]})"),
       "web", "500 internal", "held run without payload"},
      {"a set the spec no longer has", payload_of(target_members(1, 2)), "gone",
       "409 targets.gone target set gone no longer exists", ""},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps the lines of one case out of the counts of the next.
    td::testing::LogCapture log;
    auto run = held(c.payload, c.set);
    auto failed = apply(run, false);
    ASSERT_FALSE(failed) << c.what;
    std::string got = std::to_string(failed.error().status) + " " + failed.error().code;
    // The detail is compared for the 409 alone; what an internal error has to tell is checked
    // through the log below.
    if (failed.error().status == 409) got += " " + failed.error().detail.value_or("");
    EXPECT_EQ(got, c.answer) << c.what;
    const auto events = log.lines_starting("error internal error");
    if (c.logged.empty()) {
      EXPECT_TRUE(events.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.what;
    // A prefix is enough, since the payload cases add a detail field after the run's id whose
    // wording belongs to the endpoint reader.
    EXPECT_TRUE(events[0].starts_with("error internal error error=" + c.logged + " run_id=" +
                                      run.id.to_string()))
        << c.what << ": " << events[0];
    // On the error module's own target, so a filter on it reaches them.
    EXPECT_EQ(log.lines_of("td_api::error"), events) << c.what;
  }
  // After all five cases the set still has its seeded version and no other.
  EXPECT_EQ(versions(), std::vector<std::string>{"1:10:-"});
}

}  // namespace
}  // namespace td::api::connections
