/*
 * Seeds each test's database and wraps the store calls so that a failed step ends the test instead
 * of yielding a value. SetUp commits both tenants and the user through a platform transaction, so
 * transactions opened later by tx() can see them. The row helpers work inside the caller's
 * transaction and leave the commit to it. Listener uses a connection outside the pool, so it
 * receives only what other sessions have committed.
 */
#pragma once
// A migrated test database with two tenants, a user and helpers to open
// transactions as the application role, for the agent and inventory store
// tests.

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "td-store/agents.hpp"
#include "td-store/inventory.hpp"
#include "td-store/pg/notify.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"

namespace td::store::testing_support {

inline const Uuid tenant_a = *Uuid::parse("0190c0de-0000-7000-8000-0000000000a1");
inline const Uuid tenant_b = *Uuid::parse("0190c0de-0000-7000-8000-0000000000b2");
inline const Uuid user_id = *Uuid::parse("0190c0de-0000-7000-8000-0000000000c3");

class StoreAgentsTest : public td::testing::StoreTest {
 protected:
  // The database must be open before any transaction can begin. An ASSERT that fails here returns
  // from SetUp, and GoogleTest then skips the test body.
  void SetUp() override {
    open_store();
    auto platform = begin_platform_tx(*pool_);
    ASSERT_TRUE(platform) << platform.error().message;
    for (auto [id, slug] : {std::pair{tenant_a, "alpha"}, std::pair{tenant_b, "beta"}}) {
      // The slug is bound once and used for both slug and display_name through $2.
      auto r = platform->execute("INSERT INTO tenant (id, slug, display_name, shard) VALUES ($1, $2, $2, 0)",
                                 id, std::string(slug));
      ASSERT_TRUE(r) << r.error().message;
    }
    auto u = platform->execute(
        "INSERT INTO app_user (id, issuer, subject, display_name) VALUES ($1, 'local', 'ann', 'Ann')", user_id);
    ASSERT_TRUE(u) << u.error().message;
    // Without this commit the tenants and the user would be invisible to the transactions that
    // tests open on other connections.
    ASSERT_TRUE(platform->commit());
  }

  Tx tx(const Uuid& tenant = tenant_a) {
    auto t = begin_tenant_tx(*pool_, tenant);
    // Throws because an ASSERT cannot be used in a function that returns a value. GoogleTest
    // reports the exception as a test failure.
    if (!t) throw std::runtime_error(t.error().message);
    return std::move(*t);
  }

  // Fails the test on an error and returns the value.
  template <class T>
  static T ok(StoreResult<T> r) {
    // The failure is recorded before the throw, so the message is kept even if a test catches the
    // exception.
    if (!r) {
      ADD_FAILURE() << r.error().message;
      throw std::runtime_error(r.error().message);
    }
    return std::move(*r);
  }
  static void ok(StoreResult<void> r) {
    if (!r) {
      ADD_FAILURE() << r.error().message;
      throw std::runtime_error(r.error().message);
    }
  }

  HostRecord host(Tx& t, std::string_view name, const Uuid& tenant = tenant_a) {
    return ok(upsert_host(t, tenant, name, "server", "always_on", std::nullopt));
  }

  AgentInstance agent(Tx& t, const Uuid& host_id, std::string_view kind, std::string_view external_id,
                      const Uuid& tenant = tenant_a) {
    NewAgentInstance n;
    n.host_id = host_id;
    n.kind = std::string(kind);
    n.external_id = std::string(external_id);
    return ok(insert_agent_instance(t, tenant, n));
  }

  Uuid team(Tx& t, std::string_view slug, const Uuid& tenant = tenant_a) {
    // The id is made here rather than read back, so the insert needs no RETURNING clause.
    Uuid id = Uuid::v7();
    ok(t.execute("INSERT INTO team (id, tenant_id, slug, display_name, source) VALUES ($1, $2, $3, $3, 'local')",
                 id, tenant, slug));
    return id;
  }
};

// Collects notifications of one channel on a listening session of its own.
class Listener {
 public:
  Listener(const td::testing::TestDatabase& db, std::string_view channel)
      : conn_(PQconnectdb(db.app_conninfo.c_str()), &PQfinish) {
    EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK);
    // Runs outside a transaction block, so the subscription is active once the constructor
    // returns. Notifications committed before that are not delivered.
    exec("LISTEN " + std::string(channel));
  }
  // The payloads delivered since the last call. A round trip first: the
  // listening session hands over what committed transactions sent.
  std::vector<std::string> payloads() {
    exec("SELECT 1");
    PQconsumeInput(conn_.get());
    std::vector<std::string> out;
    while (PGnotify* n = PQnotifies(conn_.get())) {
      // The payload is copied before the notification is freed, since libpq allocates the two as
      // one block that the caller owns.
      out.emplace_back(n->extra);
      PQfreemem(n);
    }
    return out;
  }

 private:
  void exec(const std::string& sql) {
    PGresult* r = PQexec(conn_.get(), sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << PQerrorMessage(conn_.get());
    PQclear(r);
  }
  // PQfinish must also run for a connection that failed to open, and the deleter covers that case
  // because PQconnectdb still returns an object for it.
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn_;
};

}  // namespace td::store::testing_support
