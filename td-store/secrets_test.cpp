/*
 * Runs the secret store against a PostgreSQL database: data keys, sealed values, numbered
 * versions, staged values and the delivery log. The fixture commits two tenants, each with data
 * key 1, and the tests then open their own tenant or platform transactions on top of that. Values
 * are sealed first, and versions and staged rows then carry their ids. Tests that check what a
 * later or concurrent transaction sees commit in between; the others leave their rows uncommitted.
 * Statements expected to break a constraint come last in their test, because PostgreSQL refuses
 * further work in a transaction after an error.
 */
#include "td-store/secrets.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "td-store/retention.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"

namespace td::store {
namespace {

using namespace std::chrono_literals;

// Fixed ids let a test name a tenant without reading it back. The text has to parse, since the
// result is dereferenced unchecked during static initialisation.
const Uuid tenant_a = *Uuid::parse("0190c0de-0000-7000-8000-00000000000a");
const Uuid tenant_b = *Uuid::parse("0190c0de-0000-7000-8000-00000000000b");

// Gives each test an open store in which both tenants are already committed, plus helpers that
// seal a value and write a version inside the caller's transaction.
class SecretsStore : public testing::StoreTest {
 protected:
  void SetUp() override {
    open_store();
    auto tx = platform();
    for (const auto& [id, slug] : {std::pair{tenant_a, "a"}, std::pair{tenant_b, "b"}}) {
      // $2 is used twice, so the slug also serves as the display name.
      ASSERT_TRUE(tx.execute(
          "INSERT INTO tenant (id, slug, display_name, shard) VALUES ($1, $2, $2, 0)", id, slug));
      // Key 1 is the one seal() names. A "vault-transit" key goes without a kek id, whereas a
      // "keyring" key without one is refused by tenant_key_kek.
      ASSERT_TRUE(upsert_tenant_key(tx, id, 1, "vault-transit", std::nullopt, {1}, {2}));
    }
    // The tests use transactions of their own, which would not see these rows uncommitted.
    ASSERT_TRUE(tx.commit());
  }

  // A sealed value whose owner names it; its bytes do not matter here.
  static Uuid seal(Tx& tx, const Uuid& tenant_id, std::string_view owner) {
    // The fresh id is only a proposal: for an owner that already has a row, the id that comes back
    // is the existing one.
    auto id = upsert_sealed_value(tx, tenant_id, Uuid::v7(), owner, 1, {0}, {1, 2, 3});
    EXPECT_TRUE(id) << id.error().message;
    return *id;
  }

  // Writes the next version of a name the way callers do.
  static std::int32_t write_version(Tx& tx, const Uuid& tenant_id, std::string_view name) {
    // Taking the number also takes the name's lock until the transaction ends, so no other writer
    // that asks for a number can get the same one before the insert below.
    auto n = next_secret_version(tx, tenant_id, name);
    EXPECT_TRUE(n) << n.error().message;
    // The number is part of the owner, as in "DB_PASS/1" and "DB_PASS/2". With one owner for all
    // versions, each new value would replace the previous one in place and older versions would
    // point at it.
    auto value = seal(tx, tenant_id, std::string(name) + "/" + std::to_string(*n));
    auto row = insert_written_secret_version(tx, tenant_id, name, *n, value, "c", std::nullopt);
    EXPECT_TRUE(row) << row.error().message;
    return *n;
  }
};

// Walks one name through three versions and disables them one by one, checking numbering, the
// current version and the lists after each stage.
TEST_F(SecretsStore, VersionsNumberUpAndTheCurrentOneSkipsDisabled) {
  auto tx = tenant(tenant_a);
  EXPECT_FALSE(*find_current_secret_version(tx, tenant_a, "DB_PASS"));
  EXPECT_EQ(write_version(tx, tenant_a, "DB_PASS"), 1);
  EXPECT_EQ(write_version(tx, tenant_a, "DB_PASS"), 2);
  EXPECT_EQ(write_version(tx, tenant_a, "DB_PASS"), 3);
  EXPECT_EQ(*disable_secret_version(tx, tenant_a, "DB_PASS", 3), 1);
  // Numbering counts disabled versions too: the greatest is still 3, so the next is 4 and a number
  // is not handed out twice.
  EXPECT_EQ(*next_secret_version(tx, tenant_a, "DB_PASS"), 4);
  auto current = find_current_secret_version(tx, tenant_a, "DB_PASS");
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->version, 2);

