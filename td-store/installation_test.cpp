/*
 * Plays several replicas against one database, using separate sessions and threads, to check the
 * shard count, the backup claim, shard locks and liveness rows. Sessions from `controller_session`
 * carry a replica's application name, which the replica count depends on. Instead of waiting for
 * time limits to pass, tests move the stored times with `admin` and then call the function under
 * test.
 */
#include "td-store/installation.hpp"

#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "td-store/tenant.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"

namespace td::store {
namespace {

// A dedicated session as a replica's controller framework opens it.
Connection controller_session(const testing::TestDatabase& db, std::string_view replica) {
  // The application name goes into the options before opening, so the session has it from the
  // start. Failures throw because gtest's ASSERT macros only work in functions returning void.
  auto options = store_connect_options(db.app_conninfo);
  if (!options) throw std::runtime_error(options.error().message);
  options->set("application_name",
               std::string(CONTROLLER_APPLICATION_PREFIX) + std::string(replica));
  auto conn = Connection::open(*options);
  if (!conn) throw std::runtime_error(conn.error().message);
  return std::move(*conn);
}

class Installation : public testing::StoreTest {
 protected:
  void SetUp() override { open_store(); }
};

TEST(ShardCount, IsClampedToTheAllowedRange) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {0, 1},       {1, 1},       {-5, 1},        {2, 2},
      {1024, 1024}, {1025, 1024}, {INT32_MIN, 1}, {INT32_MAX, 1024},
  };
  for (auto [requested, stored] : cases)
    EXPECT_EQ(clamp_shard_count(requested), stored) << requested;
  EXPECT_EQ(controller_shard_lock_key(0), 0x544400000000);
  // 1023 is the highest shard when the count is at its maximum of 1024; it fills the low ten bits.
  EXPECT_EQ(controller_shard_lock_key(1023), 0x5444000003FF);
}

TEST_F(Installation, TheFirstCallFixesTheShardCount) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {0, 1}, {1, 1}, {-5, 1}, {1024, 1024}, {1025, 1024},
  };
  for (auto [requested, stored] : cases) {
    // An existing row would win over the next request, so each case must start without one.
    admin("DELETE FROM taldrin.installation");
    auto conn = pool_->pool.acquire();
    ASSERT_TRUE(conn);
    auto got = ensure_installation(*conn, requested);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, stored) << requested;
  }

  admin("DELETE FROM taldrin.installation");
  // The same function now runs in a transaction, after the pooled connection above; both kinds of
  // executor must keep the first count.
  auto first = platform([](Tx& tx) { return ensure_installation(tx, 8); });
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 8);
  auto second = platform([](Tx& tx) { return ensure_installation(tx, 16); });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 8);
}

