/*
 * Checks revision resolution against real rows and, for the pinned check, against lookups built by
 * hand. The fixture commits revisions, two vector agents and a release; each test then opens its
 * own transaction, changes pins, rollouts or releases, loads the lookup and resolves from it.
 * Going through the database also covers what the loading must leave out, such as expired pins and
 * finished rollouts.
 */
#include "td-render/reconcile/revisions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/spec_rows.hpp"
#include "testing/store_spec.hpp"

namespace td::render {
namespace {

using core::Uuid;
using td::testing::ok;

// A pin as a test writes it: for the agent, or a selector (JSON) for kinds.
struct PinSpec {
  std::int64_t revision;
  // When true, selector and kinds are stored as NULL whatever they hold here, and the pin names
  // agent_ instead.
  bool agent_pin;
  std::string selector = "{}";
  std::string kinds = "{vector}";
  std::string created = "0";  // seconds before now
  std::string starts = "0";   // seconds before now (negative: in the future)
  std::string expires = "";   // seconds before now; empty: never
};

class RevisionResolutionTest : public td::testing::StoreTenantTest {
 protected:
  // Committed, because the tests read these rows from transactions of their own.
  void SetUp() override {
    StoreTenantTest::SetUp();
    auto t = tx();
    td::testing::add_spec_revisions(t, tenant_, 9);
    agent_ = create_agent(t, tenant_, "vector");
    other_ = create_agent(t, tenant_, "vector");
    // The release points to revision 2 so that it can be told from the fallback, revision 1.
    ok(t.execute(
        "UPDATE release SET revision_id = 2 WHERE tenant_id = $1 AND agent_kind = 'vector'",
        tenant_));
    ok(t.commit());
  }

  // Each age is subtracted from now(), so a starts of -3600 lies an hour ahead. In PostgreSQL
  // now() stands still within a transaction, so pins added together differ by exactly the ages
  // given. The empty expires is caught before the cast, since an empty string doesn't convert to
  // float8.
  Uuid add_pin(store::Tx& t, const PinSpec& p) {
    auto id = Uuid::v7();
    ok(t.execute(
        "INSERT INTO pin (id, tenant_id, selector, agent_kinds, agent_instance_id, revision_id, "
        "reason, created_at, starts_at, expires_at) VALUES ($1, $2, "
        "CASE WHEN $3 THEN NULL ELSE $4::jsonb END, CASE WHEN $3 THEN NULL ELSE $5::agent_kind[] "
        "END, CASE WHEN $3 THEN $6::uuid END, $7, 'test', "
        "now() - make_interval(secs => $8::float8), now() - make_interval(secs => $9::float8), "
        "CASE WHEN $10 = '' THEN NULL ELSE now() - make_interval(secs => $10::float8) END)",
        id, tenant_, p.agent_pin, p.selector, p.kinds, agent_, p.revision, p.created, p.starts,
        p.expires));
    return id;
  }