  auto first_disabled = find_secret_version(tx, tenant_a, "DB_PASS", 3);
  ASSERT_TRUE(disable_secret_version(tx, tenant_a, "DB_PASS", 3));
  EXPECT_EQ((*find_secret_version(tx, tenant_a, "DB_PASS", 3))->disabled_at,
            (*first_disabled)->disabled_at);

  // With 3, 2 and 1 all disabled there is no current version, which is an empty result and not an
  // error.
  ASSERT_TRUE(disable_secret_version(tx, tenant_a, "DB_PASS", 2));
  ASSERT_TRUE(disable_secret_version(tx, tenant_a, "DB_PASS", 1));
  EXPECT_FALSE(*find_current_secret_version(tx, tenant_a, "DB_PASS"));

  // A second name shows that the history of DB_PASS leaves out other names, and that the list of
  // current versions drops a name whose versions are all disabled.
  write_version(tx, tenant_a, "API_KEY");
  auto listed = list_secret_versions(tx, tenant_a, "DB_PASS");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].version, 3);
  auto currents = list_current_secret_versions(tx, tenant_a);
  ASSERT_TRUE(currents);
  ASSERT_EQ(currents->size(), 1u);
  EXPECT_EQ((*currents)[0].secret_name, "API_KEY");
  // DB_PASS has versions 1 to 3 and so would get 4; NEW has none and would get 1.
  std::vector<std::string> names = {"DB_PASS", "NEW"};
  auto next = peek_next_secret_versions(tx, tenant_a, names);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (std::vector<std::pair<std::string, std::int32_t>>{{"DB_PASS", 4}, {"NEW", 1}}));

  // The name is refused by a check constraint in the database when the row is inserted, so sealing
  // the value beforehand still succeeds.
  auto bad = insert_written_secret_version(tx, tenant_a, "bad-name", 1, seal(tx, tenant_a, "b"),
                                           std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().constraint, "secret_version_secret_name_check");
}

TEST_F(SecretsStore, SyncedVersionsCarryTheirSource) {
  auto tx = tenant(tenant_a);
  // The connection row comes first, so that the version has a source to name.
  auto conn = Uuid::v7();
  ASSERT_TRUE(
      tx.execute("INSERT INTO connection (id, tenant_id, name, kind) "
                 "VALUES ($1, $2, 'vault', 'vault')",
                 conn, tenant_a));
  auto n = next_secret_version(tx, tenant_a, "TOKEN");
  // "v7" is the source's own label and is independent of the store's number, which is 1 here.
  auto row = insert_secret_version(tx, tenant_a, "TOKEN", *n, seal(tx, tenant_a, "TOKEN/1"), conn,
                                   std::string("v7"));
  ASSERT_TRUE(row) << row.error().message;
  // The caller passes neither a comment nor a creator; the insert itself fills in "synced" and
  // leaves the creator empty.
  EXPECT_EQ(row->comment, "synced");
  EXPECT_FALSE(row->created_by);
  EXPECT_EQ(row->connection_id, conn);
  EXPECT_EQ(row->source_version, "v7");
}