TEST_F(Installation, ReplicasStartingTogetherAllReadOneCount) {
  constexpr int replicas = 6;
  std::barrier start(replicas);
  std::vector<std::int32_t> got(replicas, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < replicas; ++i) {
    threads.emplace_back([&, i] {
      // Connecting happens before the barrier, so the threads race on the insert and not on
      // opening sessions.
      auto conn = controller_session(db_, "r" + std::to_string(i));
      start.arrive_and_wait();
      // Each replica asks for another count, 10 to 15, so equal answers can only come from the one
      // stored row. A failed call leaves -1, which the check for at least 10 catches.
      auto r = ensure_installation(conn, 10 + i);
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < replicas; ++i) {
    EXPECT_GE(got[i], 10);
    EXPECT_EQ(got[i], got[0]);
  }
}

TEST_F(Installation, BackupIsClaimedOncePerInterval) {
  // A claim only updates the installation row, so without this row every claim would be false.
  ASSERT_TRUE(platform([](Tx& tx) { return ensure_installation(tx, 1); }));

  auto claim = [&](double interval) {
    auto r = claim_backup(*pool_, interval);
    EXPECT_TRUE(r) << r.error().message;
    return r && *r;
  };
  EXPECT_TRUE(claim(3600));   // never claimed
  EXPECT_FALSE(claim(3600));  // just claimed
  admin("UPDATE taldrin.installation SET backup_at = now() - interval '59 minutes'");
  EXPECT_FALSE(claim(3600));
  admin("UPDATE taldrin.installation SET backup_at = now() - interval '61 minutes'");
  EXPECT_TRUE(claim(3600));
  EXPECT_TRUE(claim(0));  // an interval of nothing: always due

  // Of replicas claiming at once, exactly one wins.
  admin("UPDATE taldrin.installation SET backup_at = NULL");
  constexpr int replicas = 8;
  std::barrier start(replicas);
  // Errors are counted apart from lost claims; otherwise seven failures and one win would look
  // like a correct race.
  std::atomic<int> wins{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < replicas; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto r = claim_backup(*pool_, 3600);
      if (!r)
        ++failures;
      else if (*r)
        ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wins.load(), 1);
}

TEST_F(Installation, ShardLocksBelongToOneSessionAtATime) {
  auto a = controller_session(db_, "a");
  auto b = controller_session(db_, "b");
  auto lock = [](Connection& c, std::int32_t shard) {
    auto r = try_lock_controller_shard(c, shard);
    EXPECT_TRUE(r) << r.error().message;
    return r && *r;
  };

  EXPECT_TRUE(lock(a, 3));
  EXPECT_FALSE(lock(b, 3));
  EXPECT_TRUE(lock(b, 4));  // other shards stay free

  // The lock is keyed "TD" in bits 32 to 47 and the shard in the low bits.
  auto key = a.query_one(
      "SELECT classid::bigint AS hi, objid::bigint AS lo FROM pg_locks "
      "WHERE locktype = 'advisory' AND pid = pg_backend_pid()");
  ASSERT_TRUE(key) << key.error().message;
  // PostgreSQL shows a 64-bit advisory key as two halves: 0x544400000003 appears as 0x5444 in
  // classid and 3 in objid. Session a holds just this one lock here, so the query finds a single
  // row.
  EXPECT_EQ(*key->get<std::int64_t>("hi"), 0x5444);
  EXPECT_EQ(*key->get<std::int64_t>("lo"), 3);

  ASSERT_TRUE(unlock_controller_shard(a, 3));
  // Session b gets the shard only after a has released it, and now a is the one refused.
  EXPECT_TRUE(lock(b, 3));
  EXPECT_FALSE(lock(a, 3));
  ASSERT_TRUE(unlock_controller_shard(a, 3));  // not held: no error

  // A replica that loses its session gives its shards up (waits for the
  // session's end).
  admin("SELECT pg_terminate_backend(" + std::to_string(b.backend_pid()) + ", 10000)");
  // Session b held shards 3 and 4, and its end releases both. The 10000 passed above is a limit in
  // milliseconds for that wait; without waiting, the locks might still be held here.
  EXPECT_TRUE(lock(a, 3));
  EXPECT_TRUE(lock(a, 4));
}

TEST_F(Installation, ReplicasAreCountedByTheirControllerSessionsInThisDatabase) {
  auto a1 = controller_session(db_, "a");
  auto a2 = controller_session(db_, "a");  // a second session of the same replica
  auto b = controller_session(db_, "b");
  auto plain = pool_->pool.acquire();  // application name "taldrin"
  ASSERT_TRUE(plain);
  // A second database, whose controller session has a matching name but must not be counted.
  auto other_db = testing::migrated_database();
  auto elsewhere = controller_session(other_db, "c");

  auto n = count_controller_replicas(a1);
  ASSERT_TRUE(n) << n.error().message;
  // Sessions a1 and a2 share a name and count once, and b makes two. The pooled session lacks the
  // prefix.
  EXPECT_EQ(*n, 2);
}

TEST_F(Installation, ShardRowsTellSinceWhenAShardIsHeldWithoutAGap) {
  auto conn = controller_session(db_, "a");
  ASSERT_TRUE(record_controller_shard(conn, 2));
  // Exact equality holds because both times come from now() in one statement.
  auto fresh = conn.query_one(
      "SELECT alive_at = resumed_at AS same, alive_at > now() - interval '1 minute' AS recent "
      "FROM controller_shard WHERE shard = 2");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(*fresh->get<bool>("same"));
  EXPECT_TRUE(*fresh->get<bool>("recent"));

  // The checks below first set `resumed_at` to 2020, so it is recent only if recording the shard
  // moved it.
  auto resumed_recently = [&] {
    auto r = conn.query_value<bool>(
        "SELECT resumed_at > now() - interval '1 minute' FROM controller_shard WHERE shard = 2");
    EXPECT_TRUE(r) << r.error().message;
    return r && *r;
  };
  // Held again after 9 minutes: no gap, resumed_at stays.
  admin(
      "UPDATE taldrin.controller_shard SET alive_at = now() - interval '9 minutes', "
      "resumed_at = '2020-01-01T00:00:00Z'");
  ASSERT_TRUE(record_controller_shard(conn, 2));
  EXPECT_FALSE(resumed_recently());
  // After 11 minutes without anyone: resumed now.
  admin("UPDATE taldrin.controller_shard SET alive_at = now() - interval '11 minutes'");
  // The 9-minute case left `resumed_at` at 2020, so a recent value can only come from this call.
  ASSERT_TRUE(record_controller_shard(conn, 2));
  EXPECT_TRUE(resumed_recently());

  // Touching moves alive_at of the given shards only.
  ASSERT_TRUE(record_controller_shard(conn, 5));
  ASSERT_TRUE(record_controller_shard(conn, 7));
  admin("UPDATE taldrin.controller_shard SET alive_at = '2020-01-01T00:00:00Z'");
  // All three rows were just set to 2020. Shard 5 is not in the list and must stay there.
  ASSERT_TRUE(touch_controller_shards(conn, {2, 7}));
  auto touched = conn.query_value<std::vector<std::int32_t>>(
      "SELECT array_agg(shard ORDER BY shard) FROM controller_shard "
      "WHERE alive_at > now() - interval '1 minute'");
  ASSERT_TRUE(touched);
  EXPECT_EQ(*touched, (std::vector<std::int32_t>{2, 7}));
}

TEST_F(Installation, ResumedAtOfATenantsShard) {
  auto tenant = platform([](Tx& tx) {
    return create_tenant(tx, NewTenant{"acme", "Acme", {}, "acme-admins", 4});
  });
  ASSERT_TRUE(tenant) << tenant.error().message;
  // The steps below depend on this shard: the row of shard 1 must be a foreign one, and the row of
  // shard 0 the tenant's own.
  ASSERT_EQ(tenant->shard, 0);

  // Each lookup runs in a new platform transaction, after the changes made in between.
  auto resumed = [&](const Uuid& id) {
    return platform([&](Tx& tx) { return shard_resumed_at(tx, id); });
  };
  auto none = resumed(tenant->id);  // its shard has no row yet
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);

  auto conn = controller_session(db_, "a");
  ASSERT_TRUE(record_controller_shard(conn, 1));
  // Only shard 1 has a row at this point, so the update needs no condition.
  admin("UPDATE taldrin.controller_shard SET resumed_at = '2020-01-01T00:00:00Z'");
  EXPECT_FALSE(*resumed(tenant->id));  // another shard's row

  ASSERT_TRUE(record_controller_shard(conn, 0));
  // A different time from shard 1's 2020 shows that the join picked the tenant's own shard.
  admin("UPDATE taldrin.controller_shard SET resumed_at = '2021-02-03T04:05:06Z' WHERE shard = 0");
  auto at = resumed(tenant->id);
  ASSERT_TRUE(at && *at);
  EXPECT_EQ(core::format_rfc3339(**at), "2021-02-03T04:05:06Z");

  // An unknown tenant gives the same empty success as a shard without a row, so the caller can't
  // tell the two apart.
  auto unknown = resumed(Uuid::v7());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace td::store
