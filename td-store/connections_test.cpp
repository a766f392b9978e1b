/*
 * Exercises the store functions for connections, their runs, inventory records and labels, orphan
 * hosts and directory teams against a PostgreSQL schema. The database tests open a transaction
 * scoped to one tenant with tenant(), insert rows through the fixture helpers or plain SQL, call
 * the store function and read the outcome back. A test commits where a second transaction, the
 * other tenant or another thread has to see the rows. Store calls return a result, and lookups put
 * an optional inside it, so EXPECT_FALSE on a dereferenced lookup means that the query succeeded
 * and found no row. Two tests, of kind parsing and of inventory matching, need no database.
 */
#include "td-store/connections.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <boost/json/object.hpp>
#include <future>
#include <span>

#include "td-core/json_read.hpp"
#include "td-store/directory_members.hpp"
#include "td-store/identity.hpp"
#include "td-store/inventory.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"

namespace td::store {
namespace {

// Rows are created under tenant_a. The second tenant exists so that tests can show what a
// transaction or an argument of the wrong tenant gets: an empty answer or a count of zero, not an
// error.
const Uuid tenant_a = *Uuid::parse("0190c0de-0000-7000-8000-00000000000a");
const Uuid tenant_b = *Uuid::parse("0190c0de-0000-7000-8000-00000000000b");

// Dereferences the parse result without a check, so pass only valid JSON.
boost::json::value json(std::string_view text) { return *core::read_json(text); }

// The helpers work in the caller's transaction, so what they insert is visible to that test at
// once and to others only after a commit. Those that return an id cannot use ASSERT, which needs a
// void function: after a failed insert the test goes on with an id that names no row.
class ConnectionStore : public testing::StoreTest {
 protected:
  // The rows the helpers insert carry a tenant id, so both tenants must exist before a test body
  // runs.
  void SetUp() override {
    open_store();
    insert_tenants({{tenant_a, "a"}, {tenant_b, "b"}});
  }

  // The kind is cast to the database enum, so a text that is not one of its values fails the
  // insert.
  static Uuid connection(Tx& tx, const Uuid& tenant_id, std::string_view name,
                         std::string_view kind, std::string_view config = "{}") {
    auto id = Uuid::v7();
    auto r = tx.execute(
        "INSERT INTO connection (id, tenant_id, name, kind, config) "
        "VALUES ($1, $2, $3, $4::connection_kind, $5)",
        id, tenant_id, name, kind, json(config));
    EXPECT_TRUE(r) << r.error().message;
    return id;
  }

  static Uuid host(Tx& tx, const Uuid& tenant_id, std::string_view name) {
    auto id = Uuid::v7();
    auto r = tx.execute("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, $3)", id, tenant_id,
                        name);
    EXPECT_TRUE(r) << r.error().message;
    return id;
  }

  // The tenant is fixed to tenant_a, unlike in connection() and host(), so the host must be one of
  // that tenant. The statement writes the host_label row and not the merged labels column of host;
  // a test that needs that column filled calls refresh_host_labels.
  static void label(Tx& tx, const Uuid& host_id, std::string_view source, std::string_view key,
                    std::string_view value) {
    auto r = tx.execute(
        "INSERT INTO host_label (tenant_id, host_id, source, key, value) "
        "VALUES ($1, $2, $3::label_source, $4, $5)",
        tenant_a, host_id, source, key, value);
    EXPECT_TRUE(r) << r.error().message;
  }

  // Gives the host an agent of tenant_a. The external id is a fresh UUID, so several calls do not
  // collide on it.
  static void agent_on(Tx& tx, const Uuid& host_id) {
    auto r = tx.execute(
        "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
        "VALUES ($1, $2, $3, 'vector', $4)",
        Uuid::v7(), tenant_a, host_id, Uuid::v7().to_string());
    EXPECT_TRUE(r) << r.error().message;
  }

  // Reads the labels of one source only, not the effective ones. The map makes comparisons
  // independent of the order in which the rows arrive.
  static std::map<std::string, std::string> labels_of(Tx& tx, const Uuid& host_id,
                                                      std::string_view source) {
    std::map<std::string, std::string> out;
    auto rows = tx.query(
        "SELECT key, value FROM host_label WHERE host_id = $1 AND "
        "source = $2::label_source",
        host_id, source);
    for (const auto& r : *rows) out[*r.get<std::string>("key")] = *r.get<std::string>("value");
    return out;
  }
};

// --- connections and runs ----------------------------------------------------------

TEST(ConnectionKinds, ParseExactlyTheEightTexts) {
  EXPECT_EQ(parse_connection_kind("grafana-cloud"), ConnectionKind::grafana_cloud);
  EXPECT_EQ(parse_connection_kind("grafana"), ConnectionKind::grafana);
  // Matching is case-sensitive and does not trim. The error repeats the input as it came, which is
  // why the next message has two spaces: one from the message and one from the input.
  EXPECT_EQ(parse_connection_kind("Git").error(), "unknown ConnectionKind Git");
  EXPECT_EQ(parse_connection_kind(" git").error(), "unknown ConnectionKind  git");
}

TEST_F(ConnectionStore, ReadsUpdatesAndSchedules) {
  auto tx = tenant(tenant_a);
  // Inserted first but expected last in the list below, so the assertions tell name order from
  // insertion order.
  auto inv = connection(tx, tenant_a, "zz-inventory", "inventory", R"({"match":"short_name"})");
  connection(tx, tenant_a, "grafana", "grafana");
  auto list = list_connections(tx, tenant_a);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "grafana");
  EXPECT_EQ((*list)[0].kind, ConnectionKind::grafana);
  EXPECT_EQ((*list)[1].kind, ConnectionKind::inventory);
  EXPECT_EQ((*list)[1].config, json(R"({"match":"short_name"})"));

  EXPECT_TRUE(*find_connection_by_name(tx, tenant_a, "grafana"));
  // The name lookup is case-sensitive.
  EXPECT_FALSE(*find_connection_by_name(tx, tenant_a, "Grafana"));
  EXPECT_TRUE(*find_connection_by_id(tx, tenant_a, inv));
  EXPECT_TRUE(*lock_connection_for_update(tx, tenant_a, inv));
  // This call answers the git revision and commit of a connection, not its row. The row exists,
  // but no revision has been stored yet, so the optional is empty; it is filled further down.
  EXPECT_FALSE(*select_connection_by_id(tx, tenant_a, inv));