// The first writer holds the name's lock with version 1 uncommitted while a second thread asks for
// the next number of the same name.
TEST_F(SecretsStore, ConcurrentWritersOfOneNameTakeTurns) {
  auto first = tenant(tenant_a);
  EXPECT_EQ(write_version(first, tenant_a, "SHARED"), 1);
  // A real thread is needed: a deferred task would run only in get(), after the first commit, and
  // nothing would compete. It also opens its own transaction, because an advisory lock does not
  // block the session that already holds it.
  auto second = std::async(std::launch::async, [&] {
    auto tx = tenant(tenant_a);
    auto n = write_version(tx, tenant_a, "SHARED");
    EXPECT_TRUE(tx.commit());
    return n;
  });
  // The callback polls with a zero timeout and tells whether the second writer has already
  // finished.
  wait_for_lock_waiter([&] { return second.wait_for(0s) == std::future_status::ready; });
  // Committing releases the lock and makes version 1 visible, so the second writer counts 1 + 1
  // and gets 2. Calling get() before this commit would wait forever.
  ASSERT_TRUE(first.commit());
  EXPECT_EQ(second.get(), 2);
}

TEST_F(SecretsStore, StagedValuesAreListedAndDiscardedWithTheirSealedValue) {
  auto tx = tenant(tenant_a);
  // A change set needs an author and a base revision, hence the user and the revision inserted
  // before it.
  auto user = Uuid::v7();
  ASSERT_TRUE(
      tx.execute("INSERT INTO app_user (id, issuer, subject, display_name) "
                 "VALUES ($1, 'local', 'u', 'u')",
                 user));
  ASSERT_TRUE(
      tx.execute("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
                 "VALUES ($1, 1, '\\x00', 'init')",
                 tenant_a));
  auto cs = Uuid::v7();
  ASSERT_TRUE(
      tx.execute("INSERT INTO change_set (id, tenant_id, number, title, author_id, "
                 "base_revision_id, digest) VALUES ($1, $2, 1, 't', $3, 1, '\\x00')",
                 cs, tenant_a, user));
  auto v1 = seal(tx, tenant_a, "staged/Z");
  auto v2 = seal(tx, tenant_a, "staged/A");
  // Staged as Z_KEY and then A_KEY, so that the order of the list below can come only from sorting
  // by name.
  ASSERT_TRUE(stage_secret_value(tx, tenant_a, cs, "Z_KEY", v1, std::nullopt, user));
  auto staged = stage_secret_value(tx, tenant_a, cs, "A_KEY", v2, "first", user);
  ASSERT_TRUE(staged) << staged.error().message;
  auto list = list_staged_secrets(tx, tenant_a, cs);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].secret_name, "A_KEY");
  EXPECT_EQ((*list)[0].comment, "first");

  // This removes A_KEY's staged row and v2, while Z_KEY and v1 have to stay.
  ASSERT_TRUE(discard_staged_secret(tx, tenant_a, cs, (*list)[0]));
  ASSERT_TRUE(discard_staged_secret(tx, tenant_a, cs, (*list)[0]));  // nothing left: no error
  EXPECT_FALSE(*find_sealed_value(tx, tenant_a, v2));
  EXPECT_TRUE(*find_sealed_value(tx, tenant_a, v1));
  EXPECT_EQ(list_staged_secrets(tx, tenant_a, cs)->size(), 1u);

  // A sealed value still referenced cannot go.
  auto in_use = delete_sealed_value(tx, tenant_a, v1);
  // Z_KEY's staged row still points at v1, so the foreign key refuses. This is also why a discard
  // has to delete the staged row before its value.
  ASSERT_FALSE(in_use);
  EXPECT_TRUE(in_use.error().is_foreign_key_violation());
}

