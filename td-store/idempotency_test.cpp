/*
 * Exercises the idempotency records against a real database: who can claim a key, what a lookup
 * returns before and after the answer is stored, when records expire, and how two simultaneous
 * claims behave. The claim and find helpers run each call in a transaction of its own, so a later
 * call sees what an earlier one committed. Record ages are changed through admin statements
 * instead of waiting. The last test opens its transactions by hand, because it needs two of them
 * at once.
 */
#include "td-store/idempotency.hpp"

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-store/pg/pg_json.hpp"
#include "td-store/tenant.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"

namespace td::store {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class Idempotency : public testing::StoreTest {
 protected:
  void SetUp() override {
    open_store();
    tenant_a_ = make_tenant("a");
    tenant_b_ = make_tenant("b");
  }

  // The transaction the request layer opens for a scope.
  template <class F>
  auto in_scope(const IdempotencyScope& scope, F&& body) {
    // A scope with a tenant gets that tenant's transaction, one without gets a platform
    // transaction, so the rows are reached with the same reach a request would have.
    return transact(*pool_,
                    scope.tenant_id ? TxScope::tenant(*scope.tenant_id) : TxScope::platform(),
                    std::forward<F>(body));
  }

  bool claim(const IdempotencyScope& scope, std::string_view key, std::string_view hash = "h1") {
    auto r =
        in_scope(scope, [&](Tx& tx) { return claim_idempotency_key(tx, scope, key, bytes(hash)); });
    // An error throws, so a false result can only mean that the key was taken.
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  std::optional<IdempotencyRecord> find(const IdempotencyScope& scope, std::string_view key) {
    auto r = in_scope(scope, [&](Tx& tx) { return find_idempotency_record(tx, scope, key); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  Uuid tenant_a_, tenant_b_;
  // Fresh ids per test object; no account rows are created for them.
  const Uuid alice_ = Uuid::v7();
  const Uuid bob_ = Uuid::v7();
};

TEST_F(Idempotency, AKeyIsClaimedOncePerPrincipalTenantAndKey) {
  const IdempotencyScope alice_a{alice_, tenant_a_};
  EXPECT_TRUE(claim(alice_a, "k1"));
  EXPECT_FALSE(claim(alice_a, "k1"));
  // A different request hash does not free the key: the hash is stored with the record but is not
  // part of what makes it unique.
  EXPECT_FALSE(claim(alice_a, "k1", "another request"));

  struct Case {
    const char* name;
    IdempotencyScope scope;
    std::string key;
  };
  // Each scope and key differs from the first claim in one part, and from the other cases too, so
  // all of them must succeed. The last one sits exactly on the length limit.
  const Case independent[] = {
      {"another key", alice_a, "k2"},
      {"another tenant", {alice_, tenant_b_}, "k1"},
      {"another principal", {bob_, tenant_a_}, "k1"},
      {"no tenant", {alice_, std::nullopt}, "k1"},
      {"an empty key", alice_a, ""},
      {"a key of 255 characters", alice_a, std::string(255, 'k')},
  };
  for (const auto& c : independent) EXPECT_TRUE(claim(c.scope, c.key)) << c.name;
  // No tenant matches only no tenant: a second platform claim conflicts.
  EXPECT_FALSE(claim({alice_, std::nullopt}, "k1"));

  // One character over the limit is an error and not a false result: ON CONFLICT DO NOTHING skips
  // uniqueness conflicts, but a violated check still fails the statement.
  auto too_long = in_scope(alice_a, [&](Tx& tx) {
    return claim_idempotency_key(tx, alice_a, std::string(256, 'k'), bytes("h"));
  });
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().constraint, "idempotency_key_key_check");

  // Two platform records of one principal and key cannot both exist.
  auto dup = transact(*pool_, TxScope::platform(), [&](Tx& tx) {
    // A plain insert without ON CONFLICT makes the table itself answer. A unique constraint treats
    // NULLs as different by default, so this error shows that this one counts two missing tenants
    // as equal.
    return tx.execute(
        "INSERT INTO idempotency_key (principal_id, key, tenant_id, request_hash, response_status, "
        "response_body) VALUES ($1, 'k1', NULL, '\\x00', 0, '')",
        alice_);
  });
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().constraint, "idempotency_key_principal_id_tenant_id_key_key");
}

TEST_F(Idempotency, AClaimedRecordIsRunningUntilItsAnswerIsStored) {
  const IdempotencyScope scope{alice_, tenant_a_};
  ASSERT_TRUE(claim(scope, "k", "hash-1"));
  auto running = find(scope, "k");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->request_hash, bytes("hash-1"));
  EXPECT_EQ(running->response_status, 0);
  EXPECT_TRUE(running->response_body.empty());
  // The claim's insert names neither the headers nor the withheld flag, so the empty object and
  // the false below are the table's defaults.
  EXPECT_EQ(running->response_headers, boost::json::value(boost::json::object()));
  EXPECT_FALSE(running->body_withheld);

  const auto headers = boost::json::parse(
      R"({"content-type":"application/json","etag":"\"r7\"","location":"/api/v1/things/7"})");
  auto stored = in_scope(scope, [&](Tx& tx) {
    return store_idempotent_response(tx, scope, "k", 201, bytes(R"({"id":7})"), headers);
  });
  ASSERT_TRUE(stored) << stored.error().message;
  auto answer = find(scope, "k");
  ASSERT_TRUE(answer);
  // The hash survives the update, so a repetition can still be compared with the original request.
  EXPECT_EQ(answer->request_hash, bytes("hash-1"));
  EXPECT_EQ(answer->response_status, 201);
  EXPECT_EQ(answer->response_body, bytes(R"({"id":7})"));
  EXPECT_EQ(answer->response_headers, headers);
  EXPECT_FALSE(answer->body_withheld);

