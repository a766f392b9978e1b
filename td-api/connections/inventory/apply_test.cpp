/*
 * Runs inventory pushes against a real store and checks the rows they leave: hosts, labels, owners
 * and the connection's stored records. Tests seed rows with plain SQL, let plan_inventory_records
 * decide and apply_inventory_run write, then read the tables back. Seeding, push and checks share
 * the fixture's current transaction, so they see each other's rows without a commit. Tests that
 * act between the two steps, or look at the plan, call them separately instead of through push,
 * and must read the plan before it is moved into the apply.
 */
#include "td-api/connections/inventory/apply.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/json_read.hpp"
#include "td-store/reconcile.hpp"
#include "testing/store_fixture.hpp"

namespace td::api::connections {
namespace {

using core::Uuid;
using store::Tx;
using testing::ok;

// Dereferenced unchecked, so the literal has to stay a parseable UUID. SetUp inserts the tenant
// under this id.
const Uuid tenant_a = *Uuid::parse("0190c0de-0000-7000-8000-0000000000b1");

using Labels = std::map<std::string, std::string>;

// Left-out labels become a present, empty map, not an absent one; the table test below relies on
// that when it dereferences r.labels.
InputRecord rec(std::string key, std::optional<std::string> name = std::nullopt, Labels labels = {},
                std::optional<std::string> owner = std::nullopt) {
  return InputRecord{std::move(key), std::move(name), std::move(labels), std::move(owner)};
}

// The enum columns are held as text, to compare with plain strings. The two owner fields are empty
// where the column is null.
struct HostRow {
  Uuid id;
  std::string name;
  std::string kind;
  std::string availability;
  std::optional<Uuid> owner;
  std::optional<std::string> owner_source;
};

class InventoryApply : public testing::StoreTest {
 protected:
  void SetUp() override {
    open_store();
    insert_tenants({{tenant_a, "a"}});
    tx_.emplace(tenant(tenant_a));
  }

  // Dereferences without a check, so it must not be called between tx_.reset() and the next
  // emplace.
  Tx& tx() { return *tx_; }

  // Builds the record in memory and inserts the same values, so the result can go to the plan and
  // the apply without being read back. The config must be valid JSON, as the parse result is
  // dereferenced unchecked.
  store::ConnectionRecord connection(std::string_view name, std::string_view config,
                                     const std::vector<std::string>& keys) {
    store::ConnectionRecord c;
    c.id = Uuid::v7();
    c.name = std::string(name);
    c.config = *core::read_json(config);
    ok(
        tx().execute("INSERT INTO connection (id, tenant_id, name, kind, config) "
                     "VALUES ($1, $2, $3, 'inventory', $4)",
                     c.id, tenant_a, c.name, c.config));
    // The label keys are not part of the returned record; push reads them back from this table by
    // connection id.
    for (const auto& key : keys)
      ok(tx().execute(
          "INSERT INTO connection_label_key (tenant_id, key, connection_id) VALUES ($1, $2, $3)",
          tenant_a, key, c.id));
    return c;
  }

  Uuid host(std::string_view name, std::optional<Uuid> owner = std::nullopt,
            std::optional<std::string> source = std::nullopt) {
    auto id = Uuid::v7();
    ok(
        tx().execute("INSERT INTO host (id, tenant_id, name, owner_team_id, owner_source) "
                     "VALUES ($1, $2, $3, $4, $5)",
                     id, tenant_a, name, owner, source));
    return id;
  }

  // The slug fills display_name too, through the second $3. Records name their owner by this
  // string, such as "ops".
  Uuid team(std::string_view slug) {
    auto id = Uuid::v7();
    ok(
        tx().execute("INSERT INTO team (id, tenant_id, slug, display_name, source) "
                     "VALUES ($1, $2, $3, $3, 'local')",
                     id, tenant_a, slug));
    return id;
  }