  // A credential: a sealed value of the tenant.
  ASSERT_TRUE(
      tx.execute("INSERT INTO tenant_key (tenant_id, id, provider, nonce, wrapped_key) "
                 "VALUES ($1, 1, 'vault-transit', '\\x00', '\\x00')",
                 tenant_a));
  // The tenant key is inserted before this value because key_id 1 of the sealed value names it.
  auto cred = Uuid::v7();
  ASSERT_TRUE(
      tx.execute("INSERT INTO sealed_value (id, tenant_id, owner, key_id, nonce, "
                 "ciphertext) VALUES ($1, $2, 'connection/x', 1, '\\x00', '\\x00')",
                 cred, tenant_a));
  // now() stands still within a PostgreSQL transaction. Insert and update therefore run in
  // separate transactions: in a single one, a timestamp taken from now() would not advance and the
  // updated_at comparison below could not hold.
  ASSERT_TRUE(tx.commit());

  // Returns a copy of the row, so a value read earlier is unaffected by later updates. The row
  // must exist, as both the result and the optional are dereferenced unchecked.
  auto read = [&](Tx& t) { return **find_connection_by_id(t, tenant_a, inv); };
  auto t1 = tenant(tenant_a);
  auto before = read(t1);
  // Fields that are not set leave their column alone: config is asserted to be the same after this
  // update.
  ConnectionUpdate u;
  u.credential = CredentialChange::set(cred);
  u.enabled = false;
  EXPECT_EQ(*update_connection(t1, tenant_a, inv, u), 1);
  ASSERT_TRUE(t1.commit());

  auto t2 = tenant(tenant_a);
  auto after = read(t2);
  EXPECT_EQ(after.credential_id, cred);
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(after.config, before.config);
  EXPECT_GT(after.updated_at, before.updated_at);
  // The answer counts matched rows, so an update without any field still yields 1. The credential
  // survives it, which shows that an unset credential means keep, not clear.
  EXPECT_EQ(*update_connection(t2, tenant_a, inv, {}), 1);  // only updated_at
  EXPECT_EQ(read(t2).credential_id, cred);
  // Starting from an empty update drops the earlier credential and enabled values, so only the
  // fields set next are sent.
  u = {};
  // A credential change has three forms: unset keeps the value, set() replaces it and clear()
  // removes it. A plain optional could not tell the first from the last.
  u.credential = CredentialChange::clear();
  u.limits = json(R"({"agents_changed":5})");
  EXPECT_EQ(*update_connection(t2, tenant_a, inv, u), 1);
  EXPECT_FALSE(read(t2).credential_id);
  EXPECT_EQ(read(t2).limits, json(R"({"agents_changed":5})"));
  // An unknown id is no error; it matches zero rows.
  EXPECT_EQ(*update_connection(t2, tenant_a, Uuid::v7(), u), 0);

  EXPECT_EQ(*schedule_next_connection_run(t2, tenant_a, inv, 1.5), 1);
  // Must run in the same transaction as the scheduling call. now() is then the same instant in
  // both statements and the difference is exactly 1.5 seconds; from a later transaction it would
  // be smaller.
  auto delay = t2.query_value<double>(
      "SELECT extract(epoch FROM next_run_at - now())::float8 FROM connection WHERE id = $1", inv);
  EXPECT_DOUBLE_EQ(*delay, 1.5);

  ASSERT_TRUE(
      t2.execute("UPDATE connection SET git_revision = 7, git_commit = 'abc' "
                 "WHERE id = $1",
                 inv));
  auto git = select_connection_by_id(t2, tenant_a, inv);
  ASSERT_TRUE(git && *git);
  EXPECT_EQ(**git, (std::pair<std::int64_t, std::string>{7, "abc"}));
  ASSERT_TRUE(t2.commit());

