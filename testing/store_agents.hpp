#pragma once
// A migrated test database with two tenants, a user and helpers to open
// transactions as the application role, for the agent and inventory store
// tests.

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "td-store/agents.hpp"
#include "td-store/inventory.hpp"
#include "td-store/pg/notify.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"

namespace td::testing {

inline const core::Uuid tenant_a = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000a1");
inline const core::Uuid tenant_b = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000b2");
inline const core::Uuid user_id = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000c3");

class StoreAgentsTest : public StoreTest {
 protected:
  void SetUp() override {
    open_store();
    insert_tenants({{tenant_a, "alpha"}, {tenant_b, "beta"}});
    sql("INSERT INTO app_user (id, issuer, subject, display_name) VALUES ($1, 'local', 'ann', 'Ann')",
        user_id);
  }

  store::Tx tx(const Uuid& tenant = tenant_a) { return StoreTest::tenant(tenant); }

  store::HostRecord host(store::Tx& t, std::string_view name, const Uuid& tenant = tenant_a) {
    return ok(store::upsert_host(t, tenant, name, core::HostKind::server,
                                 core::HostAvailability::always_on, std::nullopt));
  }

  store::AgentInstance agent(store::Tx& t, const Uuid& host_id, std::string_view kind,
                             std::string_view external_id, const Uuid& tenant = tenant_a) {
    store::NewAgentInstance n;
    n.host_id = host_id;
    n.kind = *core::enum_from_text<core::AgentKind>(kind);
    n.external_id = std::string(external_id);
    return ok(store::insert_agent_instance(t, tenant, n));
  }

  Uuid team(store::Tx& t, std::string_view slug, const Uuid& tenant = tenant_a) {
    Uuid id = Uuid::v7();
    ok(t.execute(
        "INSERT INTO team (id, tenant_id, slug, display_name, source) VALUES ($1, $2, $3, $3, 'local')",
        id, tenant, slug));
    return id;
  }
};

// Collects the notifications of one channel on a listening session of its
// own, without a marker: each call hands over what arrived since the last.
class PayloadListener {
 public:
  PayloadListener(const TestDatabase& db, std::string_view channel)
      : conn_(PQconnectdb(db.app_conninfo.c_str()), &PQfinish) {
    EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK);
    exec("LISTEN " + std::string(channel));
  }
  // The payloads delivered since the last call. A round trip first: the
  // listening session hands over what committed transactions sent.
  std::vector<std::string> payloads() {
    exec("SELECT 1");
    PQconsumeInput(conn_.get());
    std::vector<std::string> out;
    while (PGnotify* n = PQnotifies(conn_.get())) {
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
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn_;
};

}  // namespace td::testing