TEST_F(SecretsStore, AgentsAreCountedOncePerSecretName) {
  auto tx = tenant(tenant_a);
  auto host = Uuid::v7();
  ASSERT_TRUE(
      tx.execute("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, 'h')", host, tenant_a));
  // The first artifact names DB twice, under two versions, and API once; the second names DB
  // without a version. The part before "@" is what counts, so an agent on the first artifact adds
  // one to DB, not two.
  ASSERT_TRUE(tx.execute(
      "INSERT INTO artifact (tenant_id, hash, agent_kind, content, secret_refs, size) VALUES "
      "($1, '\\x01', 'vector', '\\x00', ARRAY['DB@1', 'DB@2', 'API'], 1), "
      "($1, '\\x02', 'vector', '\\x00', ARRAY['DB'], 1)",
      tenant_a));
  int i = 0;
  // The element type is spelled out because it cannot be deduced from string literals mixed with
  // nullptr. The null entry makes an agent with no desired artifact, which must add to no count.
  for (const char* artifact : std::initializer_list<const char*>{"\\x01", "\\x02", nullptr}) {
    std::optional<std::string> ref;
    if (artifact) ref = artifact;
    // The reference is sent as text and parsed to bytea by the database; a null stays null through
    // both casts. The counter keeps the external ids distinct.
    ASSERT_TRUE(tx.execute(
        "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, desired_artifact) "
        "VALUES ($1, $2, $3, 'vector', $4, $5::text::bytea)",
        Uuid::v7(), tenant_a, host, std::to_string(i++), ref));
  }
  auto counts = count_agents_per_secret(tx, tenant_a);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (std::vector<std::pair<std::string, std::int64_t>>{{"API", 1}, {"DB", 2}}));
}

// Covers deployment keys and then tenant data keys, checking that repeated writes leave the times
// recorded first.
TEST_F(SecretsStore, KeyRowsKeepTheirFirstTimes) {
  auto tx = platform();
  ASSERT_TRUE(insert_secret_key(tx, 1, {0xaa}));
  ASSERT_TRUE(insert_secret_key(tx, 1, {0xbb}));  // already there: nothing
  ASSERT_TRUE(insert_secret_key(tx, 2, {0xcc}));
  ASSERT_TRUE(mark_secret_key_exported(tx, 1));
  ASSERT_TRUE(retire_secret_key(tx, 1));
  auto keys = list_secret_keys(tx);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].fingerprint, Bytes{0xaa});
  auto retired = (*keys)[0].retired_at;
  EXPECT_TRUE((*keys)[0].exported_at);
  // now() stands still within a PostgreSQL transaction, so a time overwritten with it could show a
  // difference only in a later transaction.
  ASSERT_TRUE(tx.commit());

  auto tx2 = platform();
  // Key 1 is already retired and must keep its time; key 2 gets one for the first time.
  ASSERT_TRUE(retire_all_secret_keys(tx2));
  keys = list_secret_keys(tx2);
  EXPECT_EQ((*keys)[0].retired_at, retired);
  EXPECT_TRUE((*keys)[1].retired_at);

  // Re-wrapping a data key keeps its creation and retirement times.
  ASSERT_TRUE(upsert_tenant_key(tx2, tenant_a, 2, "keyring", 2, {1}, {2}));
  ASSERT_TRUE(retire_tenant_key(tx2, tenant_a, 2));
  // Read by plain SQL because TenantKey has no creation time.
  auto before = tx2.query_one(
      "SELECT created_at, retired_at FROM tenant_key "
      "WHERE tenant_id = $1 AND id = 2",
      tenant_a);
  ASSERT_TRUE(tx2.commit());
  auto tx3 = platform();
  // Re-wraps key 2 under the other provider; the kek id 2 must go, not linger from the earlier
  // wrapping.
  ASSERT_TRUE(upsert_tenant_key(tx3, tenant_a, 2, "vault-transit", std::nullopt, {3}, {4}));
  auto after = tx3.query_one(
      "SELECT created_at, retired_at FROM tenant_key "
      "WHERE tenant_id = $1 AND id = 2",
      tenant_a);
  EXPECT_EQ(*before->get<Timestamp>("created_at"), *after->get<Timestamp>("created_at"));
  EXPECT_EQ(*before->get<Timestamp>("retired_at"), *after->get<Timestamp>("retired_at"));
  auto mine = list_tenant_keys(tx3, tenant_a);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[1].provider, "vault-transit");
  EXPECT_FALSE((*mine)[1].kek_id);
  EXPECT_EQ((*mine)[1].wrapped_key, Bytes{4});
  // The per-tenant list does not select tenant_id, so the field stays empty; the list of all keys
  // fills it.
  EXPECT_FALSE((*mine)[0].tenant_id);
  auto all = list_all_tenant_keys(tx3);
  ASSERT_TRUE(all);
  // Keys 1 and 2 of tenant_a and key 1 of tenant_b.
  EXPECT_EQ(all->size(), 3u);
  EXPECT_TRUE((*all)[0].tenant_id);

  auto mismatch = upsert_tenant_key(tx3, tenant_a, 3, "keyring", std::nullopt, {1}, {2});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().constraint, "tenant_key_kek");
}