  // The argument still names tenant_a, but the transaction belongs to tenant_b. The rows are
  // committed, so it is the tenant of the transaction that hides them, whatever tenant id the
  // caller passes.
  auto other = tenant(tenant_b);
  EXPECT_FALSE(*find_connection_by_id(other, tenant_a, inv));
  EXPECT_EQ(*update_connection(other, tenant_a, inv, {}), 0);
}

// Builds a run that waits for a decision. It must carry a payload, since connection_run_check
// refuses a held run without one. Trigger and state are plain texts here, while the stored row
// returns them as enums; that lets tests send values the database has to refuse.
NewConnectionRun held_run(const Uuid& conn, std::optional<std::string> target_set) {
  NewConnectionRun r;
  r.connection_id = conn;
  r.trigger = "schedule";
  r.state = "held";
  r.effect = boost::json::object{{"hosts", 12}};
  r.exceeded = {"hosts_losing_labels"};
  r.approver = "operator";
  r.payload = boost::json::object{{"records", boost::json::array{}}};
  r.target_set = std::move(target_set);
  return r;
}

// Builds a run that is not held and so has no payload, which the table would refuse for it. The
// state is passed on unchecked, and only a failed run gets an error text.
NewConnectionRun plain_run(const Uuid& conn, std::string state,
                           std::optional<std::string> target_set = std::nullopt) {
  NewConnectionRun r;
  r.connection_id = conn;
  r.trigger = "manual";
  r.state = std::move(state);
  r.target_set = std::move(target_set);
  if (r.state == "failed") r.error = "boom";
  return r;
}

// Inserting a run, held or not, marks the held run of the same target set as replaced. A missing
// target set counts as a set of its own: the run held without one outlives each insert for "T".
TEST_F(ConnectionStore, NewRunsReplaceTheHeldRunOfTheirTargetSet) {
  auto tx = tenant(tenant_a);
  auto c = connection(tx, tenant_a, "inv", "inventory");
  auto held_t = insert_connection_run(tx, tenant_a, held_run(c, "T"));
  ASSERT_TRUE(held_t) << held_t.error().message;
  auto held_none = insert_connection_run(tx, tenant_a, held_run(c, std::nullopt));
  ASSERT_TRUE(held_none);
  // Replaces the first held run for "T". Two held runs remain: this one and the one without a
  // target set.
  auto second_held = insert_connection_run(tx, tenant_a, held_run(c, "T"));
  ASSERT_TRUE(second_held);
  EXPECT_EQ(second_held->state, RunState::held);
  EXPECT_EQ(second_held->trigger, RunTrigger::schedule);

  auto runs = list_held_and_latest_connection_runs(tx, tenant_a);
  ASSERT_TRUE(runs) << runs.error().message;
  // Held for "T" (also the newest) and held without target set; each once.
  EXPECT_EQ(runs->size(), 2u);

  // An applied run also supersedes the held one. "T" now has three runs, newest first: applied,
  // replaced, replaced.
  auto applied = insert_connection_run(tx, tenant_a, plain_run(c, "applied", "T"));
  ASSERT_TRUE(applied);
  auto by_set = list_connection_runs_of_target_set(tx, tenant_a, "T", 10);
  ASSERT_TRUE(by_set);
  ASSERT_EQ(by_set->size(), 3u);
  EXPECT_EQ((*by_set)[0].id, applied->id);
  // A replaced run loses its payload, as only held runs keep one. It has a decision time but no
  // deciding user, because a newer run and not a person ended it.
  const auto& replaced = (*by_set)[1];
  EXPECT_EQ(replaced.state, RunState::replaced);
  EXPECT_FALSE(replaced.payload);
  EXPECT_TRUE(replaced.decided_at);
  EXPECT_FALSE(replaced.decided_by);
  EXPECT_EQ((*by_set)[2].state, RunState::replaced);
  // The last argument caps the number of runs: three exist, one is returned.
  EXPECT_EQ(list_connection_runs_of_target_set(tx, tenant_a, "T", 1)->size(), 1u);

  runs = list_held_and_latest_connection_runs(tx, tenant_a);
  ASSERT_EQ(runs->size(), 2u);  // the held one without set, the newest (applied)
  // Searched by id because the order of this list is not part of what the test checks.
  auto none_still = std::find_if(runs->begin(), runs->end(),
                                 [&](const auto& r) { return r.id == held_none->id; });
  ASSERT_NE(none_still, runs->end());
  EXPECT_EQ(none_still->state, RunState::held);
  EXPECT_EQ(none_still->exceeded, std::vector<std::string>{"hosts_losing_labels"});
}

TEST_F(ConnectionStore, RunsRefusedByTheTable) {
  struct Case {
    NewConnectionRun run;
    // Holds whichever of the two the database reports. The state is cast to an enum, so a bad text
    // fails with SQLSTATE 22P02, invalid text representation, before any CHECK runs. The trigger
    // is guarded by a CHECK constraint and reports the constraint's name.
    std::string sqlstate_or_constraint;
  };
  auto setup = tenant(tenant_a);
  auto c = connection(setup, tenant_a, "inv", "inventory");
  // Committed because each case below opens its own transaction and refers to this connection.
  ASSERT_TRUE(setup.commit());
  auto no_payload = held_run(c, std::nullopt);
  no_payload.payload.reset();
  auto bad_trigger = plain_run(c, "applied");
  bad_trigger.trigger = "cron";
  // A payload is what a held run would apply: no other run keeps one.
  auto applied_payload = plain_run(c, "applied");
  applied_payload.payload = boost::json::object{{"written", 2}};
  auto failed_payload = plain_run(c, "failed");
  failed_payload.payload = boost::json::object{{"written", 0}};
  std::vector<Case> cases = {
      {plain_run(c, "done"), "22P02"},
      {no_payload, "connection_run_check"},
      {applied_payload, "connection_run_check"},
      {failed_payload, "connection_run_check"},
      {bad_trigger, "connection_run_trigger_check"},
  };
  for (const auto& k : cases) {
    // A new transaction for each case: after a failed statement PostgreSQL refuses all further
    // ones in the same transaction, so the second case would fail with the wrong error.
    auto tx = tenant(tenant_a);
    auto r = insert_connection_run(tx, tenant_a, k.run);
    ASSERT_FALSE(r) << k.sqlstate_or_constraint;
    EXPECT_TRUE(r.error().constraint == k.sqlstate_or_constraint ||
                r.error().sqlstate == k.sqlstate_or_constraint)
        << r.error().message;
  }
}

// A failure's text from outside may hold what no column takes: the run is
// recorded all the same, NUL and ill-formed UTF-8 shown as U+FFFD.
TEST_F(ConnectionStore, ARunIsRecordedWhateverItsTextsHold) {
  auto tx = tenant(tenant_a);
  auto c = connection(tx, tenant_a, "git", "git");
  auto run = plain_run(c, "failed");
  // The length is given because a plain C string would end at the NUL. It counts 6 bytes for "host
  // a", 1 for the NUL, 11 up to and including the space after the colon, 1 for the byte ff and 8
  // for " refused", 27 in all. Adjust it together with the text.
  run.error = std::string("host a\0b.example: \xff refused", 27);
  // Covers the places where JSON can hold text: a member name, a member value and an element of a
  // nested array. The byte c3 opens a two-byte UTF-8 sequence that never gets its second byte.
  run.effect = boost::json::object{{std::string("k\0", 2), std::string("v\0", 2)},
                                   {"list", boost::json::array{"fine", "\xc3"}}};
  auto stored = insert_connection_run(tx, tenant_a, run);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->error, std::optional<std::string>("host a\uFFFDb.example: \uFFFD refused"));
  EXPECT_EQ(stored->effect, (boost::json::object{{"k\uFFFD", "v\uFFFD"},
                                                 {"list", boost::json::array{"fine", "\uFFFD"}}}));
}

TEST_F(ConnectionStore, OnlyHeldRunsOfTheTenantAreDecided) {
  auto tx = tenant(tenant_a);
  auto c = connection(tx, tenant_a, "inv", "inventory");
  auto user = Uuid::v7();
  // The deciding user is a real row, since the run records who decided it.
  ASSERT_TRUE(
      tx.execute("INSERT INTO app_user (id, issuer, subject, display_name) "
                 "VALUES ($1, 'local', 'u', 'u')",
                 user));
  auto held = *insert_connection_run(tx, tenant_a, held_run(c, "T"));
  auto failed = *insert_connection_run(tx, tenant_a, plain_run(c, "failed"));
  // Committed so that the refusal for tenant_b below comes from the tenant boundary and not from
  // rows that are still invisible.
  ASSERT_TRUE(tx.commit());

  auto other = tenant(tenant_b);
  EXPECT_FALSE(*set_connection_run_decision(other, tenant_a, held.id, RunState::applied,
                                            std::nullopt, user));
  other.rollback();

  auto t = tenant(tenant_a);
  // A run that is not held cannot be decided. The call succeeds with an empty optional, the same
  // answer as for a run of another tenant.
  EXPECT_FALSE(
      *set_connection_run_decision(t, tenant_a, failed.id, RunState::applied, std::nullopt, user));
  // With no effect given, the one computed when the run was held stays. The payload is dropped,
  // because the run is no longer held.
  auto decided =
      set_connection_run_decision(t, tenant_a, held.id, RunState::applied, std::nullopt, user);
  ASSERT_TRUE(decided && *decided) << decided.error().message;
  EXPECT_EQ((*decided)->state, RunState::applied);
  EXPECT_EQ((*decided)->effect, held.effect);
  EXPECT_FALSE((*decided)->payload);
  EXPECT_EQ((*decided)->decided_by, user);
  // The first decision stands: the run is now applied, so a later discard finds no held run.
  EXPECT_FALSE(
      *set_connection_run_decision(t, tenant_a, held.id, RunState::discarded, std::nullopt, user));

  auto h2 = *insert_connection_run(t, tenant_a, held_run(c, "U"));
  // An effect that is passed in takes the place of the stored one.
  auto discarded =
      set_connection_run_decision(t, tenant_a, h2.id, RunState::discarded,
                                  boost::json::value(boost::json::object{{"x", 1}}), user);
  ASSERT_TRUE(discarded && *discarded);
  EXPECT_EQ((*discarded)->effect, (boost::json::value(boost::json::object{{"x", 1}})));
}