  // Only the key's own scope sees it.
  EXPECT_FALSE(find({alice_, tenant_b_}, "k"));
  EXPECT_FALSE(find({bob_, tenant_a_}, "k"));
  EXPECT_FALSE(find({alice_, std::nullopt}, "k"));
  EXPECT_FALSE(find(scope, "other"));
}

TEST_F(Idempotency, AnswersWithASecretAreStoredWithoutTheirBody) {
  const IdempotencyScope scope{alice_, std::nullopt};
  ASSERT_TRUE(claim(scope, "new-token"));
  const auto headers = boost::json::parse(
      R"({"content-type":"application/json","location":"/api/v1/service-accounts/s/tokens/t"})");
  auto stored = in_scope(
      scope, [&](Tx& tx) { return store_idempotent_status(tx, scope, "new-token", 201, headers); });
  ASSERT_TRUE(stored) << stored.error().message;

  auto record = find(scope, "new-token");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->body_withheld);
  EXPECT_EQ(record->response_status, 201);
  EXPECT_TRUE(record->response_body.empty());
  // The headers come back as given.
  EXPECT_EQ(record->response_headers, headers);
  EXPECT_FALSE(claim(scope, "new-token"));  // the request is not run twice

  // Nothing of a body is in the table.
  auto raw = transact(*pool_, TxScope::platform(), [&](Tx& tx) {
    // No WHERE is needed, as this test has made a single record. Reading the column directly
    // checks the stored bytes and not what the decoder makes of them.
    return tx.query_value<std::int64_t>("SELECT length(response_body) FROM idempotency_key");
  });
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, 0);

  // Storing a full answer afterwards clears the mark; no header the caller
  // gives can set it.
  auto headers_with_marker = boost::json::parse(R"({"etag":"e","taldrin:body-withheld":true})");
  // The update has no condition on the current status, so a second store overwrites the first. The
  // marker-like header is kept as ordinary data, because the flag lives in its own column.
  ASSERT_TRUE(in_scope(scope, [&](Tx& tx) {
    return store_idempotent_response(tx, scope, "new-token", 200, bytes("body"),
                                     headers_with_marker);
  }));
  record = find(scope, "new-token");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->body_withheld);
  EXPECT_EQ(record->response_body, bytes("body"));
  EXPECT_EQ(record->response_headers, headers_with_marker);
}

TEST_F(Idempotency, RecordsLiveADay) {
  const IdempotencyScope scope{alice_, tenant_a_};
  ASSERT_TRUE(claim(scope, "old", "first"));
  ASSERT_TRUE(in_scope(scope, [&](Tx& tx) {
    return store_idempotent_response(tx, scope, "old", 200, bytes("first answer"),
                                     boost::json::object());
  }));
  ASSERT_TRUE(claim(scope, "young"));
  // 25 and 23 hours lie on either side of the 24-hour limit. The store functions offer no way to
  // set created_at, so the ages are changed directly.
  admin(
      "UPDATE taldrin.idempotency_key SET created_at = now() - interval '25 hours' WHERE key = 'old';"
      "UPDATE taldrin.idempotency_key SET created_at = now() - interval '23 hours' WHERE key = 'young'");

  // The old row is still in the table at this point; the lookup's age condition alone hides it.
  EXPECT_FALSE(find(scope, "old"));
  EXPECT_TRUE(find(scope, "young"));
  EXPECT_FALSE(claim(scope, "young"));

  // A claim replaces the expired record with a running one.
  EXPECT_TRUE(claim(scope, "old", "second"));
  auto fresh = find(scope, "old");
  ASSERT_TRUE(fresh);
  // The new hash, status 0 and empty body show that nothing of the first answer was carried over.
  EXPECT_EQ(fresh->request_hash, bytes("second"));
  EXPECT_EQ(fresh->response_status, 0);
  EXPECT_TRUE(fresh->response_body.empty());
}

