#pragma once
// Test fixture of the store's spec, artifact, rollout, target and catalog
// tests: a migrated database with tenants as tenant creation leaves them
// (counters, revision 1 "Empty spec", one release per agent kind), written
// with plain SQL so that these tests do not depend on the tenant module.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "td-store/pg/db.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::testing {

class StoreTenantTest : public StoreTest {
 protected:
  StoreTenantTest() { tenant_ = *Uuid::parse("0190c0de-0000-7000-8000-00000000000a"); }

  void SetUp() override {
    open_store(8);
    create_tenant(tenant_, "alpha");
  }

  store::StorePool& pool() { return *pool_; }

  store::Tx tx(const Uuid& tenant) {
    return ok(store::begin_tenant_tx(*pool_, tenant), "begin_tenant_tx");
  }
  store::Tx tx() { return tx(tenant_); }
  store::Tx platform_tx() { return ok(store::begin_platform_tx(*pool_), "begin_platform_tx"); }

  // A tenant as its creation leaves it.
  void create_tenant(const Uuid& id, std::string_view slug) {
    auto t = platform_tx();
    ok(t.execute("INSERT INTO tenant (id, slug, display_name, shard) VALUES ($1, $2, $2, 0)", id,
                 slug));
    ok(t.execute(
        "INSERT INTO tenant_counter (tenant_id, name, value) VALUES "
        "($1, 'revision', 1), ($1, 'change_set', 0), ($1, 'rollout', 0), ($1, 'audit', 0)",
        id));
    ok(
        t.execute("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
                  "VALUES ($1, 1, sha256(''::bytea), 'Empty spec')",
                  id));
    ok(
        t.execute("INSERT INTO release (tenant_id, agent_kind, revision_id) "
                  "SELECT $1, k, 1 FROM unnest(enum_range(NULL::agent_kind)) AS k",
                  id));
    ok(t.commit());
  }

  Uuid create_user(std::string_view name) {
    auto id = Uuid::v7();
    auto t = platform_tx();
    ok(t.execute(
        "INSERT INTO app_user (id, issuer, subject, display_name) VALUES ($1, 'test', $2, $2)", id,
        name));
    ok(t.commit());
    return id;
  }

  // Empty spec revisions up to `head` (no files), as merges would leave.
  void add_revisions(store::Tx& t, const Uuid& tenant, std::int64_t head) {
    ok(t.execute(
        "INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
        "SELECT $1, g, sha256(''::bytea), 'r' || g FROM generate_series("
        "(SELECT value + 1 FROM tenant_counter WHERE tenant_id = $1 AND name = 'revision'), $2) g",
        tenant, head));
    ok(
        t.execute("UPDATE tenant_counter SET value = greatest(value, $2) "
                  "WHERE tenant_id = $1 AND name = 'revision'",
                  tenant, head));
  }

  // A host and an agent of that kind on it; returns the agent's id.
  Uuid create_agent(store::Tx& t, const Uuid& tenant, std::string_view kind = "vector",
                    std::string_view host_name = {}) {
    auto host = Uuid::v7();
    auto agent = Uuid::v7();
    std::string name = host_name.empty() ? "host-" + host.to_string() : std::string(host_name);
    ok(t.execute(
        "INSERT INTO host (id, tenant_id, name, labels) VALUES ($1, $2, $3, '{\"env\": \"prod\"}')",
        host, tenant, name));
    ok(
        t.execute("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version) "
                  "VALUES ($1, $2, $3, $4::agent_kind, $5, '1.2.3')",
                  agent, tenant, host, kind, agent.to_string()));
    return agent;
  }

  // Backend process id of the session that runs `t`.
  static int backend_pid(store::Tx& t) { return t.connection().backend_pid(); }

  // Waits until the session with that backend pid waits for a lock.
  void wait_until_blocked(int pid) {
    auto conn = open_app_session(db_);
    for (;;) {
      auto waiting = conn.query_value<bool>(
          "SELECT EXISTS (SELECT 1 FROM pg_locks WHERE pid = $1 AND NOT granted)",
          static_cast<std::int32_t>(pid));
      ASSERT_TRUE(waiting) << waiting.error().message;
      if (*waiting) return;
      std::this_thread::yield();
    }
  }

  const Uuid other_tenant_ = *Uuid::parse("0190c0de-0000-7000-8000-00000000000b");
};

}  // namespace td::testing