TEST_F(ConnectionStore, RunsAreFoundThroughTheirConnectionAndTheirEffectReplaced) {
  auto tx = tenant(tenant_a);
  auto c = connection(tx, tenant_a, "inv", "inventory");
  auto other = connection(tx, tenant_a, "other", "inventory");
  auto run = *insert_connection_run(tx, tenant_a, held_run(c, "T"));
  EXPECT_EQ((*find_connection_run(tx, tenant_a, c, run.id))->id, run.id);
  // The run exists, but it belongs to the first connection; a run id alone is not enough to find
  // it.
  EXPECT_FALSE(*find_connection_run(tx, tenant_a, other, run.id));
  // The reverse of a foreign transaction: here the transaction is tenant_a's and the argument
  // names the wrong tenant, which also finds nothing.
  EXPECT_FALSE(*find_connection_run(tx, tenant_b, c, run.id));
  // The new effect replaces the old one whole. The "hosts" member that held_run put there is gone
  // afterwards, not merged with "records".
  ASSERT_TRUE(update_connection_run_effect(tx, tenant_a, run.id, json(R"({"records":1})")));
  EXPECT_EQ((*find_connection_run(tx, tenant_a, c, run.id))->effect, json(R"({"records":1})"));
}

TEST_F(ConnectionStore, DeletingTheRowTakesWhatHangsOnItAndAnswersItsCredential) {
  auto tx = tenant(tenant_a);
  auto c = connection(tx, tenant_a, "inv", "inventory");
  ASSERT_TRUE(
      tx.execute("INSERT INTO connection_label_key (tenant_id, key, connection_id) "
                 "VALUES ($1, 'env', $2)",
                 tenant_a, c));
  ASSERT_TRUE(insert_connection_run(tx, tenant_a, held_run(c, "T")));
  // Must outlive the next call, which gets a span over this single object.
  const ConnectionRecordInput record{"web1", std::nullopt, {}, std::nullopt, std::nullopt};
  ASSERT_TRUE(replace_connection_records(tx, tenant_a, c, std::span(&record, 1)));

  auto deleted = delete_connection_row(tx, tenant_a, c);
  ASSERT_TRUE(deleted && *deleted) << deleted.error().message;
  // Two levels of absence: the outer optional says whether a row was deleted, the credential id
  // inside it whether that row had a credential. Here a row went that had none; the second delete
  // below answers with the outer one empty.
  EXPECT_EQ((*deleted)->credential_id, std::nullopt);
  // The counts have no WHERE clause, which works because this test inserts only one connection and
  // its dependents.
  for (const char* table : {"connection_label_key", "connection_run", "connection_record"})
    EXPECT_EQ(*tx.query_value<std::int64_t>("SELECT count(*) FROM " + std::string(table)), 0)
        << table;
  EXPECT_FALSE(*delete_connection_row(tx, tenant_a, c));
}

TEST_F(ConnectionStore, RemovingInventoryLabelsAnswersEveryHostThatLostOne) {
  auto tx = tenant(tenant_a);
  auto h1 = host(tx, tenant_a, "h1");
  auto h2 = host(tx, tenant_a, "h2");
  auto h3 = host(tx, tenant_a, "h3");
  // h1 loses two labels but must be reported once, so the answer lists hosts and not labels.
  label(tx, h1, "inventory", "rack", "r1");
  label(tx, h1, "inventory", "site", "s1");
  // Shadowed by a manual label: lost, though the effective labels stay.
  label(tx, h2, "inventory", "rack", "r2");
  label(tx, h2, "manual", "rack", "m");
  label(tx, h3, "manual", "rack", "m");
  // Fills the merged labels column first. Without this step the check below that "rack" is gone
  // from it could pass simply because it had never been there.
  ASSERT_TRUE(refresh_host_labels(tx, tenant_a, {h1, h2, h3}));

  // An empty key list removes nothing and reports no host.
  EXPECT_TRUE(remove_inventory_labels(tx, tenant_a, std::vector<std::string>{})->empty());
  auto lost = remove_inventory_labels(tx, tenant_a, std::vector<std::string>{"rack", "site"});
  ASSERT_TRUE(lost) << lost.error().message;
  auto expected = std::vector<Uuid>{h1, h2};
  // The answer is in id order, so the expectation is sorted instead of relying on the order in
  // which the ids were made.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*lost, expected);
  EXPECT_TRUE(labels_of(tx, h1, "inventory").empty());
  EXPECT_EQ(*tx.query_value<bool>("SELECT labels ? 'rack' FROM host WHERE id = $1", h1), false);
  EXPECT_EQ(labels_of(tx, h3, "manual").size(), 1u);
}

// Counting starts at the newest run and stops at the first one that did not fail. For failed,
// applied, failed, failed it meets two failures and then the applied run, so the answer is 2. It
// stops at 10, so twelve failures in a row still give 10.
TEST_F(ConnectionStore, CountsConsecutiveFailuresFromTheNewest) {
  struct Case {
    std::vector<const char*> oldest_first;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{"failed", "applied", "failed", "failed"}, 2},
      {{"failed", "applied"}, 0},
      {std::vector<const char*>(12, "failed"), 10},
  };
  for (const auto& k : cases) {
    auto tx = tenant(tenant_a);
    auto c = connection(
        tx, tenant_a,
        "c" + std::to_string(k.oldest_first.size()) + "-" + std::to_string(k.expected), "git");
    for (const char* s : k.oldest_first)
      ASSERT_TRUE(insert_connection_run(tx, tenant_a, plain_run(c, s)));
    EXPECT_EQ(*count_recent_failed_connection_runs(tx, tenant_a, c), k.expected);
  }
}