  // Pins and rollouts of a single agent go to agent_; other_ has the same kind and tenant and
  // shows that they don't spill over.
  Uuid agent_;
  Uuid other_;
};

TEST_F(RevisionResolutionTest, FirstApplicableSourceDecides) {
  const core::Labels prod = {{"env", "prod"}};
  struct Case {
    const char* what;
    std::vector<PinSpec> pins;
    const char* rollout_state;  // nullptr: no rollout
    core::Labels labels;
    std::int64_t revision;
    RevisionSource source;
    int deciding_pin;  // index into pins, -1 for none
  };
  // Revisions tell the sources apart: 2 is the release, 8 the rollout, 3 to 7 are pins. In the
  // case of an agent pin against a selector pin, revision 3 is 20 seconds old and revision 5 only
  // 1 second, yet 3 is expected, as age counts only among pins of the same sort.
  const Case cases[] = {
      {"release of the kind", {}, nullptr, prod, 2, RevisionSource::release, -1},
      {"newest agent pin",
       {{3, true, "", "", "20"}, {4, true, "", "", "10"}},
       nullptr,
       prod,
       4,
       RevisionSource::pin,
       1},
      {"agent pin beats a newer selector pin",
       {{3, true, "", "", "20"}, {5, false, "{}", "{vector}", "1"}},
       nullptr,
       prod,
       3,
       RevisionSource::pin,
       0},
      {"matching selector pin, newest first",
       {{5, false, R"({"matchLabels":{"env":"prod"}})", "{vector}", "9"},
        {6, false, R"({"matchLabels":{"env":"prod"}})", "{vector,alloy}", "3"}},
       nullptr,
       prod,
       6,
       RevisionSource::pin,
       1},
      {"selector that does not match falls through to the next pin",
       {{5, false, R"({"matchLabels":{"env":"dev"}})", "{vector}", "1"},
        {6, false, "{}", "{vector}", "9"}},
       nullptr,
       prod,
       6,
       RevisionSource::pin,
       1},
      {"selector pin of other kinds",
       {{5, false, "{}", "{alloy,telegraf}"}},
       nullptr,
       prod,
       2,
       RevisionSource::release,
       -1},
      {"selector pin with no kinds",
       {{5, false, "{}", "{}"}},
       nullptr,
       prod,
       2,
       RevisionSource::release,
       -1},
      {"unreadable selector is skipped",
       {{5, false, R"("env=prod")"}, {6, false, R"([1])"}},
       nullptr,
       prod,
       2,
       RevisionSource::release,
       -1},
      {"host without labels matches only match-all selectors",
       {{5, false, R"({"matchLabels":{"env":"prod"}})"}, {7, false, "{}", "{vector}", "5"}},
       nullptr,
       {},
       7,
       RevisionSource::pin,
       1},
      {"future and expired pins are ignored",
       {{5, true, "", "", "0", "-3600"}, {6, true, "", "", "7200", "7200", "3600"}},
       nullptr,
       prod,
       2,
       RevisionSource::release,
       -1},
      {"any pin beats an active rollout",
       {{3, false, "{}"}},
       "running",
       prod,
       3,
       RevisionSource::pin,
       0},
      {"running rollout", {}, "running", prod, 8, RevisionSource::rollout, -1},
      {"paused rollout", {}, "paused", prod, 8, RevisionSource::rollout, -1},
      {"halted rollout", {}, "halted", prod, 8, RevisionSource::rollout, -1},
      {"completed rollout no longer counts", {}, "completed", prod, 2, RevisionSource::release, -1},
      {"aborted rollout no longer counts", {}, "aborted", prod, 2, RevisionSource::release, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No case commits, and the table depends on it: a match-all pin left behind by one case would
    // decide the later ones that expect the release or a rollout.
    auto t = tx();
    std::vector<Uuid> pin_ids;
    for (const auto& p : c.pins) pin_ids.push_back(add_pin(t, p));
    // The rollout covers the kind vector, but only agent_ has taken its revision.
    if (c.rollout_state)
      td::testing::add_rollout_taking(t, tenant_, "vector", 8, c.rollout_state, agent_);
    auto lookup = ok(load_release_pins_and_assignments(t, tenant_));
    auto resolved = resolve_agent_revision(lookup, agent_, core::AgentKind::vector, c.labels);
    EXPECT_EQ(resolved.revision_id, c.revision);
    EXPECT_EQ(resolved.source, c.source);
    std::optional<Uuid> pin;
    // With an index of -1 the optional stays empty, so the check below also demands that no pin is
    // reported.
    if (c.deciding_pin >= 0) pin = pin_ids[static_cast<std::size_t>(c.deciding_pin)];
    EXPECT_EQ(resolved.pin_id, pin);
    // An agent pin or a rollout of one agent leaves the other alone.
    auto other = resolve_agent_revision(lookup, other_, core::AgentKind::vector, c.labels);
    if (c.source == RevisionSource::rollout) {
      EXPECT_NE(other.source, RevisionSource::rollout);
    }
    // Limited to agent pins, because a matching selector pin rightly decides for both agents.
    if (c.deciding_pin >= 0 && c.pins[static_cast<std::size_t>(c.deciding_pin)].agent_pin) {
      EXPECT_NE(other.pin_id, resolved.pin_id);
    }
  }
}

// The kind is an argument of its own, so the id of a vector agent serves for alloy too; nothing
// here is pinned or rolled out to it. Deleting one release must leave the vector release at 2.
TEST_F(RevisionResolutionTest, AKindWithoutReleaseRunsRevisionOne) {
  auto t = tx();
  ok(t.execute("DELETE FROM release WHERE tenant_id = $1 AND agent_kind = 'alloy'", tenant_));
  auto lookup = ok(load_release_pins_and_assignments(t, tenant_));
  EXPECT_EQ(resolve_agent_revision(lookup, agent_, core::AgentKind::alloy, {}),
            (ResolvedRevision{1, RevisionSource::release, std::nullopt}));
  EXPECT_EQ(resolve_agent_revision(lookup, agent_, core::AgentKind::vector, {}).revision_id, 2);
}

// Rollouts pass by exactly the agents whose revision a pin decides.
TEST(AgentRevisionPinned, OnlyAPinThatDecidesTheRevision) {
  const auto agent = Uuid::v7();
  const core::Labels prod = {{"env", "prod"}};
  store::PinRecord own;
  own.id = Uuid::v7();
  own.agent_instance_id = agent;
  own.revision_id = 3;
  store::PinRecord telegraf_only;
  telegraf_only.id = Uuid::v7();
  // An empty selector matches every host, so the kind alone keeps this pin from a vector agent.
  telegraf_only.selector = boost::json::object{};
  telegraf_only.agent_kinds = std::vector<core::AgentKind>{core::AgentKind::telegraf};
  telegraf_only.revision_id = 4;
  // The copy keeps the id and revision of the telegraf pin; just the kind and the selector differ,
  // and those are what is tested.
  store::PinRecord prod_vector = telegraf_only;
  prod_vector.agent_kinds = std::vector<core::AgentKind>{core::AgentKind::vector};
  prod_vector.selector = boost::json::object{{"matchLabels", boost::json::object{{"env", "prod"}}}};

  // Pin, rollout and release all offer a revision here, and the pin must still be the one that
  // decides.
  RevisionLookup assigned;
  assigned.pins = {own};
  assigned.rollout_assignments[agent] = 5;
  assigned.releases[core::AgentKind::vector] = 2;
  EXPECT_TRUE(agent_revision_is_pinned(assigned, agent, core::AgentKind::vector, prod));

  RevisionLookup other_kind;
  other_kind.pins = {telegraf_only};
  EXPECT_FALSE(agent_revision_is_pinned(other_kind, agent, core::AgentKind::vector, prod));

  RevisionLookup by_labels;
  by_labels.pins = {prod_vector};
  EXPECT_TRUE(agent_revision_is_pinned(by_labels, agent, core::AgentKind::vector, prod));
  // Without labels, as for an unknown host, env=prod can't match, so the same pin no longer holds
  // the agent.
  EXPECT_FALSE(agent_revision_is_pinned(by_labels, agent, core::AgentKind::vector, {}));

  // An empty lookup ends at the fallback revision, whose source is the release and not a pin.
  EXPECT_FALSE(agent_revision_is_pinned(RevisionLookup{}, agent, core::AgentKind::vector, {}));
}

}  // namespace
}  // namespace td::render
