/*
 * Runs the credential functions against a real PostgreSQL database, so the table's own constraints
 * are tested along with the SQL. Most calls go through as_tenant, one transaction each, and their
 * results are read back by a later call. Two tests instead hold a transaction open by hand, to see
 * what a second one meets while the first is unfinished. Refusals are checked by constraint name,
 * so renaming a constraint in the schema breaks these tests.
 */
#include "td-store/grafana_cloud.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "td-store/tenant.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::store {
namespace {

// Gives each test a tenant and one connection, conn_, which the helpers use unless another is
// passed. The helpers throw on a store error because gtest's ASSERT macros cannot be used in
// functions that return a value.
class GrafanaCloud : public testing::StoreTest {
 protected:
  // The order matters: the tenant needs an open store, and the connection row is inserted with
  // tenant_.
  void SetUp() override {
    open_store();
    tenant_ = make_tenant("acme", "Acme");
    conn_ = connection("cloud");
  }

  // Inserts the row with plain SQL, so the tests depend on no other store function for their
  // connections.
  Uuid connection(const std::string& name) {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO connection (id, tenant_id, name, kind) VALUES ($1, $2, $3, 'grafana-cloud')",
        id, tenant_, name);
    return id;
  }

  GrafanaCloudResource ensure(std::string_view signal, std::int32_t generation,
                              std::optional<std::string> secret,
                              std::optional<std::string> owner = {},
                              std::optional<Uuid> conn = {}) {
    auto r = as_tenant([&](Tx& tx) {
      return ensure_grafana_cloud_resource(tx, tenant_, conn.value_or(conn_), signal, generation,
                                           secret, owner);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  std::vector<GrafanaCloudResource> list(std::optional<Uuid> conn = {}) {
    auto r = as_tenant(
        [&](Tx& tx) { return list_grafana_cloud_resources(tx, tenant_, conn.value_or(conn_)); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  Uuid conn_;
};

TEST_F(GrafanaCloud, EnsuringAGenerationIsIdempotent) {
  auto metrics = ensure("metrics", 0, "prom-writer", "team-a");
  EXPECT_EQ(metrics.connection_id, conn_);
  EXPECT_EQ(metrics.signal, "metrics");
  EXPECT_EQ(metrics.generation, 0);
  EXPECT_EQ(metrics.name, "taldrin-" + metrics.id.to_string());
  EXPECT_EQ(metrics.secret_name, "prom-writer");
  EXPECT_EQ(metrics.owner, "team-a");
  EXPECT_EQ(metrics.state, "pending");
  EXPECT_FALSE(metrics.current);
  EXPECT_FALSE(metrics.policy_id || metrics.token_id || metrics.value_id || metrics.secret_version);
  // The count is in hours. The expiry is 30 days after the insert and is measured slightly later,
  // so the cast normally cuts it down to 719, inside the accepted range of 697 to 720.
  const auto days =
      std::chrono::duration_cast<std::chrono::hours>(metrics.expires_at - core::now()).count();
  EXPECT_TRUE(days > 29 * 24 && days <= 30 * 24) << days;

  // The same (signal, secret, generation) gives the same row, unchanged.
  auto again = ensure("metrics", 0, "prom-writer", "someone-else");
  EXPECT_EQ(again.id, metrics.id);
  // The second caller's owner is ignored, because the lookup returns the stored row without
  // writing to it.
  EXPECT_EQ(again.owner, "team-a");
  // A new generation or another secret is a new row.
  auto next = ensure("metrics", 1, "prom-writer");
  auto other_secret = ensure("metrics", 0, "other-writer");
  auto logs = ensure("logs", 0, "loki-writer");
  // One Secret is fed by one signal: the same secret and generation under
  // another signal is refused.
  auto clash = as_tenant([&](Tx& tx) {
    return ensure_grafana_cloud_resource(tx, tenant_, conn_, "logs", 0, "prom-writer",
                                         std::nullopt);
  });
  // The lookup includes the signal and so finds nothing under logs; it is the insert that fails,
  // on a unique rule that does not tell signals apart.
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().constraint, "grafana_writer_generation");
  EXPECT_NE(next.id, metrics.id);
  EXPECT_NE(other_secret.id, metrics.id);
  EXPECT_NE(logs.id, metrics.id);

  // Management generations have no secret name and are found by it.
  auto management = ensure("management", 0, std::nullopt);
  EXPECT_FALSE(management.secret_name);
  EXPECT_EQ(ensure("management", 0, std::nullopt).id, management.id);
  EXPECT_NE(ensure("management", 1, std::nullopt).id, management.id);

  auto rows = list();
  // Metrics, next, other_secret, logs and two management rows make six; the repeated calls and the
  // refused one added none.
  ASSERT_EQ(rows.size(), 6u);
  // By signal, then secret name, then generation.
  EXPECT_EQ(rows[0].id, logs.id);
  EXPECT_EQ(rows[1].signal, "management");
  EXPECT_EQ(rows[1].generation, 0);
  EXPECT_EQ(rows[2].generation, 1);
  // Within metrics, other-writer sorts before prom-writer, and the two prom-writer rows then
  // follow by generation, 0 before 1.
  EXPECT_EQ(rows[3].id, other_secret.id);
  EXPECT_EQ(rows[4].id, metrics.id);
  EXPECT_EQ(rows[5].id, next.id);
  // Another connection's list is its own.
  EXPECT_TRUE(list(connection("other")).empty());
}

// Checks the rule from both sides: a writer signal without a secret name, and management with one.
// The function does not test for this itself, so the error has to come from the table's check
// constraint.
TEST_F(GrafanaCloud, TheTableRefusesMismatchedSecretNames) {
  auto writer = as_tenant([&](Tx& tx) {
    return ensure_grafana_cloud_resource(tx, tenant_, conn_, "metrics", 0, std::nullopt,
                                         std::nullopt);
  });
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().constraint, "grafana_cloud_resource_check");
  auto management = as_tenant([&](Tx& tx) {
    return ensure_grafana_cloud_resource(tx, tenant_, conn_, "management", 0, "x", std::nullopt);
  });
  ASSERT_FALSE(management);
  EXPECT_EQ(management.error().constraint, "grafana_cloud_resource_check");
  // Neither failed insert may leave a row behind.
  EXPECT_TRUE(list().empty());
}

TEST_F(GrafanaCloud, TwoCreatorsOfOneWriterGenerationConflict) {
  // Opened by hand rather than through as_tenant, so that the inserted row stays uncommitted while
  // the second creator runs.
  auto first = begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(first);
  auto created =
      ensure_grafana_cloud_resource(*first, tenant_, conn_, "logs", 2, "loki", std::nullopt);
  ASSERT_TRUE(created);

  // The second insert waits on the first's uncommitted row, then fails.
  std::optional<StoreResult<GrafanaCloudResource>> second;
  // The second creator needs its own thread, since its insert blocks until the first transaction
  // ends. Its lookup cannot see the uncommitted row, which is why it gets as far as inserting.
  std::thread t([&] {
    second = as_tenant([&](Tx& tx) {
      return ensure_grafana_cloud_resource(tx, tenant_, conn_, "logs", 2, "loki", std::nullopt);
    });
  });
  // Committing before the second insert is blocked would let its lookup find the finished row and
  // succeed, and the conflict would never happen.
  wait_for_lock_waiter();
  ASSERT_TRUE(first->commit());
  // The join must come before second is read, because the other thread writes it.
  t.join();
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_TRUE(second->error().is_unique_violation());
  EXPECT_EQ(second->error().constraint, "grafana_writer_generation");
  // Afterwards the generation is found.
  EXPECT_EQ(ensure("logs", 2, "loki").id, created->id);
}

// Covers the update as a full overwrite: first all values are set, then all are cleared, and last
// a state outside the allowed set is refused.
TEST_F(GrafanaCloud, UpdatesSetExactlyTheGivenValues) {
  auto row = ensure("metrics", 0, "prom-writer");
  const Uuid policy = Uuid::v7(), token = Uuid::v7(), value = Uuid::v7();
  ASSERT_TRUE(as_tenant([&](Tx& tx) {
    return update_grafana_cloud_resource(tx, tenant_, row.id, policy, token, value, 3, "ready");
  }));
  // The connection has a single row, so index 0 is the one just updated.
  auto ready = list()[0];
  EXPECT_EQ(ready.policy_id, policy);
  EXPECT_EQ(ready.token_id, token);
  EXPECT_EQ(ready.value_id, value);
  EXPECT_EQ(ready.secret_version, 3);
  EXPECT_EQ(ready.state, "ready");

  // Absent ids clear them.
  ASSERT_TRUE(as_tenant([&](Tx& tx) {
    return update_grafana_cloud_resource(tx, tenant_, row.id, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, "retired");
  }));
  auto retired = list()[0];
  EXPECT_FALSE(retired.policy_id || retired.token_id || retired.value_id || retired.secret_version);
  EXPECT_EQ(retired.state, "retired");
  // Owner and expiry are not among the updated columns and must survive both updates.
  EXPECT_EQ(retired.owner, row.owner);
  EXPECT_EQ(retired.expires_at, row.expires_at);

  auto bad = as_tenant([&](Tx& tx) {
    return update_grafana_cloud_resource(tx, tenant_, row.id, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, "gone");
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().constraint, "grafana_cloud_resource_state_check");
}

// Walks the current flag through a first promotion, a handover, a refused one, another
// connection's row and a promotion without an id. Each step starts from the flag the previous one
// left, so the order of the blocks matters.
TEST_F(GrafanaCloud, PromotionKeepsOneCurrentManagementCredential) {
  auto g0 = ensure("management", 0, std::nullopt);
  auto g1 = ensure("management", 1, std::nullopt);
  auto writer = ensure("metrics", 0, "w");
  // Collects every current row of conn_ instead of the first, so a leftover flag on the old
  // credential would show up as a second id.
  auto current = [&] {
    std::vector<Uuid> ids;
    for (const auto& r : list())
      if (r.current) ids.push_back(r.id);
    return ids;
  };
  ASSERT_TRUE(
      as_tenant([&](Tx& tx) { return promote_grafana_cloud_resource(tx, tenant_, conn_, g0.id); }));
  EXPECT_EQ(current(), std::vector<Uuid>{g0.id});
  ASSERT_TRUE(
      as_tenant([&](Tx& tx) { return promote_grafana_cloud_resource(tx, tenant_, conn_, g1.id); }));
  EXPECT_EQ(current(), std::vector<Uuid>{g1.id});

  // A writer cannot be current; the failed promotion changes nothing.
  auto refused = as_tenant(
      [&](Tx& tx) { return promote_grafana_cloud_resource(tx, tenant_, conn_, writer.id); });
  // By the time the set is refused, the clear has already run in the same transaction. That g1 is
  // still current afterwards shows that the clear was rolled back with it.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().constraint, "grafana_cloud_resource_check1");
  EXPECT_EQ(current(), std::vector<Uuid>{g1.id});

  // Another connection's row is not promoted here.
  const Uuid other = connection("other");
  auto theirs = ensure("management", 0, std::nullopt, std::nullopt, other);
  ASSERT_TRUE(as_tenant(
      [&](Tx& tx) { return promote_grafana_cloud_resource(tx, tenant_, conn_, theirs.id); }));
  // The promotion reports success, yet its set matched no row after the clear, so neither
  // connection has a current credential.
  EXPECT_TRUE(current().empty());
  EXPECT_FALSE(list(other)[0].current);

  // Puts g0 back first; otherwise the promotion without an id would have nothing to clear and
  // would prove nothing.
  ASSERT_TRUE(
      as_tenant([&](Tx& tx) { return promote_grafana_cloud_resource(tx, tenant_, conn_, g0.id); }));
  // Without an id the connection is left with none.
  ASSERT_TRUE(as_tenant(
      [&](Tx& tx) { return promote_grafana_cloud_resource(tx, tenant_, conn_, std::nullopt); }));
  EXPECT_TRUE(current().empty());

  // The table itself never holds two current rows for a connection.
  ASSERT_TRUE(
      as_tenant([&](Tx& tx) { return promote_grafana_cloud_resource(tx, tenant_, conn_, g0.id); }));
  // Plain SQL skips the clearing step, so g1 is flagged while g0 still is and the unique rule
  // itself has to answer.
  auto twice = as_tenant([&](Tx& tx) {
    return tx.execute("UPDATE grafana_cloud_resource SET current = true WHERE id = $1", g1.id);
  });
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().constraint, "grafana_current_management");
}

// Holds the lock in one open transaction and probes it from others: the same connection is
// refused, a different one is not, and after the commit the lock can be taken again.
TEST_F(GrafanaCloud, TheProvisioningLockIsHeldOnceUntilItsTransactionEnds) {
  const Uuid other_conn = connection("other");
  auto first = begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(first);
  auto got = try_lock_grafana_cloud_provisioning(*first, tenant_, conn_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);

  auto second =
      as_tenant([&](Tx& tx) { return try_lock_grafana_cloud_provisioning(tx, tenant_, conn_); });
  // A busy lock is not an error: the call succeeds and carries false, so the result and its value
  // are checked separately.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto elsewhere = as_tenant(
      [&](Tx& tx) { return try_lock_grafana_cloud_provisioning(tx, tenant_, other_conn); });
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(*elsewhere);

  // Nothing unlocks explicitly; ending the transaction is what frees the lock for the next
  // attempt.
  ASSERT_TRUE(first->commit());
  auto after =
      as_tenant([&](Tx& tx) { return try_lock_grafana_cloud_provisioning(tx, tenant_, conn_); });
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
  EXPECT_EQ(grafana_cloud_provisioning_key(tenant_, conn_),
            "grafana/" + tenant_.to_string() + "/" + conn_.to_string());
}

TEST_F(GrafanaCloud, AgentsUsingASecretAreCounted) {
  const Uuid host = Uuid::v7();
  sql("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, 'h')", host, tenant_);
  // The hashes are single bytes, written here as bytea hex text; the same bytes appear below as
  // C++ strings such as "\x01".
  sql("INSERT INTO artifact (tenant_id, hash, agent_kind, content, secret_refs, size) VALUES "
      "($1, '\\x01', 'vector', '', ARRAY['prom-writer@v3', 'other'], 0), "
      "($1, '\\x02', 'vector', '', ARRAY['prom-writer@v4'], 0), "
      "($1, '\\x03', 'vector', '', '{}', 0)",
      tenant_);
  auto agent = [&](const char* ext, std::optional<std::string_view> desired,
                   std::optional<std::string_view> applied,
                   std::optional<std::string_view> served) {
    // Turns a hash into the byte type bound to the column and keeps an absent one as null.
    auto bytes = [](std::optional<std::string_view> h) -> std::optional<Bytes> {
      if (!h) return std::nullopt;
      return Bytes(h->begin(), h->end());
    };
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, desired_artifact, "
        "applied_artifact, served_artifact) VALUES ($1, $2, $3, 'vector', $4, $5, $6, $7)",
        Uuid::v7(), tenant_, host, std::string(ext), bytes(desired), bytes(applied), bytes(served));
  };
  // The secret prom-writer@v3 sits in artifact 1, which a, b and c reach through the desired,
  // applied and served column in turn. Agent d names artifact 2 in all three columns and e has
  // none.
  agent("a", "\x01", std::nullopt, std::nullopt);
  agent("b", "\x02", "\x01", std::nullopt);
  agent("c", "\x03", "\x03", "\x01");
  agent("d", "\x02", "\x02", "\x02");
  agent("e", std::nullopt, std::nullopt, std::nullopt);
  auto count = [&](std::string_view ref) {
    auto r = as_tenant([&](Tx& tx) { return count_agents_using_secret(tx, tenant_, ref); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  };
  // Agents a, b and c give 3. For v4 it is b and d, and d counts once despite its three matches.
  EXPECT_EQ(count("prom-writer@v3"), 3);
  EXPECT_EQ(count("prom-writer@v4"), 2);
  // References are compared whole, so the name without its version finds nothing.
  EXPECT_EQ(count("prom-writer"), 0);
  EXPECT_EQ(count("nothing"), 0);
}

}  // namespace
}  // namespace td::store