// --- records, labels, hosts ----------------------------------------------------------

TEST_F(ConnectionStore, RecordsAreReplacedWhole) {
  auto tx = tenant(tenant_a);
  auto c = connection(tx, tenant_a, "inv", "inventory");
  auto h = host(tx, tenant_a, "web-1");
  // "web-1" comes first here but second in the list, which is ordered by key. Its owner "ops" is
  // kept as text: this test creates no team of that name.
  std::vector<ConnectionRecordInput> records = {
      {"web-1", "web-1.example.com", {{"rack", "r1"}, {"env", "prod"}}, h, "ops"},
      {"a-bare", std::nullopt, {}, std::nullopt, std::nullopt},
  };
  ASSERT_TRUE(replace_connection_records(tx, tenant_a, c, records));
  auto listed = list_connection_records(tx, tenant_a, c);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].key, "a-bare");
  EXPECT_FALSE((*listed)[0].name);
  EXPECT_FALSE((*listed)[0].host_id);
  EXPECT_FALSE((*listed)[0].owner);
  // Missing labels are stored as an empty object, not as null.
  EXPECT_EQ((*listed)[0].labels, boost::json::value(boost::json::object()));
  EXPECT_EQ((*listed)[1].labels, json(R"({"env":"prod","rack":"r1"})"));
  EXPECT_EQ((*listed)[1].host_id, h);
  EXPECT_EQ((*listed)[1].owner, "ops");

  // Replacing with nothing deletes the connection's records.
  ASSERT_TRUE(replace_connection_records(tx, tenant_a, c, {}));
  EXPECT_TRUE(list_connection_records(tx, tenant_a, c)->empty());

  // The same key twice in one batch is an error, not a case of the last one winning. It comes at
  // the end of the test because the failed statement leaves the transaction unusable.
  std::vector<ConnectionRecordInput> twice = {{"k", {}, {}, {}, {}}, {"k", {}, {}, {}, {}}};
  auto dup = replace_connection_records(tx, tenant_a, c, twice);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is_unique_violation());
}

TEST_F(ConnectionStore, InventoryLabelsFollowTheOwnedKeys) {
  auto tx = tenant(tenant_a);
  auto c = connection(tx, tenant_a, "inv", "inventory");
  // Inserted in reverse, so the list below shows that keys come back sorted.
  for (const char* key : {"site", "rack"})
    ASSERT_TRUE(
        tx.execute("INSERT INTO connection_label_key (tenant_id, key, connection_id) "
                   "VALUES ($1, $2, $3)",
                   tenant_a, std::string_view(key), c));
  auto keys = list_connection_label_keys(tx, tenant_a, c);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"rack", "site"}));

  auto h1 = host(tx, tenant_a, "h1");
  auto h2 = host(tx, tenant_a, "h2");
  auto h3 = host(tx, tenant_a, "h3");
  label(tx, h1, "inventory", "rack", "r0");
  label(tx, h2, "inventory", "rack", "r5");
  label(tx, h3, "manual", "rack", "m");

  // Only h1 is desired. Its rack goes from r0 to r1, and "team" is left out because it is not
  // among the owned keys. h2 is absent from the map, so it loses its inventory rack. h3 has only a
  // manual label, which the sync does not touch. The changed hosts are therefore h1 and h2.
  std::map<Uuid, LabelMap> desired = {{h1, {{"rack", "r1"}, {"team", "x"}}}};
  auto changed = sync_inventory_host_labels(tx, tenant_a, *keys, desired);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, (std::vector<Uuid>{h1, h2}));
  EXPECT_EQ(labels_of(tx, h1, "inventory"), (std::map<std::string, std::string>{{"rack", "r1"}}));
  EXPECT_TRUE(labels_of(tx, h2, "inventory").empty());
  EXPECT_EQ(labels_of(tx, h3, "manual").size(), 1u);
  // The sync also refreshes the merged labels of the host. Besides the inventory label they hold
  // host.* entries that this test never inserted.
  auto eff = tx.query_value<boost::json::value>("SELECT labels FROM host WHERE id = $1", h1);
  EXPECT_EQ(*eff, json(R"({"rack":"r1","host.kind":"server","host.name":"h1",)"
                       R"("host.availability":"always_on"})"));

  // Repeating the sync with the same input reports no host, so callers learn only of real changes.
  auto again = sync_inventory_host_labels(tx, tenant_a, *keys, desired);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  // A manual label outranks the inventory one in the effective labels.
  label(tx, h1, "manual", "rack", "top");
  // No desired labels: every inventory label under the keys goes.
  auto cleared = sync_inventory_host_labels(tx, tenant_a, std::vector<std::string>{}, {});
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->empty());
  // h1 counts as changed because its inventory row is deleted, even though the manual row still
  // supplies "rack" in the merged labels.
  cleared = sync_inventory_host_labels(tx, tenant_a, std::vector<std::string>{"rack"}, {});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, std::vector<Uuid>{h1});
  EXPECT_EQ(
      tx.query_value<boost::json::value>("SELECT labels FROM host WHERE id = $1", h1)->at("rack"),
      "top");

  // Runs last because the refused value aborts the transaction. The violated constraint reaches
  // the caller by name.
  std::map<Uuid, LabelMap> bad = {{h1, {{"rack", std::string(300, 'x')}}}};
  auto refused = sync_inventory_host_labels(tx, tenant_a, *keys, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().constraint, "host_label_value_check");
}