  // Each source has its own rows, so one host can hold role=db from "manual" beside role=app from
  // "inventory".
  void label(const Uuid& host_id, std::string_view source, std::string_view key,
             std::string_view value) {
    ok(
        tx().execute("INSERT INTO host_label (tenant_id, host_id, source, key, value) "
                     "VALUES ($1, $2, $3::label_source, $4, $5)",
                     tenant_a, host_id, source, key, value));
  }

  // Plans the records and applies the plan, as a push does.
  void push(const store::ConnectionRecord& c, const std::vector<InputRecord>& records) {
    // Both steps get the same connection and keys, and the plan is moved into the apply, so each
    // push plans afresh from the rows as they stand.
    auto keys = ok(store::list_connection_label_keys(tx(), tenant_a, c.id));
    auto plan = ok(plan_inventory_records(tx(), tenant_a, c, keys, records));
    ok(apply_inventory_run(std::move(plan), tx(), c, keys, tenant_a));
  }

  std::optional<HostRow> host_named(std::string_view name) {
    auto row = ok(tx().query_opt(
        "SELECT id, name, kind::text AS kind, availability::text AS availability, owner_team_id, "
        "owner_source FROM host WHERE tenant_id = $1 AND name = $2",
        tenant_a, name));
    if (!row) return std::nullopt;
    // The outer dereference takes the column's read result. For the two owner columns that value
    // is itself an optional, which carries a null through.
    return HostRow{*row->get<Uuid>("id"),
                   *row->get<std::string>("name"),
                   *row->get<std::string>("kind"),
                   *row->get<std::string>("availability"),
                   *row->get<std::optional<Uuid>>("owner_team_id"),
                   *row->get<std::optional<std::string>>("owner_source")};
  }

  Labels labels_of(const Uuid& host_id, std::string_view source) {
    Labels out;
    auto rows = ok(tx().query(
        "SELECT key, value FROM host_label WHERE host_id = $1 AND source = $2::label_source",
        host_id, source));
    for (const auto& r : rows) out[*r.get<std::string>("key")] = *r.get<std::string>("value");
    return out;
  }

  // Reads the host row's own labels column, where the sources are already merged, unlike
  // labels_of, which reads one source from host_label. "-" stands for a key the host does not
  // have.
  std::string effective_label(const Uuid& host_id, std::string_view key) {
    return ok(tx().query_value<std::string>(
        "SELECT coalesce(labels->>$2, '-') FROM host WHERE id = $1", host_id, key));
  }

  // key -> host id of the connection's stored records.
  std::map<std::string, std::optional<Uuid>> records_of(const store::ConnectionRecord& c) {
    std::map<std::string, std::optional<Uuid>> out;
    for (const auto& r : ok(store::list_connection_records(tx(), tenant_a, c.id)))
      out[r.key] = r.host_id;
    return out;
  }

  // Optional so that a test can end one transaction and begin another within the same test body.
  std::optional<Tx> tx_;
};

// The three records meet hosts in three ways: web1 matches an existing host by its key, k2 creates
// a host from its name, and orphan names web1, which its key does not match, so it is stored
// without a host.
TEST_F(InventoryApply, CreatesHostsAndStoresTheRecords) {
  auto c = connection("inv", R"({"host_kind":"pod"})", {"env", "role"});
  auto web1 = host("web1");
  label(web1, "manual", "role", "db");
  push(c, {rec("web1", std::nullopt, {{"env", "prod"}, {"role", "app"}}),
           rec("k2", " New.Example ", {{"env", "dev"}}), rec("orphan", "web1")});

  auto created = host_named("New.Example");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->kind, "pod");
  EXPECT_EQ(created->availability, "always_on");
  EXPECT_FALSE(created->owner);
  EXPECT_EQ(labels_of(created->id, "inventory"), (Labels{{"env", "dev"}}));
  EXPECT_EQ(effective_label(created->id, "env"), "dev");
  EXPECT_EQ(labels_of(web1, "inventory"), (Labels{{"env", "prod"}, {"role", "app"}}));
  EXPECT_EQ(effective_label(web1, "role"), "db");  // manual wins

