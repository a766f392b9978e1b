#pragma once
// Test fixture of the store's spec, artifact, rollout, target and catalog
// tests: a migrated database with tenants as tenant creation leaves them
// (counters, revision 1 "Empty spec", one release per agent kind), written
// with plain SQL so that these tests do not depend on the tenant module.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "td-store/pg/db.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::store::test {

// Unwraps a StoreResult, failing the test (by exception, so helpers can use
// it) when it holds an error.
template <class T>
T ok(StoreResult<T> r, std::string_view what = "store call") {
  if (!r) {
    ADD_FAILURE() << what << ": " << r.error().message;
    throw std::runtime_error(std::string(what) + " failed");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class StoreTenantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = td::testing::migrated_database();
    PoolSettings settings;
    settings.max_size = 8;
    pool_.emplace(td::testing::open_store_pool(db_, settings));
    create_tenant(tenant_, "alpha");
  }

  StorePool& pool() { return *pool_; }

  Tx tx(const Uuid& tenant) { return ok(begin_tenant_tx(*pool_, tenant), "begin_tenant_tx"); }
  Tx tx() { return tx(tenant_); }
  Tx platform_tx() { return ok(begin_platform_tx(*pool_), "begin_platform_tx"); }

  // A tenant as its creation leaves it.
  void create_tenant(const Uuid& id, std::string_view slug) {
    auto t = platform_tx();
    ok(t.execute("INSERT INTO tenant (id, slug, display_name, shard) VALUES ($1, $2, $2, 0)", id,
                 slug));
    ok(t.execute(
        "INSERT INTO tenant_counter (tenant_id, name, value) VALUES "
        "($1, 'revision', 1), ($1, 'change_set', 0), ($1, 'rollout', 0), ($1, 'audit', 0)",
        id));
    ok(t.execute(
        "INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
        "VALUES ($1, 1, sha256(''::bytea), 'Empty spec')",
        id));
    ok(t.execute(
        "INSERT INTO release (tenant_id, agent_kind, revision_id) "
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
  void add_revisions(Tx& t, const Uuid& tenant, std::int64_t head) {
    ok(t.execute(
        "INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
        "SELECT $1, g, sha256(''::bytea), 'r' || g FROM generate_series("
        "(SELECT value + 1 FROM tenant_counter WHERE tenant_id = $1 AND name = 'revision'), $2) g",
        tenant, head));
    ok(t.execute(
        "UPDATE tenant_counter SET value = greatest(value, $2) "
        "WHERE tenant_id = $1 AND name = 'revision'",
        tenant, head));
  }

  // A host and an agent of that kind on it; returns the agent's id.
  Uuid create_agent(Tx& t, const Uuid& tenant, std::string_view kind = "vector",
                    std::string_view host_name = {}) {
    auto host = Uuid::v7();
    auto agent = Uuid::v7();
    std::string name = host_name.empty() ? "host-" + host.to_string() : std::string(host_name);
    ok(t.execute("INSERT INTO host (id, tenant_id, name, labels) VALUES ($1, $2, $3, '{\"env\": \"prod\"}')",
                 host, tenant, name));
    ok(t.execute(
        "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version) "
        "VALUES ($1, $2, $3, $4::agent_kind, $5, '1.2.3')",
        agent, tenant, host, kind, agent.to_string()));
    return agent;
  }

  // Backend process id of the session that runs `t`.
  static int backend_pid(Tx& t) { return t.connection().backend_pid(); }

  // Waits until the session with that backend pid waits for a lock.
  void wait_until_blocked(int pid) {
    auto conn = td::testing::open_app_session(db_);
    for (;;) {
      auto waiting = conn.query_value<bool>(
          "SELECT EXISTS (SELECT 1 FROM pg_locks WHERE pid = $1 AND NOT granted)",
          static_cast<std::int32_t>(pid));
      ASSERT_TRUE(waiting) << waiting.error().message;
      if (*waiting) return;
      std::this_thread::yield();
    }
  }

  void admin(std::string_view sql) { td::testing::admin_exec(db_.name, sql); }

  td::testing::TestDatabase db_;
  std::optional<StorePool> pool_;
  const Uuid tenant_ = *Uuid::parse("0190c0de-0000-7000-8000-00000000000a");
  const Uuid other_tenant_ = *Uuid::parse("0190c0de-0000-7000-8000-00000000000b");
};

}  // namespace td::store::test
