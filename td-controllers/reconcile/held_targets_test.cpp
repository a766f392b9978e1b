/*
 * Applies held target-set runs to a seeded tenant and checks the reported effect, the stored
 * versions and the notification that follows. held() stores a run, apply() works on it in a
 * transaction of its own, and versions() reads the outcome back. The set "web" starts with version
 * 1, which holds ten targets, k101 to k110, and belongs to no run. The expected numbers are all
 * differences from that version.
 */
#include "td-controllers/reconcile/held_targets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-store/targets.hpp"
#include "testing/result_matchers.hpp"
#include "testing/spec_rows.hpp"
#include "testing/store_agents.hpp"
#include "testing/store_spec.hpp"
#include "testing/target_sets.hpp"
#include "testing/test_renderers.hpp"

namespace td::controllers {
namespace {

using core::Uuid;
using td::testing::ok;
using td::testing::spec_file_text;
using td::testing::SpecRow;
using td::testing::target_members;

// Lists the composed instance keys and the targets they were given.
class ListingRenderer : public td::testing::ComposingRenderer {
 public:
  // The agent's context and the secrets are ignored, so the text depends on the composed
  // configuration alone and changes when an instance's targets change.
  spec::RenderOutcome render(const spec::EffectiveConfig& config, const spec::AgentRenderContext&,
                             const spec::SecretVersions&) const override {
    std::string out;
    for (const auto& [key, instance] : config.instances)
      out += key + " " + core::to_json_text(instance.options) + "\n";
    return out;
  }
};

// Uses the store's own writer, so the list has the form that the code under test reads back.
boost::json::value payload_of(const std::vector<store::Endpoint>& list) {
  return boost::json::object{{"targets", boost::json::parse(store::endpoints_to_json_text(list))}};
}

class HeldTargetRunTest : public td::testing::StoreTenantTest {
 protected:
  void SetUp() override {
    StoreTenantTest::SetUp();
    // Only this kind gets a renderer, which is why the agents below are created as "vector".
    table_.set(core::AgentKind::vector, std::make_shared<ListingRenderer>());
    rendering_.renderers = &table_;
    auto t = tx();
    td::testing::seed_probe_of_web(t, tenant_, "{}");
    // Makes "web" a set that takes its targets from the connection "ipam", the name of the row
    // inserted below.
    td::testing::put_spec_row(
        t, tenant_,
        SpecRow{"Targets", "web", "targets/web.toml",
                spec_file_text("Targets", "web", "source = { connection = \"ipam\" }\n"), 2,
                std::nullopt, std::nullopt});
    // These three agents are the agents_total of the effect.
    for (int i = 0; i < 3; ++i) create_agent(t, tenant_, "vector");
    connection_.id = Uuid::v7();
    // Kept in the record as well as in the table: apply() hands over the record, and the guards
    // are read from there.
    connection_.limits = boost::json::parse(R"({"agents_changed_min": 0})");
    ok(
        t.execute("INSERT INTO connection (id, tenant_id, name, kind, limits) "
                  "VALUES ($1, $2, 'ipam', 'infoblox', $3)",
                  connection_.id, tenant_, connection_.limits));
    ok(t.commit());
  }

  // Commits the run in its own transaction so that the later one of apply() sees it. Passing
  // std::nullopt as the set makes a run that is no target set run.
  store::ConnectionRunRecord held(std::optional<boost::json::value> payload,
                                  std::optional<std::string> set = "web") {
    auto t = tx();
    store::NewConnectionRun run;
    run.connection_id = connection_.id;
    run.trigger = "schedule";
    run.state = "held";
    run.payload = std::move(payload);
    run.target_set = std::move(set);
    auto row = ok(store::insert_connection_run(t, tenant_, run));
    ok(t.commit());
    return row;
  }

  // The commit happens only on success and when asked for. The notification test depends on it, as
  // PostgreSQL delivers a NOTIFY at commit.
  td::Result<api::views::Effect, HeldRunError> apply(const store::ConnectionRunRecord& run,
                                                     bool commit = true) {
    auto t = tx();
    auto effect = apply_held_target_set_run(cache_, t, tenant_, connection_, run, rendering_);
    if (effect && commit) ok(t.commit());
    return effect;
  }

  // One line per version, "version:count:run", with "-" for a version that no run wrote.
  std::vector<std::string> versions() {
    auto t = tx();
    auto rows = ok(t.query(
        "SELECT version || ':' || count || ':' || coalesce(run_id::text, '-') "
        "FROM target_set_version WHERE tenant_id = $1 AND name = 'web' ORDER BY version",
        tenant_));
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(ok(r.get<std::string>(0)));
    return out;
  }