  // A created host belongs to the record that named it, even with blanks
  // around the name.
  EXPECT_EQ(records_of(c), (std::map<std::string, std::optional<Uuid>>{
                               {"k2", created->id}, {"orphan", std::nullopt}, {"web1", web1}}));
  // The list comes back ordered by key, not in push order: k2, orphan, web1. Index 0 is therefore
  // the created host's record and index 2 that of web1.
  auto stored = ok(store::list_connection_records(tx(), tenant_a, c.id));
  EXPECT_EQ(stored[0].name, " New.Example ");  // as pushed
  EXPECT_EQ(stored[0].labels, *core::read_json(R"({"env":"dev"})"));
  EXPECT_EQ(stored[2].labels, *core::read_json(R"({"env":"prod","role":"app"})"));
}

// The names differ only in case, yet count as the same host. Record a comes first, creates Web1
// and holds it; the record with key web1 is stored with no host instead of sharing it.
TEST_F(InventoryApply, OnlyTheFirstRecordOfACreatedNameGetsItsHost) {
  auto c = connection("inv", "{}", {});
  push(c, {rec("a", "Web1"), rec("web1")});
  auto web1 = host_named("Web1");
  ASSERT_TRUE(web1);
  EXPECT_EQ(records_of(c),
            (std::map<std::string, std::optional<Uuid>>{{"a", web1->id}, {"web1", std::nullopt}}));
}

// Plan and apply are called apart so that a host can appear between them. The plan still says
// "create", and the apply has to notice the new row and take it over.
TEST_F(InventoryApply, AHostCreatedMeanwhileIsUsedAsItIs) {
  auto c = connection("inv", R"({"owners":true})", {"env"});
  // The id is not needed; the row is there so that the record's owner names an existing team.
  team("ops");
  auto admins = team("admins");
  auto keys = ok(store::list_connection_label_keys(tx(), tenant_a, c.id));
  auto plan = ok(plan_inventory_records(
      tx(), tenant_a, c, keys, std::vector{rec("web1", std::nullopt, {{"env", "prod"}}, "ops")}));
  ASSERT_EQ(plan.creates.size(), 1u);
  // Written in capitals, so the apply must find it for "web1" regardless of case.
  auto other = host("WEB1", admins, "admin");
  ok(apply_inventory_run(std::move(plan), tx(), c, keys, tenant_a));

  auto web1 = host_named("WEB1");
  ASSERT_TRUE(web1);
  EXPECT_EQ(web1->id, other);
  // The record asks for ops, but an owner set by an admin stands. The labels are still applied to
  // the host.
  EXPECT_EQ(web1->owner, admins);
  EXPECT_EQ(labels_of(other, "inventory"), (Labels{{"env", "prod"}}));
  EXPECT_EQ(records_of(c).at("web1"), other);
}

// An owner set by an admin outranks the inventory, and the inventory outranks enrollment. The
// config's "owners":true is what lets a push touch owners at all; the next test leaves it out.
TEST_F(InventoryApply, OwnersFollowTheirSourcesPrecedence) {
  auto c = connection("inv", R"({"owners":true})", {});
  auto ops = team("ops");
  auto dev = team("dev");
  auto admins = team("admins");
  auto by_inventory = host("by-inventory", dev, "inventory");
  host("by-admin", admins, "admin");
  auto by_enrollment = host("by-enrollment", dev, "enrollment");
  // Neither this host nor the next is in the push. This one loses its owner because the inventory
  // had set it, while the enrollment owner of "untouched" stays.
  host("left-push", dev, "inventory");
  host("untouched", dev, "enrollment");
  push(c, {rec("by-inventory"), rec("by-admin", std::nullopt, {}, "ops"),
           rec("by-enrollment", std::nullopt, {}, "ops"), rec("fresh", std::nullopt, {}, "ops")});

  EXPECT_FALSE(host_named("by-inventory")->owner);  // matched without owner: cleared
  EXPECT_FALSE(host_named("by-inventory")->owner_source);
  EXPECT_EQ(host_named("by-admin")->owner, admins);
  EXPECT_EQ(host_named("by-enrollment")->owner, ops);
  EXPECT_EQ(host_named("by-enrollment")->owner_source, "inventory");
  EXPECT_FALSE(host_named("left-push")->owner);
  EXPECT_EQ(host_named("untouched")->owner, dev);
  // The owning team also shows as the host's merged "owner" label, by slug, and that label goes
  // when the owner is cleared.
  EXPECT_EQ(effective_label(by_enrollment, "owner"), "ops");
  EXPECT_EQ(effective_label(by_inventory, "owner"), "-");

  // A created host's owner counts as set by the inventory, so a later
  // push changes it.
  auto fresh = host_named("fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->owner, ops);
  EXPECT_EQ(fresh->owner_source, "inventory");
  push(c, {rec("fresh", std::nullopt, {}, "dev")});
  EXPECT_EQ(host_named("fresh")->owner, dev);
}

// The record gives no owner and the host's owner came from the inventory. With "owners":true that
// would clear it, as for by-inventory above; without the setting dev stays, while labels are
// written as usual.
TEST_F(InventoryApply, WithoutOwnersNoOwnerChanges) {
  auto c = connection("inv", "{}", {"env"});
  auto dev = team("dev");
  auto h = host("h", dev, "inventory");
  push(c, {rec("h", std::nullopt, {{"env", "x"}})});
  EXPECT_EQ(host_named("h")->owner, dev);
  EXPECT_EQ(labels_of(h, "inventory"), (Labels{{"env", "x"}}));
}

// The first push creates all five hosts. Before the second, three gain something that keeps them
// without c's record: an agent instance, a manual label, or a record of another connection. Only
// "gone" has nothing and is deleted.
TEST_F(InventoryApply, HostsNoLongerPushedGoWhenNothingKeepsThem) {
  auto c = connection("inv", "{}", {"env"});
  auto other = connection("other", "{}", {"zone"});
  push(c, {rec("gone", std::nullopt, {{"env", "a"}}), rec("agent", std::nullopt, {{"env", "a"}}),
           rec("manual", std::nullopt, {{"env", "a"}}), rec("shared", std::nullopt, {{"env", "a"}}),
           rec("kept", std::nullopt, {{"env", "a"}})});
  auto agent = host_named("agent")->id;
  ok(
      tx().execute("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
                   "VALUES ($1, $2, $3, 'vector', 'x')",
                   Uuid::v7(), tenant_a, agent));
  label(host_named("manual")->id, "manual", "note", "keep");
  // Matches the host that c created, so it now has a record in each connection and outlives the
  // loss of c's.
  push(other, {rec("shared", std::nullopt, {{"zone", "eu"}})});
  auto kept = host_named("kept")->id;

  push(c, {rec("kept")});
  EXPECT_FALSE(host_named("gone"));
  EXPECT_TRUE(host_named("agent"));
  EXPECT_TRUE(host_named("manual"));
  EXPECT_TRUE(host_named("shared"));
  // Surviving the push does not save the inventory labels: env came from the dropped record and
  // goes with it.
  EXPECT_EQ(labels_of(agent, "inventory"), Labels{});
  // Still named by a record, it stays, without the labels the push dropped.
  EXPECT_EQ(labels_of(kept, "inventory"), Labels{});
  EXPECT_EQ(records_of(c), (std::map<std::string, std::optional<Uuid>>{{"kept", kept}}));

  // An empty push is a valid one: it drops the last record, and with it the host that nothing else
  // holds.
  push(c, {});
  EXPECT_FALSE(host_named("kept"));
  EXPECT_TRUE(records_of(c).empty());
}

// Pushes after the first one: a host that a record created stays as long
// as a record names it, also when the record's key is not the host's name.
TEST_F(InventoryApply, HostsThatRecordsStillNameStayFromPushToPush) {
  // Neither key equals its host's name, so matching keys to host names alone would not find these
  // hosts again on a second push.
  const std::vector<InputRecord> first = {rec("a", "web-01", {{"stage", "prod"}}),
                                          rec("c", "app-01", {{"stage", "dev"}})};
  // One second push over the state that `first` leaves, with what the plan must say and what the
  // tables must hold afterwards. `config` is last so that a case can leave it out and get "{}".
  struct Case {
    const char* what;
    std::vector<InputRecord> second;
    // key -> name of its record's host ("-" for none), after the second push
    std::map<std::string, std::string> records;
    std::vector<std::string> hosts;  // every host of the tenant, by name
    std::size_t created;             // hosts the second push creates
    std::vector<std::string> problems;
    const char* config = "{}";
  };
  // A host goes to one record at most. Once a is dropped, b and d both name web-01: b comes first
  // and takes it, d is reported and gets "-". While a is still pushed it keeps web-01, even though
  // b stands before it in the body.
  const Case cases[] = {
      {"the same records again", first, {{"a", "web-01"}, {"c", "app-01"}},
       {"app-01", "web-01"}, 0, {}},
      {"a record added",
       {first[0], first[1], rec("e", "db-01")},
       {{"a", "web-01"}, {"c", "app-01"}, {"e", "db-01"}},
       {"app-01", "db-01", "web-01"}, 1, {}},
      {"a record dropped", {first[0]}, {{"a", "web-01"}}, {"web-01"}, 0, {}},
      {"a key changed",
       {rec("b", "web-01", {{"stage", "prod"}}), first[1]},
       {{"b", "web-01"}, {"c", "app-01"}},
       {"app-01", "web-01"}, 0, {}},
      {"a record's name changed: it creates the new host, the old one goes",
       {rec("a", "web-02", {{"stage", "prod"}}), first[1]},
       {{"a", "web-02"}, {"c", "app-01"}},
       {"app-01", "web-02"}, 1, {}},
      {"two new keys name the host of a dropped one: the first takes it",
       {rec("b", "web-01"), rec("d", "web-01"), first[1]},
       {{"b", "web-01"}, {"c", "app-01"}, {"d", "-"}},
       {"app-01", "web-01"}, 0,
       {"d | unmatched | names host web-01, which the key does not match; no labels set"}},
      {"matching by a fact, the same records again, the hosts having no agents", first,
       {{"a", "web-01"}, {"c", "app-01"}}, {"app-01", "web-01"}, 0, {},
       R"({"match":"fact:serial"})"},
      {"a key still pushed keeps its host from a new key",
       {rec("b", "web-01"), first[0], first[1]},
       {{"a", "web-01"}, {"b", "-"}, {"c", "app-01"}},
       {"app-01", "web-01"}, 0,
       {"b | unmatched | names host web-01, which the key does not match; no labels set"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Dropping the transaction uncommitted discards the previous case's rows, so each case starts
    // from the bare tenant and the full host list below can be compared exactly.
    tx_.reset();
    tx_.emplace(tenant(tenant_a));
    auto inv = connection("inv", c.config, {"stage"});
    push(inv, first);
    // Taken between the two pushes, to tell a host that stayed from one deleted and created again
    // under the same name.
    const auto web01 = host_named("web-01")->id;

    auto keys = ok(store::list_connection_label_keys(tx(), tenant_a, inv.id));
    auto plan = ok(plan_inventory_records(tx(), tenant_a, inv, keys, c.second));
    // Has to be checked here, as the apply below takes the plan away.
    EXPECT_EQ(plan.creates.size(), c.created);
    std::vector<std::string> problems;
    for (const auto& p : plan.problems) problems.push_back(p.key + " | " + p.code + " | " + p.detail);
    EXPECT_EQ(problems, c.problems);
    ok(apply_inventory_run(std::move(plan), tx(), inv, keys, tenant_a));

    // Host ids are new in every run, so they are turned into names before the comparison, with "-"
    // for a record that has no host.
    std::map<std::string, std::string> records;
    for (const auto& [key, host_id] : records_of(inv))
      records[key] = host_id ? ok(tx().query_value<std::string>(
                                   "SELECT name FROM host WHERE id = $1", *host_id))
                             : "-";
    EXPECT_EQ(records, c.records);
    auto hosts = ok(tx().query("SELECT name FROM host WHERE tenant_id = $1 ORDER BY name",
                               tenant_a));
    std::vector<std::string> names;
    for (const auto& row : hosts) names.push_back(*row.get<std::string>("name"));
    EXPECT_EQ(names, c.hosts);
    // A host that stays is the same host, with the labels its record gives.
    if (auto kept = host_named("web-01")) {
      EXPECT_EQ(kept->id, web01);
      // Two records may name web-01, so the stored result decides whose labels count. With b and
      // d, b holds the host and gave no labels, so the stage=prod of the first push has to be
      // gone.
      for (const auto& r : c.second) {
        if (r.name == "web-01" && records.at(r.key) == "web-01") {
          EXPECT_EQ(labels_of(web01, "inventory"), *r.labels);
        }
      }
    }
  }
}

// Setup is committed in a first transaction, so the second contains the push alone and any
// notification at its commit comes from the push.
TEST_F(InventoryApply, AsksForReconciliationAtCommit) {
  auto c = connection("inv", "{}", {});
  host("h");
  ASSERT_TRUE(tx().commit());
  tx_.emplace(tenant(tenant_a));
  // Starts listening before the push, since PostgreSQL does not deliver notifications sent before
  // the LISTEN.
  testing::NotifyListener listener(db_.app_conninfo, {store::RECONCILE_CHANNEL});
  push(c, {rec("h")});
  ASSERT_TRUE(tx().commit());
  tx_.reset();
  // Sent after the push has committed, the marker ends the wait: what arrived before it must be
  // exactly one reconcile payload. Without it, a missing notification could be told only by a
  // timeout.
  sql("SELECT pg_notify($1, 'marker')", std::string(store::RECONCILE_CHANNEL));
  EXPECT_EQ(listener.until("marker"), std::vector<std::string>{store::reconcile_payload(tenant_a)});
}

// Planning succeeds with an unknown kind; the error comes from the apply, when it has to create
// web1.
TEST_F(InventoryApply, AHostKindTheDatabaseDoesNotKnowFails) {
  auto c = connection("inv", R"({"host_kind":"router"})", {});
  auto keys = std::vector<std::string>{};
  auto plan = ok(plan_inventory_records(tx(), tenant_a, c, keys, std::vector{rec("web1")}));
  auto applied = apply_inventory_run(std::move(plan), tx(), c, keys, tenant_a);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "unknown HostKind router");
}

// Same unusable kind as above, but web1 already exists, so nothing is created and the push goes
// through.
TEST_F(InventoryApply, ARunThatCreatesNoHostNeverReadsTheHostKind) {
  auto c = connection("inv", R"({"host_kind":"router"})", {"env"});
  const auto web1 = host("web1");
  push(c, {rec("web1", std::nullopt, {{"env", "prod"}})});
  EXPECT_EQ(labels_of(web1, "inventory"), (Labels{{"env", "prod"}}));
  EXPECT_EQ(records_of(c), (std::map<std::string, std::optional<Uuid>>{{"web1", web1}}));
}

}  // namespace
}  // namespace td::api::connections