TEST_F(SecretsStore, SealedValuesStayPerOwnerAndPerTenant) {
  auto tx = tenant(tenant_a);
  auto first = seal(tx, tenant_a, "connection/x");
  // The owner is already known, so the newly proposed id is dropped and only the content changes.
  auto again = upsert_sealed_value(tx, tenant_a, Uuid::v7(), "connection/x", 1, {9}, {9});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, first);  // the owner's row, replaced in place
  auto v = find_sealed_value(tx, tenant_a, first);
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->ciphertext, Bytes{9});
  EXPECT_EQ(list_sealed_values(tx, tenant_a)->size(), 1u);
  // Without this commit the row would be invisible to the next transaction anyway, and the tenant
  // check would prove nothing.
  ASSERT_TRUE(tx.commit());
  auto other = tenant(tenant_b);
  // The call names tenant_a, so the argument alone would match the row; it is the scope of
  // tenant_b's transaction that hides it.
  EXPECT_FALSE(*find_sealed_value(other, tenant_a, first));
  ASSERT_TRUE(delete_sealed_value(other, tenant_a, first));  // hidden: deletes nothing
  auto check = tenant(tenant_a);
  EXPECT_TRUE(*find_sealed_value(check, tenant_a, first));
  ASSERT_TRUE(delete_sealed_value(check, tenant_a, first));
  EXPECT_FALSE(*find_sealed_value(check, tenant_a, first));
}

TEST_F(SecretsStore, DeliveriesAreLoggedPagedAndCounted) {
  auto tx = tenant(tenant_a);
  auto host = Uuid::v7(), agent = Uuid::v7();
  ASSERT_TRUE(tx.execute("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, 'web-1')", host,
                         tenant_a));
  ASSERT_TRUE(
      tx.execute("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
                 "VALUES ($1, $2, $3, 'telegraf', 'x')",
                 agent, tenant_a, host));
  for (const char* channel : {"config", "config", "case"})
    ASSERT_TRUE(record_secret_delivery(
        tx, tenant_a, {"DB", 1, agent, channel, core::Assurance::low, std::nullopt, std::nullopt}));
  // This agent id has no agent_instance row, and the log accepts it all the same. Being written
  // last, it heads the newest-first page.
  ASSERT_TRUE(record_secret_delivery(
      tx, tenant_a, {"DB", 2, Uuid::v7(), "policy", core::Assurance::high, "CN=x", std::nullopt}));
  // Four deliveries and a limit of 3 give policy, case and config; the id of the third is the
  // cursor that leaves one config row for the next page.
  auto page = list_secret_deliveries(tx, tenant_a, "DB", std::nullopt, 3);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->size(), 3u);
  EXPECT_FALSE((*page)[0].agent_kind);  // an agent that is gone
  EXPECT_EQ((*page)[0].identity_subject, "CN=x");
  EXPECT_EQ((*page)[1].agent_kind, core::AgentKind::telegraf);
  EXPECT_EQ((*page)[1].host, "web-1");
  auto rest = list_secret_deliveries(tx, tenant_a, "DB", (*page)[2].id, 3);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 1u);
  auto counts = count_secret_deliveries(tx, tenant_a);
  ASSERT_TRUE(counts);
  // Grouped by name, channel and assurance: case 1, config 2 and policy 1.
  ASSERT_EQ(counts->size(), 3u);
  EXPECT_EQ((*counts)[1].channel, "config");
  EXPECT_EQ((*counts)[1].count, 2);
  // The deliveries were written just now, so trimming finds none old enough.
  EXPECT_EQ(*trim_secret_deliveries(tx, tenant_a, 30), 0);
}

}  // namespace
}  // namespace td::store