// Each host but the first has one thing that keeps it: a manual label, an owning team, an agent or
// an inventory record.
TEST_F(ConnectionStore, OrphanHostsGoUnlessSomethingKeepsThem) {
  auto tx = tenant(tenant_a);
  auto c = connection(tx, tenant_a, "inv", "inventory");
  auto team = Uuid::v7();
  ASSERT_TRUE(
      tx.execute("INSERT INTO team (id, tenant_id, slug, display_name, source) "
                 "VALUES ($1, $2, 'ops', 'Ops', 'local')",
                 team, tenant_a));
  auto orphan = host(tx, tenant_a, "orphan");
  // A label reported by an agent does not keep a host; only a manual one does.
  label(tx, orphan, "agent", "os", "linux");
  auto manual = host(tx, tenant_a, "manual");
  label(tx, manual, "manual", "rack", "r");
  auto owned = host(tx, tenant_a, "owned");
  ASSERT_TRUE(
      tx.execute("UPDATE host SET owner_team_id = $1, owner_source = 'admin' "
                 "WHERE id = $2",
                 team, owned));
  auto with_agent = host(tx, tenant_a, "agent");
  agent_on(tx, with_agent);
  auto recorded = host(tx, tenant_a, "recorded");
  std::vector<ConnectionRecordInput> records = {{"recorded", {}, {}, recorded, {}}};
  ASSERT_TRUE(replace_connection_records(tx, tenant_a, c, records));

  auto owners = list_host_owners(tx, tenant_a);
  ASSERT_TRUE(owners);
  // All five hosts are listed, also the four that have no owner.
  EXPECT_EQ(owners->size(), 5u);

  // The last id belongs to no host. It is skipped without an error, and the sweep answers with the
  // names of deleted hosts, not their ids.
  std::vector<Uuid> candidates = {orphan, manual, owned, with_agent, recorded, Uuid::v7()};
  auto deleted = delete_orphan_hosts(tx, tenant_a, candidates);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(*deleted, std::vector<std::string>{"orphan"});
  EXPECT_TRUE(delete_orphan_hosts(tx, tenant_a, candidates)->empty());
}