TEST_F(Idempotency, PurgeRemovesRecordsOlderThanADayOfEveryScope) {
  ASSERT_TRUE(claim({alice_, tenant_a_}, "old-a"));
  ASSERT_TRUE(claim({bob_, tenant_b_}, "old-b"));
  ASSERT_TRUE(claim({alice_, std::nullopt}, "old-platform"));
  ASSERT_TRUE(claim({alice_, tenant_a_}, "young"));
  admin(
      "UPDATE taldrin.idempotency_key SET created_at = now() - interval '25 hours' "
      "WHERE key LIKE 'old-%';"
      "UPDATE taldrin.idempotency_key SET created_at = now() - interval '23 hours' "
      "WHERE key = 'young'");
  auto purged =
      transact(*pool_, TxScope::platform(), [](Tx& tx) { return purge_idempotency_records(tx); });
  ASSERT_TRUE(purged) << purged.error().message;
  // The three are old-a, old-b and old-platform, from two tenants and from no tenant; the 23-hour
  // record is not counted.
  EXPECT_EQ(*purged, 3);
  EXPECT_TRUE(find({alice_, tenant_a_}, "young"));
}

// Plays two requests racing for one key: the first holds its claim uncommitted, the second has to
// block on it, and how the first transaction ends decides what the second claim returns.
TEST_F(Idempotency, AConcurrentClaimWaitsForTheFirstRequestsTransaction) {
  const IdempotencyScope scope{alice_, tenant_a_};
  for (bool first_commits : {true, false}) {
    // Separate keys keep the committed record of the first round from deciding the second.
    const std::string key = first_commits ? "committed" : "rolled-back";
    // The transaction must stay open past the claim, which in_scope would not allow.
    auto first = begin_tenant_tx(*pool_, tenant_a_);
    ASSERT_TRUE(first);
    auto claimed = claim_idempotency_key(*first, scope, key, bytes("h"));
    ASSERT_TRUE(claimed && *claimed);

    // The second request's claim blocks on the uncommitted row.
    auto second_tx = begin_tenant_tx(*pool_, tenant_a_);
    ASSERT_TRUE(second_tx);
    // The pid is read before the other thread starts using the connection; the poll below needs it
    // to find that backend.
    const int second_pid = second_tx->connection().backend_pid();
    // From this point until second.get() the transaction belongs to the other thread and must not
    // be used from this one.
    auto second = std::async(std::launch::async, [&] {
      return claim_idempotency_key(*second_tx, scope, key, bytes("h"));
    });
    // Waits until the database itself reports the second backend as blocked on a lock, so the
    // first transaction cannot end too early and let the test pass without any contention. Each
    // poll opens a new transaction, since Postgres may keep one view of the activity data for a
    // whole transaction. coalesce turns the NULL of a backend that is not waiting into false.
    for (;;) {
      auto waiting = transact(*pool_, TxScope::platform(), [&](Tx& tx) {
        return tx.query_value<bool>(
            "SELECT coalesce(wait_event_type = 'Lock', false) FROM pg_stat_activity WHERE pid = $1",
            second_pid);
      });
      ASSERT_TRUE(waiting) << waiting.error().message;
      if (*waiting) break;
      // If the claim has already returned, it never blocked; failing at once keeps the loop from
      // running forever.
      ASSERT_NE(second.wait_for(std::chrono::seconds(0)), std::future_status::ready)
          << "the second claim did not wait";
      std::this_thread::yield();
    }

    if (first_commits) {
      ASSERT_TRUE(first->commit());
    } else {
      first->rollback();
    }
    // Joins the second claim, after which its transaction can be used from this thread again.
    auto got = second.get();
    ASSERT_TRUE(got) << got.error().message;
    // Committed: the key is taken. Rolled back: the claim vanished and the
    // second request runs the handler itself.
    EXPECT_EQ(*got, !first_commits) << key;
    // After a commit of the first this writes nothing new; after a rollback it makes the second
    // request's own claim permanent.
    ASSERT_TRUE(second_tx->commit());
  }
  // Both keys end with a record: the first request's for the committed key, the second's for the
  // rolled-back one.
  EXPECT_TRUE(find(scope, "committed"));
  EXPECT_TRUE(find(scope, "rolled-back"));
}

}  // namespace
}  // namespace td::store
