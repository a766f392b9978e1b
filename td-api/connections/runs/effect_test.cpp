/*
 * Checks how a planned inventory run turns into an effect, and the JSON and summary made from that
 * effect. The plain tests call the helpers on values built by hand. The EffectTest cases write
 * hosts, labels, owners and specs to the database, commit, and then compute the effect in a second
 * transaction. The plan is keyed by the ids of the inserted hosts, so it is filled while the rows
 * are written and read after the commit.
 */
#include "td-api/connections/runs/effect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "td-api/connections/inventory/plan.hpp"
#include "testing/connection_runs.hpp"
#include "td-core/json_write.hpp"

namespace td::api::connections {
namespace {

using core::Uuid;
using td::testing::ok;

using Changes = std::map<std::string, LabelChange>;
using Keys = std::vector<std::string>;

// A typed empty optional, so that "no value" can stand in the brace lists of the expected changes
// below.
std::optional<std::string> none() { return std::nullopt; }

// The value given for the inventory replaces or removes the entry at precedence 3, and then the
// highest entry left wins. With {2: "e", 3: "i"}, giving "x" yields "x" and giving nothing falls
// back to "e". With {2: "e", 5: "m"}, "x" goes in below 5 and "m" stays.
TEST(EffectiveLabelValue, TheHighestSourceLeftWins) {
  const SourceValues enrollment_and_manual = {{2, "e"}, {5, "m"}};
  const SourceValues enrollment_and_inventory = {{2, "e"}, {3, "i"}};
  struct Case {
    const char* what;
    const SourceValues& values;
    std::optional<std::string> value;
    std::optional<std::string> effective;
  };
  // The cases hold references, so the empty map needs a name that outlives the vector; a temporary
  // would dangle.
  const SourceValues nothing;
  for (const auto& c : std::vector<Case>{
           {"a value where there was none", nothing, "x", "x"},
           {"removed where there was none", nothing, none(), none()},
           {"a higher source keeps its value", enrollment_and_manual, "x", "m"},
           {"above a lower source", enrollment_and_inventory, "x", "x"},
           {"removed: the next lower source", enrollment_and_inventory, none(), "e"},
       }) {
    EXPECT_EQ(effective_label_value(c.values, kInventoryPrecedence, c.value), c.effective)
        << c.what;
  }
  EXPECT_EQ(enrollment_and_inventory.at(3), "i");  // the given values stay
}

// The position in the list is the expected precedence, so the order of the names is the rule under
// test.
TEST(LabelSourcePrecedence, InAscendingOrderUnknownLowest) {
  const std::vector<std::string> order = {"agent",     "zone",      "enrollment",
                                          "inventory", "placement", "manual"};
  for (std::size_t i = 0; i < order.size(); ++i)
    EXPECT_EQ(label_source_precedence(order[i]), static_cast<int>(i)) << order[i];
  // Names match by exact case: "Manual" counts as unknown text and ranks with "agent", not at 5.
  EXPECT_EQ(label_source_precedence("Manual"), 0);
  // Ties the constant to the mapping, since code that uses kInventoryPrecedence never passes
  // through the text.
  EXPECT_EQ(label_source_precedence(order[3]), kInventoryPrecedence);
}

TEST(ConnectionRunEffectForm, TargetsOnlyWhenPresent) {
  Effect effect;
  // The labels are given zone first, but the map keeps them by key, so the JSON below has app
  // before zone. A missing side of a change is written as null and not left out.
  effect.changes = {HostChange{"web-1", {{"zone", {none(), "a"}}, {"app", {"x", none()}}}, false}};
  auto json = serialize_connection_run_effect(effect);
  ASSERT_TRUE(json.is_object());
  // Counts the members of the whole stored form, so a field added to it has to be counted here and
  // in the 25 below.
  EXPECT_EQ(json.as_object().size(), 24u);
  EXPECT_FALSE(json.as_object().contains("targets"));
  EXPECT_EQ(core::to_json_text(json.at("changes")),
            R"([{"host":"web-1","labels":{"app":{"before":"x","after":null},)"
            R"("zone":{"before":null,"after":"a"}},"created":false}])");
  // A target set adds one member and takes none away: 24 become 25.
  effect.targets = TargetsEffect{.set = "edge"};
  EXPECT_EQ(serialize_connection_run_effect(effect).as_object().size(), 25u);
}

TEST(ConnectionRunSummary, HostCountsOrTargetSetCounts) {
  Effect effect;
  effect.records = 7;
  effect.hosts_created = 1;
  effect.hosts_changed = 2;
  effect.owners_changed = 3;
  effect.hosts_losing_labels = 4;
  effect.agents_changed = 5;
  effect.keys_changed = {"env", "zone"};
  // One listed problem against a count of 150: the 150 in the summary shows that it reports the
  // count and not the length of the list, which may have been cut.
  effect.problems = {{"k", "invalid", "bad"}};
  effect.problem_count = 150;
  effect.members_removed = 6;
  EXPECT_EQ(core::to_json_text(summarize_connection_run_effect(effect)),
            R"({"records":7,"hosts_created":1,"hosts_changed":2,"owners_changed":3,)"
            R"("hosts_losing_labels":4,"agents_changed":5,"keys_changed":["env","zone"],)"
            R"("problems":150,"members_added":0,"members_removed":6,"members_pending":0})");

  // Once targets are present, the host, owner, key, problem and member figures set above leave the
  // summary. The agent count stays, still 5 from the effect itself.
  effect.targets = TargetsEffect{.set = "edge", .count = 9, .added = 2, .removed = 1,
                                 .changed = 3, .dropped_count = 4};
  EXPECT_EQ(core::to_json_text(summarize_connection_run_effect(effect)),
            R"({"targets":9,"added":2,"removed":1,"changed":3,"dropped":4,"version":null,)"
            R"("agents_changed":5})");
  // The version is null until the target set has one; the member is there either way.
  effect.targets->version = 12;
  EXPECT_EQ(summarize_connection_run_effect(effect).at("version"), 12);
}

// Runs the computation against the test database with the fixture's tenant, tree cache and
// rendering. Tests that expect an error or need another tenant call the function directly.
class EffectTest : public td::testing::ConnectionRunsTest {
 protected:
  // Opens its own transaction, so a test must commit its rows first or they are not seen. A
  // failure is reported and an empty Effect returned, which lets the caller's checks run on
  // without touching a missing value.
  Effect compute(const Keys& keys, const InventoryPlan& plan) {
    auto t = tx();
    auto effect = compute_connection_run_effect(t, cache_, rendering_, tenant_, keys, plan);
    EXPECT_TRUE(effect) << (effect ? "" : effect.error().message);
    return effect ? *effect : Effect{};
  }
};

// Each host is one case of a planned map meeting stored label sources. A host counts as changed
// when an effective value differs, and as losing labels when an inventory value goes away, even
// one hidden by a higher source. The two counts therefore cover different hosts.
TEST_F(EffectTest, LabelChangesFollowSourcePrecedence) {
  InventoryPlan plan;
  // The plan below maps six hosts, so the 5 expected at the end shows that this count is taken
  // from the plan and not worked out again.
  plan.matched = 5;
  {
    auto t = tx();
    role_layer(t, "web", "sources.http.web");
    // The planned map drops a value that a manual one hides: no change,
    // but the host loses a label.
    const auto a = host(t, "a", R"({"role":"web"})");
    label(t, a, "inventory", "env", "prod");
    label(t, a, "manual", "env", "stage");
    plan.host_labels[a] = {};
    // This host's effective labels stay as they are, so its agent adds to the total but not to the
    // changed agents.
    agent(t, a);
    // The planned value is the current one.
    const auto b = host(t, "b");
    label(t, b, "inventory", "rack", "r1");
    plan.host_labels[b] = {{"rack", "r1"}};
    // A value where there was none.
    const auto c = host(t, "c", R"({"role":"web"})");
    plan.host_labels[c] = {{"zone", "z1"}};
    agent(t, c);
    // A placement value wins over the planned one.
    const auto d = host(t, "d");
    label(t, d, "placement", "env", "p");
    plan.host_labels[d] = {{"env", "x"}};
    // Both inventory values go: the next lower source, or nothing.
    const auto e = host(t, "e");
    label(t, e, "inventory", "env", "a");
    label(t, e, "enrollment", "env", "en");
    label(t, e, "inventory", "rack", "b");
    // An empty map means the host is planned without labels. Here env falls from "a" to the
    // enrollment's "en", and rack, which has no other source, goes from "b" to nothing.
    plan.host_labels[e] = {};
    // Not in the plan but holding inventory values.
    const auto f = host(t, "f");
    // A host missing from the plan is treated as one planned with no labels: its inventory value
    // for zone is removed.
    label(t, f, "inventory", "zone", "z");
    label(t, f, "agent", "os", "linux");  // not a managed key
    // The planned value wins over an agent's.
    const auto g = host(t, "g");
    label(t, g, "agent", "env", "ag");
    plan.host_labels[g] = {{"env", "prod"}};
    ok(t.commit());
  }
  const auto effect = compute({"env", "rack", "zone"}, plan);
  // The changed hosts are c, e, f and g. Host a keeps "stage", b keeps "r1" and d keeps "p".
  EXPECT_EQ(effect.hosts_changed, 4u);
  // These are a, e and f; e loses two values but counts once.
  EXPECT_EQ(effect.hosts_losing_labels, 3u);
  // The list is in name order and holds effective values before and after, so host a, which loses
  // just a hidden value, is not in it.
  EXPECT_EQ(effect.changes,
            (std::vector<HostChange>{
                {"c", Changes{{"zone", {none(), "z1"}}}, false},
                {"e", Changes{{"env", {"a", "en"}}, {"rack", {"b", none()}}}, false},
                {"f", Changes{{"zone", {"z", none()}}}, false},
                {"g", Changes{{"env", {"ag", "prod"}}}, false},
            }));
  // The union over the changed hosts, in key order: env from e and g, rack from e, zone from c and
  // f.
  EXPECT_EQ(effect.keys_changed, (Keys{"env", "rack", "zone"}));
  EXPECT_EQ(effect.sensitive_keys, Keys{});
  EXPECT_EQ(effect.matched, 5u);
  EXPECT_EQ(effect.owners_changed, 0u);
  // Only the agent on c, a changed host, gets another configuration.
  EXPECT_EQ(effect.agents_changed, 1u);
  EXPECT_EQ(effect.agents_total, 2u);
}

// Each host pairs a stored owner and its source with a planned owner. The same plan is computed
// twice, first with the connection setting owners and then without, so the difference comes from
// that flag alone.
TEST_F(EffectTest, OwnersFollowTheirSourcesOnlyWhenTheConnectionSetsThem) {
  InventoryPlan plan;
  // Declared outside the block because the created hosts below need the id after the transaction
  // has ended.
  Uuid web_team;
  {
    auto t = tx();
    const auto ops = team(t, "ops");
    web_team = team(t, "web");
    const auto db = team(t, "db");
    // An owner set by an admin outranks the planned one, so this host does not show up as changed.
    const auto admin = host(t, "admin-set");
    owner(t, admin, ops, "admin");
    plan.host_owners[admin] = web_team;
    const auto enrolled = host(t, "enrolled");
    owner(t, enrolled, ops, "enrollment");
    plan.host_owners[enrolled] = web_team;
    // Nothing is planned and the stored owner did not come from the inventory, so there is nothing
    // to take away.
    const auto sourceless = host(t, "sourceless");
    owner(t, sourceless, ops, std::nullopt);
    plan.host_owners[sourceless] = std::nullopt;
    // An owner of no known source outranks the inventory: setting it is refused.
    const auto sourceless_planned = host(t, "sourceless-planned");
    owner(t, sourceless_planned, ops, std::nullopt);
    plan.host_owners[sourceless_planned] = web_team;
    // An enrollment owner stays when the plan names none; a missing plan entry takes away just
    // what the inventory set.
    const auto enrolled_unplanned = host(t, "enrolled-unplanned");
    owner(t, enrolled_unplanned, ops, "enrollment");
    // With an inventory owner and no entry in the plan, the owner is removed: "ops" becomes
    // nothing.
    const auto inventory_gone = host(t, "inventory-gone");
    owner(t, inventory_gone, ops, "inventory");
    const auto inventory_same = host(t, "inventory-same");
    owner(t, inventory_same, ops, "inventory");
    plan.host_owners[inventory_same] = ops;
    const auto unowned = host(t, "unowned");
    plan.host_owners[unowned] = db;
    ok(t.commit());
  }
  // One created host comes with an owner and one without, so creation adds one to the owner count.
  plan.creates = {{"new-1", {{"rack", "r1"}}, web_team}, {"new-2", {{"tier", "t"}}, std::nullopt}};

  plan.sets_owners = true;
  auto effect = compute({}, plan);
  EXPECT_EQ(effect.owners_changed, 4u);  // three hosts and one created host
  // Created hosts are left out of this count: enrolled, inventory-gone and unowned make 3, while
  // new-1 raises the owner count alone to 4.
  EXPECT_EQ(effect.hosts_changed, 3u);
  EXPECT_EQ(effect.changes, (std::vector<HostChange>{
                                {"enrolled", Changes{{"owner", {"ops", "web"}}}, false},
                                {"inventory-gone", Changes{{"owner", {"ops", none()}}}, false},
                                {"unowned", Changes{{"owner", {none(), "db"}}}, false},
                            }));
  // Created hosts bring their keys; "owner" is never one.
  EXPECT_EQ(effect.keys_changed, (Keys{"rack", "tier"}));
  EXPECT_EQ(effect.hosts_created, 2u);
  EXPECT_EQ(effect.hosts_losing_labels, 0u);

  // Now the planned owners of existing hosts are ignored and inventory-gone keeps its owner. The 1
  // that remains is new-1, which is still created with its owner.
  plan.sets_owners = false;
  effect = compute({}, plan);
  EXPECT_EQ(effect.owners_changed, 1u);
  EXPECT_EQ(effect.hosts_changed, 0u);
  EXPECT_TRUE(effect.changes.empty());
}

// Uses 150 hosts and 150 problems against list limits of 100, so a count taken from a cut list
// would show as 100.
TEST_F(EffectTest, ListsAreCutWhileTheCountsKeepEverything) {
  InventoryPlan plan;
  {
    auto t = tx();
    // Inserted backwards, so that id order is not name order.
    for (int i = 149; i >= 0; --i)
      plan.host_labels[host(t, fmt::format("h{:03}", i))] = {{"rack", "r"}};
    ok(t.commit());
  }
  // The codes alternate from one problem to the next, so a list regrouped by code would not match
  // the plain first hundred expected below.
  const char* codes[] = {"duplicate", "invalid", "unmatched"};
  for (int i = 0; i < 150; ++i)
    plan.problems.push_back({fmt::format("k{}", i), codes[i % 3], "why"});
  plan.records.resize(2);
  plan.dropped = 100;

  const auto effect = compute({"rack"}, plan);
  EXPECT_EQ(effect.hosts_changed, 150u);
  // Stops the test on a wrong size, since front() and back() on an empty list are undefined.
  ASSERT_EQ(effect.changes.size(), 100u);
  // The first hundred by name are h000 to h099. Cutting before sorting would keep other hosts,
  // because the ids run the other way.
  EXPECT_EQ(effect.changes.front().host, "h000");
  EXPECT_EQ(effect.changes.back().host, "h099");
  EXPECT_EQ(effect.problem_count, 150u);
  EXPECT_EQ(effect.problems,
            std::vector<RecordProblem>(plan.problems.begin(), plan.problems.begin() + 100));
  // The two planned records and the hundred left out; the problems count
  // no record of their own.
  EXPECT_EQ(effect.records, 102u);
}

// Each pushed record counts once, whatever problems it carries: left out
// for its key, planned although another record creates its host, or
// planned without a name that does not fit.
TEST_F(EffectTest, RecordsCountEveryPushedRecordOnce) {
  // The connection exists in memory alone; planning gets it as an argument, with an empty config.
  store::ConnectionRecord connection;
  connection.id = Uuid::v7();
  connection.name = "inv";
  connection.config = boost::json::object{};
  // Keys are compared trimmed and without regard to case, so " A " repeats "a"; the host names
  // "x1" and "X1" meet in the same way.
  const std::vector<InputRecord> pushed = {
      {"a", "x1", {}, std::nullopt},
      {"b", "X1", {}, std::nullopt},  // another record creates host x1
      {" A ", std::nullopt, {}, std::nullopt},  // repeated key
      {"", std::nullopt, {}, std::nullopt},     // empty key
      {"c", "   ", {}, std::nullopt},           // blank name
      {"d", std::string(256, 'n'), {}, std::nullopt},  // name too long
      {"e", std::nullopt, {}, std::nullopt},
  };
  InventoryPlan plan;
  {
    auto t = tx();
    plan = ok(plan_inventory_records(t, tenant_, connection, {}, pushed));
  }
  // Planned are a, b, c, d and e. The repeated and the empty key are left out, and 5 planned plus
  // 2 left out give the 7 pushed.
  ASSERT_EQ(plan.records.size(), 5u);
  const auto effect = compute({}, plan);
  EXPECT_EQ(effect.records, pushed.size());
  // Host e takes its name from the record's key, as the record has none. Records b, c and d create
  // nothing.
  EXPECT_EQ(effect.hosts_created, 2u);  // x1 and e
  EXPECT_EQ(effect.problem_count, plan.problems.size());
}

// Four keys change, and three of them are selected on, each by another kind of rule: env by a role
// binding, zone by a secret's grant, tier by an approval policy. Rack changes but no rule selects
// on it; "other" is selected on but does not change. Neither is sensitive.
TEST_F(EffectTest, SensitiveKeysAreChangedKeysThatAccessRulesSelectOn) {
  InventoryPlan plan;
  {
    auto t = tx();
    const auto readers = team(t, "readers");
    // The second selector has text where a table of labels belongs. It must add no key and must
    // not fail the computation.
    const char* scopes[] = {R"({"matchLabels":{"env":"prod"}})",
                            R"({"matchLabels":"not a table"})"};
    for (const char* scope : scopes)
      ok(t.execute("INSERT INTO role_binding (id, tenant_id, team_id, role, scope_kind, "
                   "scope_selector) VALUES ($1, $2, $3, 'viewer', 'selector', $4::jsonb)",
                   Uuid::v7(), tenant_, readers, std::string_view(scope)));
    // A binding for the whole tenant has no selector, so the computation has to cope with a null
    // scope_selector.
    ok(t.execute("INSERT INTO role_binding (id, tenant_id, team_id, role, scope_kind) "
                 "VALUES ($1, $2, $3, 'operator', 'tenant')",
                 Uuid::v7(), tenant_, readers));
    td::testing::put_spec_row(
        t, tenant_,
        td::testing::SpecRow{
            "Secret", "db", "secrets/db.toml",
            td::testing::spec_file_text("Secret", "db", "grant = { matchLabels = { zone = \"z\" } }\n"),
            2, std::nullopt, std::nullopt});
    td::testing::put_spec_row(
        t, tenant_,
        td::testing::SpecRow{"ApprovalPolicy", "gold", "policies/approval/gold.toml",
                             td::testing::spec_file_text(
                                 "ApprovalPolicy", "gold",
                                 "anyHost = { matchLabels = { tier = \"gold\", other = \"x\" } }\n"),
                             2, std::nullopt, std::nullopt});
    plan.host_labels[host(t, "a")] = {{"env", "e"}, {"rack", "r"}, {"tier", "t"}, {"zone", "z"}};
    ok(t.commit());
  }
  const auto effect = compute({"env", "rack", "tier", "zone"}, plan);
  EXPECT_EQ(effect.keys_changed, (Keys{"env", "rack", "tier", "zone"}));
  EXPECT_EQ(effect.sensitive_keys, (Keys{"env", "tier", "zone"}));
}

// A tenant with a host and an agent but no specs at all: the computation must succeed, with the
// label change reported and no sensitive keys.
TEST_F(EffectTest, ATenantWithoutRevisions) {
  const auto bare = *Uuid::parse("0190c0de-0000-7000-8000-0000000000cc");
  {
    // The tenant row is written through platform_tx and committed first, since the rows below
    // refer to it from a transaction of that tenant.
    auto t = platform_tx();
    ok(t.execute("INSERT INTO tenant (id, slug, display_name, shard) VALUES ($1, 'bare', 'bare', 0)",
                 bare));
    ok(t.commit());
  }
  InventoryPlan plan;
  {
    auto t = tx(bare);
    const auto h = Uuid::v7();
    ok(t.execute("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, 'a')", h, bare));
    ok(t.execute("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
                 "VALUES ($1, $2, $3, 'vector', 'x')",
                 Uuid::v7(), bare, h));
    plan.host_labels[h] = {{"env", "e"}};
    ok(t.commit());
  }
  auto t = tx(bare);
  // Called directly because compute() is bound to the fixture's tenant.
  auto effect = compute_connection_run_effect(t, cache_, rendering_, bare, {"env"}, plan);
  ASSERT_TRUE(effect) << effect.error().message;
  EXPECT_EQ(effect->keys_changed, Keys{"env"});
  EXPECT_EQ(effect->sensitive_keys, Keys{});
  // The agent counts towards the total although the tenant has no specs to render from.
  EXPECT_EQ(effect->agents_total, 1u);
}

// A spec that does not parse has to surface as an error. An effect without it could lack a
// sensitive key, and the run's approver is chosen by those keys.
TEST_F(EffectTest, AHeadSpecThatDoesNotLoadFailsTheComputation) {
  InventoryPlan plan;
  {
    auto t = tx();
    td::testing::put_spec_row(t, tenant_,
                              td::testing::SpecRow{"Secret", "db", "secrets/db.toml",
                                                   "not toml = = =", 2, std::nullopt,
                                                   std::nullopt});
    plan.host_labels[host(t, "a")] = {{"env", "e"}};
    ok(t.commit());
  }
  auto t = tx();
  // Called directly because compute() would report the expected error as a test failure.
  auto effect = compute_connection_run_effect(t, cache_, rendering_, tenant_, {"env"}, plan);
  ASSERT_FALSE(effect);
  EXPECT_NE(effect.error().message.find("does not parse"), std::string::npos)
      << effect.error().message;
}

}  // namespace
}  // namespace td::api::connections