// An agent or a manual label committed while the sweep waits for the host
// keeps it; deleting it would cascade the new rows away.
TEST_F(ConnectionStore, OrphanSweepKeepsHostsThatGainAKeeperMeanwhile) {
  for (std::string keeper : {"agent", "manual label"}) {
    SCOPED_TRACE(keeper);
    // Declared outside the block so that the id survives the transaction that creates the host.
    // That transaction commits first, as the writer and the sweep both need to see the host.
    Uuid h;
    {
      auto tx = tenant(tenant_a);
      h = host(tx, tenant_a, "late-" + std::string(keeper == "agent" ? "a" : "m"));
      ASSERT_TRUE(tx.commit());
    }
    // Stays open while the sweep starts. Its insert refers to the host, and PostgreSQL holds a
    // key-share lock on a referenced row until the transaction ends; that is what the delete has
    // to wait for.
    auto writer = tenant(tenant_a);
    if (keeper == "agent")
      agent_on(writer, h);
    else
      label(writer, h, "manual", "rack", "r1");
    // Needs its own thread and transaction because the call blocks until the writer commits. It
    // commits its own work too, so a wrongly deleted host would really be missing from the count
    // below.
    auto sweep = std::async(std::launch::async, [&]() -> StoreResult<std::vector<std::string>> {
      auto tx = tenant(tenant_a);
      std::vector<Uuid> candidates = {h};
      auto deleted = delete_orphan_hosts(tx, tenant_a, candidates);
      if (!deleted) return deleted;
      if (auto c = tx.commit(); !c) return store_fail(c.error());
      return deleted;
    });
    // The writer may commit only once the sweep is waiting. Committed earlier, the keeper would be
    // visible from the start and the race would go untested. The zero-second wait merely polls
    // whether the sweep has already finished.
    wait_for_lock_waiter(
        [&] { return sweep.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // Releases the lock. The sweep now has to notice the keeper that appeared while it waited,
    // although it was not visible when it began.
    ASSERT_TRUE(writer.commit());
    auto deleted = sweep.get();
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_TRUE(deleted->empty());
    auto tx = tenant(tenant_a);
    EXPECT_EQ(*tx.query_value<std::int64_t>("SELECT count(*) FROM host WHERE id = $1", h), 1);
    // Each round adds exactly one keeper, an agent or a manual label, so the sum is 1 in both.
    EXPECT_EQ(*tx.query_value<std::int64_t>(
                  "SELECT (SELECT count(*) FROM agent_instance WHERE host_id = $1) + "
                  "(SELECT count(*) FROM host_label WHERE host_id = $1 AND source = 'manual')",
                  h),
              1);
  }
}

TEST(InventoryMatching, ShortNamesAndFacts) {
  // The short name is the part before the first dot, in lower case. A name without a dot is only
  // lowered, and an empty one stays empty.
  EXPECT_EQ(inventory_short_name("Web01.Example.COM"), "web01");
  EXPECT_EQ(inventory_short_name("DB1"), "db1");
  EXPECT_EQ(inventory_short_name(""), "");
  auto facts = json(R"({"os":{"hostname":"DB1","n":42,"f":1.5,"b":true,"z":null,"a":[1]}})");
  // The fact keeps its case here, whereas short names are lowered.
  EXPECT_EQ(fact_text_at_path(facts, "os.hostname"), "DB1");
  EXPECT_EQ(fact_text_at_path(facts, "os.n"), "42");
  EXPECT_EQ(fact_text_at_path(facts, "os.f"), "1.5");
  // Only strings and numbers have a text. Booleans, nulls, arrays and objects give none, and
  // neither does a missing member or a path that goes on below a string, such as os.hostname.x.
  for (const char* path : {"os.b", "os.z", "os.a", "os", "os.missing", "os.hostname.x", "x"})
    EXPECT_FALSE(fact_text_at_path(facts, path)) << path;
}

TEST_F(ConnectionStore, EnrollingAgentsMatchOneInventoryHost) {
  auto tx = tenant(tenant_a);
  // The match member of the config decides what a record key is compared with: the short name of
  // the enrolling host, or the fact at the given path.
  auto by_name = connection(tx, tenant_a, "by-name", "inventory", R"({"match":"short_name"})");
  auto by_name2 = connection(tx, tenant_a, "by-name-2", "inventory", R"({"match":"short_name"})");
  auto by_fact =
      connection(tx, tenant_a, "by-fact", "inventory", R"({"match":"fact:os.hostname"})");
  auto by_num = connection(tx, tenant_a, "by-num", "inventory", R"({"match":"fact:id"})");
  auto no_match = connection(tx, tenant_a, "none", "inventory");
  auto web = host(tx, tenant_a, "web01.example.com");
  auto db = host(tx, tenant_a, "db1");
  auto busy = host(tx, tenant_a, "busy");
  auto other = host(tx, tenant_a, "other");
  agent_on(tx, busy);
  // The ASSERT leaves only this lambda, not the test, which goes on after a failure.
  auto put = [&](const Uuid& conn, std::vector<ConnectionRecordInput> recs) {
    ASSERT_TRUE(replace_connection_records(tx, tenant_a, conn, recs));
  };
  // "web01" and "twin" also occur in the second connection: "web01" points to the same host there,
  // "twin" to a different one. That is the difference between a match and an ambiguity below.
  put(by_name, {{"web01", {}, {}, web, {}}, {"busy", {}, {}, busy, {}}, {"twin", {}, {}, web, {}}});
  put(by_name2, {{"web01", {}, {}, web, {}}, {"twin", {}, {}, other, {}}});
  put(by_fact, {{"db1", {}, {}, db, {}}});
  put(by_num, {{"42", {}, {}, other, {}}});
  put(no_match, {{"lonely", {}, {}, other, {}}});

  // A failed query is reported by the EXPECT and then looks like no match to the caller.
  auto find = [&](std::string_view name, std::string_view facts = "{}") {
    auto r = find_connection_records_to_match(tx, tenant_a, name, json(facts));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(find("Web01.Example.COM"), web);  // two records, one host
  // The name "x" matches nothing, so the fact decides. "DB1" finds the key "db1", so facts are
  // compared without regard to case.
  EXPECT_EQ(find("x", R"({"os":{"hostname":"DB1"}})"), db);
  // The number 42 is turned into text and equals the record key "42".
  EXPECT_EQ(find("x", R"({"id":42})"), other);
  EXPECT_EQ(find("twin"), std::nullopt);    // two hosts: ambiguous
  EXPECT_EQ(find("busy"), std::nullopt);    // already has an agent
  EXPECT_EQ(find("lonely"), std::nullopt);  // no match member
  // A boolean has no text, so it cannot match any key.
  EXPECT_EQ(find("x", R"({"os":{"hostname":true}})"), std::nullopt);
  // Candidates of all connections are pooled: the name leads to web, the fact to db. Two different
  // hosts mean no match, with no preference for either rule.
  EXPECT_EQ(find("web01", R"({"os":{"hostname":"db1"}})"), std::nullopt);  // web and db
}

// --- directory ---------------------------------------------------------------------

TEST_F(ConnectionStore, DirectoryTeamsFollowTheMapping) {
  auto tx = tenant(tenant_a);
  auto c = connection(tx, tenant_a, "ldap", "directory");
  auto c2 = connection(tx, tenant_a, "ldap-2", "directory");
  auto t1 = Uuid::v7(), t2 = Uuid::v7(), t3 = Uuid::v7();
  // t1 and t2 start out bound to this connection, t1 under an outdated group; t3 comes from
  // another source and has no connection.
  ASSERT_TRUE(tx.execute(
      "INSERT INTO team (id, tenant_id, slug, display_name, source, external_id, connection_id) "
      "VALUES ($1, $4, 't1', 'T1', 'ldap', 'old', $5), ($2, $4, 't2', 'T2', 'ldap', 'g2', $5), "
      "($3, $4, 't3', 'T3', 'oidc', 'grp', NULL)",
      t1, t2, t3, tenant_a, c));
  // t2 has a pending member from each of the two connections, so the test can tell which one the
  // sync cleans up.
  ASSERT_TRUE(tx.execute(
      "INSERT INTO directory_pending_member (tenant_id, connection_id, entry_id, team_id, dn) "
      "VALUES ($1, $2, 'e1', $3, 'dn1'), ($1, $2, 'e2', $4, 'dn2'), ($1, $5, 'e3', $4, 'dn3')",
      tenant_a, c, t1, t2, c2));

  // t1 moves to group "G", t3 is taken over from its old source, and t2 is left out and so becomes
  // a local team without group or connection. The last id names no team and is ignored.
  std::vector<DirectoryTeamMapping> mapping = {{t1, "G"}, {t3, "G3"}, {Uuid::v7(), "ghost"}};
  ASSERT_TRUE(sync_directory_teams(tx, tenant_a, c, mapping));
  auto teams = tx.query("SELECT slug, source, external_id, connection_id FROM team ORDER BY slug");
  ASSERT_TRUE(teams);
  // The index follows the slug order of the query: 0 is t1, 1 is t2 and 2 is t3.
  auto row = [&](int i) {
    const auto r = (*teams)[i];
    return std::tuple(*r.get<std::string>("source"),
                      *r.get<std::optional<std::string>>("external_id"),
                      *r.get<std::optional<Uuid>>("connection_id"));
  };
  using T = std::tuple<std::string, std::optional<std::string>, std::optional<Uuid>>;
  EXPECT_EQ(row(0), (T{"ldap", "G", c}));
  EXPECT_EQ(row(1), (T{"local", std::nullopt, std::nullopt}));
  EXPECT_EQ(row(2), (T{"ldap", "G3", c}));
  auto pending = tx.query_value<std::int64_t>(
      "SELECT count(*) FROM directory_pending_member WHERE team_id = $1", t2);
  EXPECT_EQ(*pending, 1);  // the other connection's stays

  // An empty mapping releases all teams of the connection and drops its pending members.
  ASSERT_TRUE(sync_directory_teams(tx, tenant_a, c, {}));
  EXPECT_EQ(*tx.query_value<std::int64_t>("SELECT count(*) FROM team WHERE source = 'ldap'"), 0);
  EXPECT_EQ(*tx.query_value<std::int64_t>(
                "SELECT count(*) FROM directory_pending_member WHERE connection_id = $1", c),
            0);
  // With no team naming it, the connection can go.
  EXPECT_TRUE(tx.execute("DELETE FROM connection WHERE id = $1", c));
}

TEST_F(ConnectionStore, DirectoryLinksByEntry) {
  auto tx = tenant(tenant_a);
  auto c = connection(tx, tenant_a, "ldap", "directory");
  auto user = Uuid::v7();
  ASSERT_TRUE(
      tx.execute("INSERT INTO app_user (id, issuer, subject, display_name) "
                 "VALUES ($1, 'ldap', 'u', 'u')",
                 user));
  ASSERT_TRUE(
      tx.execute("INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, 'ldap')",
                 tenant_a, user));
  ASSERT_TRUE(
      tx.execute("INSERT INTO directory_link (tenant_id, connection_id, entry_id, "
                 "user_id, dn) VALUES ($1, $2, 'guid-1', $3, 'cn=u')",
                 tenant_a, c, user));
  auto links = list_directory_links(tx, tenant_a, c);
  ASSERT_TRUE(links);
  // The map goes from the directory's entry id to the user; the DN is stored but not part of the
  // answer.
  EXPECT_EQ(*links, (std::map<std::string, Uuid>{{"guid-1", user}}));
  // An unknown connection gives an empty map, not an error.
  EXPECT_TRUE(list_directory_links(tx, tenant_a, Uuid::v7())->empty());
}

// People of a tenant, in ascending id order, and teams of a directory
// connection.
class DirectoryMembersStore : public ConnectionStore {
 protected:
  // Creates the user and the membership in tenant_a. Call it in the order in which the ids are
  // expected: the tests compare sorted members with vectors written in creation order.
  static Uuid person(Tx& tx, std::string_view name) {
    auto id = Uuid::v7();
    EXPECT_TRUE(tx.execute(
        "INSERT INTO app_user (id, issuer, subject, display_name) VALUES ($1, 'ldap', $2, $2)", id,
        name));
    EXPECT_TRUE(tx.execute(
        "INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, 'ldap')", tenant_a,
        id));
    return id;
  }
  // The external id is derived from the slug, so "ops" gets "cn=ops".
  static Uuid team(Tx& tx, std::string_view slug, const Uuid& connection_id) {
    auto id = Uuid::v7();
    EXPECT_TRUE(tx.execute(
        "INSERT INTO team (id, tenant_id, slug, display_name, source, external_id, connection_id) "
        "VALUES ($1, $2, $3, $3, 'ldap', 'cn=' || $3, $4)",
        id, tenant_a, slug, connection_id));
    return id;
  }
  // The stored DN is derived from the entry: "e-a" gets "dn-e-a", while the group in the test
  // below lists "dn-a". People are still found, as the entry id and not the DN ties them together.
  static void link(Tx& tx, const Uuid& connection_id, std::string_view entry, const Uuid& user) {
    EXPECT_TRUE(tx.execute(
        "INSERT INTO directory_link (tenant_id, connection_id, entry_id, user_id, dn) "
        "VALUES ($1, $2, $3, $4, 'dn-' || $3)",
        tenant_a, connection_id, entry, user));
  }
  // Sorted so that comparisons do not depend on the order of the query. A failed query is reported
  // and then gives an empty list.
  static std::vector<Uuid> members(Tx& tx, const Uuid& team_id) {
    auto ids = list_team_member_ids(tx, tenant_a, team_id);
    EXPECT_TRUE(ids) << ids.error().message;
    auto out = ids ? *ids : std::vector<Uuid>{};
    std::sort(out.begin(), out.end());
    return out;
  }
  // entry id -> DN of the team's pending members.
  static DirectoryMembers pending(Tx& tx, const Uuid& team_id) {
    auto rows = tx.query(
        "SELECT entry_id, dn FROM directory_pending_member WHERE team_id = $1 ORDER BY entry_id",
        team_id);
    EXPECT_TRUE(rows);
    DirectoryMembers out;
    for (const auto& row : *rows) out[*row.get<std::string>("entry_id")] = *row.get<std::string>("dn");
    return out;
  }
};

TEST_F(DirectoryMembersStore, ASyncedTeamHoldsExactlyTheLinkedPeopleOfItsGroup) {
  auto tx = tenant(tenant_a);
  auto c = connection(tx, tenant_a, "ldap", "directory");
  const Uuid a = person(tx, "a"), b = person(tx, "b"), manual = person(tx, "manual");
  const Uuid ops = team(tx, "ops", c);
  link(tx, c, "e-a", a);
  link(tx, c, "e-b", b);
  ASSERT_TRUE(add_team_member(tx, tenant_a, ops, b));
  ASSERT_TRUE(add_team_member(tx, tenant_a, ops, manual));  // added by hand, not in the group
  // One entry for each case: "e-a" is linked but not yet a member, "e-b" is linked and already
  // one, "e-x" has no link and can only become pending. The manual member has no entry here, so
  // the sync removes that person from the team.
  const DirectoryMembers group{{"e-a", "dn-a"}, {"e-b", "dn-b"}, {"e-x", "uid=x,ou=people"}};

  // Entries without a link are left out, so "e-x" adds no id.
  EXPECT_EQ(collect_linked_user_ids(group, *list_directory_links(tx, tenant_a, c)),
            (std::vector<Uuid>{a, b}));
  // Twice: the second run changes nothing.
  for (int run = 0; run < 2; ++run) {
    auto synced = sync_directory_team_members(tx, tenant_a, c, ops, group);
    ASSERT_TRUE(synced) << synced.error().message;
    EXPECT_EQ(members(tx, ops), (std::vector<Uuid>{a, b})) << run;
    EXPECT_EQ(pending(tx, ops), (DirectoryMembers{{"e-x", "uid=x,ou=people"}})) << run;
  }
  // A group that is now empty empties its team and leaves nobody pending.
  ASSERT_TRUE(sync_directory_team_members(tx, tenant_a, c, ops, {}));
  EXPECT_TRUE(members(tx, ops).empty());
  EXPECT_TRUE(pending(tx, ops).empty());
}

TEST_F(DirectoryMembersStore, OnlyANewLinkSettlesThePendingMembershipsOfTheEntry) {
  auto tx = tenant(tenant_a);
  auto c = connection(tx, tenant_a, "ldap", "directory");
  const Uuid ops = team(tx, "ops", c), dev = team(tx, "dev", c);
  const Uuid newcomer = person(tx, "newcomer"), known = person(tx, "known");
  link(tx, c, "e-known", known);
  const DirectoryMembers group{{"e-new", "dn-new"}, {"e-other", "dn-other"}};
  // Neither entry has a link yet, so both become pending in this team, and "e-new" in the second
  // one as well.
  ASSERT_TRUE(sync_directory_team_members(tx, tenant_a, c, ops, group));
  ASSERT_TRUE(sync_directory_team_members(tx, tenant_a, c, dev, {{"e-new", "dn-new"}}));

  // Pending in two teams: one link, a member of both.
  auto made = link_directory_member(tx, tenant_a, c, newcomer, "e-new", "dn-new");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(*made);
  EXPECT_EQ(members(tx, ops), (std::vector<Uuid>{newcomer}));
  EXPECT_EQ(members(tx, dev), (std::vector<Uuid>{newcomer}));
  EXPECT_EQ(pending(tx, ops), (DirectoryMembers{{"e-other", "dn-other"}}));
  EXPECT_TRUE(pending(tx, dev).empty());

  // A user linked to another entry gets no second link, and the entry's
  // pending memberships stay pending: they are not this user's.
  made = link_directory_member(tx, tenant_a, c, known, "e-other", "dn-other");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_FALSE(*made);
  EXPECT_EQ(*list_directory_links(tx, tenant_a, c),
            (std::map<std::string, Uuid>{{"e-known", known}, {"e-new", newcomer}}));
  EXPECT_EQ(members(tx, ops), (std::vector<Uuid>{newcomer}));
  EXPECT_EQ(pending(tx, ops), (DirectoryMembers{{"e-other", "dn-other"}}));
}

}  // namespace
}  // namespace td::store
