#pragma once
// A new connection is due for its scheduled run at once, so the
// controller's first pass of tenant jobs queues runs of whatever
// connections a test has made by then, beside the runs the test asks for.
// A connection nothing names, written for tenant "acme" before the server
// starts (to a closed port), shows when that pass has gone by: once it is
// scheduled, the next pass is a minute away. The marker is then deleted
// (its queued run ends as "connection gone").

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "testing/server_process.hpp"

namespace td::testing {

inline core::Uuid add_first_pass_marker(const store::StorePool& pool) {
  namespace json = boost::json;
  const json::value config = json::object{
      {"url", "https://127.0.0.1:1"},
      {"auth", json::object{{"method", "approle"}, {"role_id", "r"}}},
      {"prefixes", json::array{json::object{{"team", "admins"}, {"prefix", "first-pass"}}}}};
  auto added = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.query_value<core::Uuid>(
        "INSERT INTO connection (id, tenant_id, name, kind, config) "
        "SELECT gen_random_uuid(), id, 'first-pass', 'vault', $1 FROM tenant "
        "WHERE slug = 'acme' RETURNING id",
        config);
  });
  EXPECT_TRUE(added) << added.error().message;
  return added ? *added : core::Uuid();
}

// Waits (at most a minute) until the marker is scheduled, then deletes it.
inline void wait_for_first_pass(const store::StorePool& pool, const core::Uuid& marker,
                                const ServerProcess& server) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto scheduled = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<bool>("SELECT next_run_at IS NOT NULL FROM connection WHERE id = $1",
                                  marker);
    });
    ASSERT_TRUE(scheduled) << scheduled.error().message;
    if (*scheduled) {
      auto deleted = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
        return tx.execute("DELETE FROM connection WHERE id = $1", marker);
      });
      ASSERT_TRUE(deleted) << deleted.error().message;
      return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace td::testing