  render::SpecTreeCache cache_;
  // rendering_ points at this table, so it is declared first and destroyed last.
  render::RendererTable table_;
  render::PlanRendering rendering_;
  store::ConnectionRecord connection_;
};

TEST_F(HeldTargetRunTest, TheHeldListIsPlannedAgainAndWrittenAsTheNextVersion) {
  // The listener has to exist before the run is applied, because PostgreSQL sends a notification
  // only to sessions that are already listening.
  td::testing::PayloadListener listener(db_, "td_cache");
  // Numbers 3 to 12 make ten members, as many as version 1 has. The total alone would hide the
  // change, so the test looks at each difference.
  auto list = target_members(3, 12);  // k101, k102 removed; k111, k112 added
  list[0].attrs["zone"] = "a";        // k103 changed
  auto run = held(payload_of(list));
  auto effect = apply(run);
  ASSERT_TRUE(effect) << effect.error().message;
  EXPECT_EQ(effect->records, 10u);
  EXPECT_EQ(effect->agents_total, 3u);
  EXPECT_EQ(effect->agents_changed, 3u);  // none has a desired artifact yet
  EXPECT_EQ(effect->problem_count, 0u);
  ASSERT_TRUE(effect->targets);
  const auto& targets = *effect->targets;
  EXPECT_EQ(targets.set, "web");
  EXPECT_EQ(targets.count, 10u);
  EXPECT_EQ(targets.added, 2u);
  EXPECT_EQ(targets.removed, 2u);
  EXPECT_EQ(targets.changed, 1u);
  // Entries come in key order and are not grouped by kind of change. The unchanged k104 to k110 do
  // not appear.
  EXPECT_EQ(targets.changes,
            (std::vector<api::views::TargetChange>{{"k101", "removed"},
                                                   {"k102", "removed"},
                                                   {"k103", "changed"},
                                                   {"k111", "added"},
                                                   {"k112", "added"}}));
  EXPECT_EQ(targets.version, 2);
  EXPECT_EQ(versions(), (std::vector<std::string>{"1:10:-", "2:10:" + run.id.to_string()}));
  // Storing the held run and writing the version together cause a single message, which names the
  // tenant.
  EXPECT_EQ(listener.payloads(), std::vector<std::string>{"reconcile:" + tenant_.to_string()});

  // Applying the same list again writes nothing and sets no version.
  auto again = apply(held(payload_of(list)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->targets->version, std::nullopt);
  // Zero shows that the plan compares with version 2, just written. Against version 1 the same
  // list would give 2 + 2 + 1 = 5.
  EXPECT_EQ(again->targets->added + again->targets->removed + again->targets->changed, 0u);
  EXPECT_EQ(versions().size(), 2u);
}

TEST_F(HeldTargetRunTest, RunsThatCannotBeAppliedWriteNothing) {
  struct Case {
    const char* what;
    std::optional<boost::json::value> payload;
    std::optional<std::string> set;
    HeldRunError::Kind kind;
    std::string message;
  };
  // The cases follow the order of the checks: the set's name, then the payload, then the lookup of
  // the set. The first and the last therefore carry a good payload, so that only the intended
  // check can refuse them.
  const std::vector<Case> cases = {
      {"no target set", payload_of(target_members(1, 2)), std::nullopt,
       HeldRunError::Kind::Internal, "not a target set run"},
      {"no targets member", boost::json::object{{"other", 1}}, "web", HeldRunError::Kind::Internal,
       "held run without payload"},
      {"targets not a list", boost::json::object{{"targets", "k1"}}, "web",
       HeldRunError::Kind::Internal, "held run without payload"},
      {"an endpoint without name",
       boost::json::parse(R"({"targets":[{"key":"k","address":"10.0.0.1"}]})"), "web",
       HeldRunError::Kind::Internal, "held run without payload"},
      {"a set the spec no longer has", payload_of(target_members(1, 2)), "gone",
       HeldRunError::Kind::Conflict, "target set gone no longer exists"},
  };
  for (const auto& c : cases) {
    auto failed = apply(held(c.payload, c.set), false);
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error().kind, c.kind) << c.what;
    EXPECT_EQ(failed.error().message, c.message) << c.what;
    // The code is looked at only for a conflict, the one refusal that sets it.
    if (c.kind == HeldRunError::Kind::Conflict) {
      EXPECT_EQ(failed.error().code, "targets.gone");
    }
  }
  // The payload-less form of a held run too.
  store::ConnectionRunRecord bare;
  // This record is built in memory and not stored. It gets past the check of the set's name and is
  // refused for its missing payload.
  bare.id = Uuid::v7();
  bare.target_set = "web";
  auto failed = apply(bare, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "held run without payload");
  // After all the refusals only the seeded version is left.
  EXPECT_EQ(versions(), std::vector<std::string>{"1:10:-"});
}

}  // namespace
}  // namespace td::controllers
