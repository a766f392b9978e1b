#pragma once
// The set-up most store tests share: a fresh migrated database, a pool on
// it (as td_app), transactions in platform or tenant scope, tenants, users,
// agents, one-statement writes, waiting for another session to block on a lock,
// a session that listens for notifications, and unwrapping results.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include "td-store/pg/db.hpp"
#include "td-store/tenant.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::testing {

// Unwraps a store result, failing the test (by exception, so that helpers
// can use it too) when it holds an error; `what` names the call in the
// failure message.
template <class T>
T ok(td::store::StoreResult<T> r, std::string_view what = {}) {
  if (!r) {
    if (what.empty()) {
      ADD_FAILURE() << r.error().message;
    } else {
      ADD_FAILURE() << what << ": " << r.error().message;
    }
    throw std::runtime_error(r.error().message);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Returns once a session of the pool's database waits for a lock, or once
// `finished` says the session that was expected to wait got through
// anyway. Activity statistics are cached for the rest of a transaction once
// read, so every look runs in a transaction of its own.
inline void wait_for_lock_waiter(const td::store::StorePool& pool,
                                 const std::function<bool()>& finished = {}) {
  for (;;) {
    auto waiting = td::store::transact(pool, td::store::TxScope::platform(), [](td::store::Tx& tx) {
      return tx.query_value<bool>(
          "SELECT EXISTS (SELECT 1 FROM pg_stat_activity WHERE datname = current_database() "
          "AND wait_event_type = 'Lock')");
    });
    ASSERT_TRUE(waiting) << waiting.error().message;
    if (*waiting || (finished && finished())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A session listening on some channels, as a replica's listener.
class NotifyListener {
 public:
  using Note = std::pair<std::string, std::string>;  // channel, payload

  NotifyListener(const std::string& conninfo, std::initializer_list<std::string_view> channels)
      : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error(message);
    }
    for (auto channel : channels)
      PQclear(PQexec(conn_, ("LISTEN " + std::string(channel)).c_str()));
  }
  ~NotifyListener() { PQfinish(conn_); }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // Everything heard before `marker`, which a transaction committed after
  // all that the test wants to see sends: notifications arrive in commit
  // order. Fails the test when the marker has not come within 10 s.
  std::vector<Note> notes_until(const Note& marker) {
    std::vector<Note> out;
    listen([&](Note note) {
      if (note == marker) return true;
      out.push_back(std::move(note));
      return false;
    });
    return out;
  }
  // The payloads heard before the payload `marker`.
  std::vector<std::string> until(const std::string& marker) {
    std::vector<std::string> out;
    listen([&](Note note) {
      if (note.second == marker) return true;
      out.push_back(std::move(note.second));
      return false;
    });
    return out;
  }

 private:
  // Hands every notification to `take` until it returns true.
  template <class Take>
  void listen(Take take) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      PQconsumeInput(conn_);
      while (PGnotify* n = PQnotifies(conn_)) {
        Note note{n->relname, n->extra};
        PQfreemem(n);
        if (take(std::move(note))) return;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "no marker notification within 10 s";
        return;
      }
      pollfd fd{PQsocket(conn_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  PGconn* conn_;
};

// Fixtures derive from this and set tenant_ for as_tenant.
class StoreTest : public ::testing::Test {
 protected:
  using Uuid = td::core::Uuid;

  // Opens a fresh migrated database and a pool of up to `max_pool_size`
  // sessions on it.
  void open_store(std::uint32_t max_pool_size = td::store::PoolSettings{}.max_size) {
    db_ = migrated_database();
    td::store::PoolSettings settings;
    settings.max_size = max_pool_size;
    pool_.emplace(open_store_pool(db_, settings));
  }

  template <class F>
  auto platform(F&& body) {
    return td::store::transact(*pool_, td::store::TxScope::platform(), std::forward<F>(body));
  }
  // In the scope of tenant_.
  template <class F>
  auto as_tenant(F&& body) {
    return td::store::transact(*pool_, td::store::TxScope::tenant(tenant_), std::forward<F>(body));
  }

  // An open transaction in platform scope, or in the tenant's scope; throws
  // when it cannot begin.
  td::store::Tx platform() {
    auto tx = td::store::begin_platform_tx(*pool_);
    if (!tx) throw std::runtime_error(tx.error().message);
    return std::move(*tx);
  }
  td::store::Tx tenant(const Uuid& id) {
    auto tx = td::store::begin_tenant_tx(*pool_, id);
    if (!tx) throw std::runtime_error(tx.error().message);
    return std::move(*tx);
  }

  // Runs SQL as the superuser, for set-up a test cannot do as td_app.
  void admin(std::string_view statements) { admin_exec(db_.name, statements); }

  // A new tenant; throws when it cannot be created.
  Uuid make_tenant(const std::string& slug, const std::string& name = {}) {
    auto t = platform([&](td::store::Tx& tx) {
      return td::store::create_tenant(
          tx, td::store::NewTenant{slug, name.empty() ? slug : name, {}, "g", 1});
    });
    if (!t) throw std::runtime_error(t.error().message);
    return t->id;
  }

  // Tenants with these ids and slugs (the slug also as display name), on
  // shard 0, in one platform transaction.
  void insert_tenants(std::initializer_list<std::pair<Uuid, const char*>> tenants) {
    auto tx = platform();
    for (const auto& [id, slug] : tenants)
      ASSERT_TRUE(tx.execute(
          "INSERT INTO tenant (id, slug, display_name, shard) VALUES ($1, $2, $2, 0)", id, slug));
    ASSERT_TRUE(tx.commit());
  }

  // A local user with that subject.
  Uuid make_user(const std::string& subject) {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO app_user (id, issuer, subject, display_name) VALUES ($1, 'local', $2, 'U')",
        id, subject);
    return id;
  }

  // An agent of that kind on a new host of the tenant, both named `host`.
  Uuid make_agent(const Uuid& tenant, const std::string& host,
                  std::string_view kind = "taldrin-agent") {
    const Uuid host_id = Uuid::v7();
    const Uuid id = Uuid::v7();
    sql("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, $3)", host_id, tenant, host);
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
        "VALUES ($1, $2, $3, $4::agent_kind, $5)",
        id, tenant, host_id, kind, host);
    return id;
  }

  // One statement in its own platform transaction; throws on failure.
  template <class... A>
  void sql(std::string_view statement, const A&... args) {
    auto r = platform([&](td::store::Tx& tx) { return tx.execute(statement, args...); });
    if (!r) throw std::runtime_error(r.error().message);
  }

  void wait_for_lock_waiter(const std::function<bool()>& finished = {}) {
    td::testing::wait_for_lock_waiter(*pool_, finished);
  }

  TestDatabase db_;
  std::optional<td::store::StorePool> pool_;
  Uuid tenant_;
};

}  // namespace td::testing
