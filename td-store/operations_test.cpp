/*
 * Exercises the operation queue against a PostgreSQL database: enqueue, claim, start, lease
 * extension, deferral, finish and purge. The fixture helpers wrap each store call in its own
 * transaction and throw on store errors, while cycle() runs claim, admission and start together in
 * one transaction, as a worker does. Time never has to pass: admin SQL moves run_after,
 * lease_until and finished_at to put rows in the state a test needs. Notifications are checked by
 * opening a listener, acting, then sending a marker and comparing what came before it. Two tenants
 * are made for each test, so limits, turns and visibility can be compared between them.
 */
#include "td-store/operations.hpp"
#include "td-core/json_write.hpp"

#include <barrier>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-store/pg/pg_json.hpp"
#include "td-store/tenant.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::store {
namespace {

using Note = std::pair<std::string, std::string>;  // channel, payload
using Notes = std::vector<Note>;

const boost::json::value no_params = boost::json::object();

class Operations : public testing::StoreTest {
 protected:
  void SetUp() override {
    open_store(20);
    tenant_ = make_tenant("acme", "Acme");
    other_tenant_ = make_tenant("other", "Other");
  }

  // Runs the body in a transaction scoped to one tenant, so row-level security applies to it. The
  // other helpers use platform(), which also reaches operations without a tenant.
  template <class F>
  auto as_tenant(const Uuid& id, F&& body) {
    return transact(*pool_, TxScope::tenant(id), std::forward<F>(body));
  }

  // Enqueues in platform scope and checks whether a row was created or an active one joined. With
  // want_created left at true, a test that reuses a kind and object by accident fails here instead
  // of going on with the older operation. Errors are thrown because gtest's ASSERT macros cannot
  // be used in a function that returns a value.
  OperationRecord enqueue(std::optional<Uuid> tenant, std::string kind, std::string object,
                          bool want_created = true, std::optional<Uuid> caller = std::nullopt) {
    auto r = platform([&](Tx& tx) {
      return enqueue_operation(tx, tenant, kind, object, caller, no_params);
    });
    if (!r) throw std::runtime_error(r.error().message);
    EXPECT_EQ(r->created, want_created);
    return r->operation;
  }

  // A store error and a missing row both throw, so callers can read the record without checking
  // it. Tests that expect an absent row call find_operation_by_id themselves.
  OperationRecord find(const Uuid& id) {
    auto r = platform([&](Tx& tx) { return find_operation_by_id(tx, id); });
    if (!r || !*r) throw std::runtime_error("operation not found");
    return **r;
  }

  // What the records leave out.
  struct Internals {
    std::int32_t attempts;
    std::optional<std::string> claimed_by;
    bool leased;     // lease_until in the future
    bool run_later;  // run_after in the future
  };
  // Both time comparisons are made in SQL, against the database's clock. An operation with no
  // lease has a null lease_until, and the comparison would then be null too; coalesce turns that
  // into false so that it can be read as a plain bool.
  Internals internals(const Uuid& id) {
    auto r = platform([&](Tx& tx) -> StoreResult<Internals> {
      auto row = tx.query_one(
          "SELECT attempts, claimed_by, coalesce(lease_until > now(), false) AS leased, "
          "run_after > now() AS run_later FROM operation WHERE id = $1",
          id);
      if (!row) return store_fail(row.error());
      RowReader rr(*row);
      Internals i{rr.get<std::int32_t>("attempts"),
                  rr.get<std::optional<std::string>>("claimed_by"), rr.get<bool>("leased"),
                  rr.get<bool>("run_later")};
      // The reader is asked for its status only after all columns are read, so the struct must not
      // be used before this check has passed.
      if (auto s = rr.status(); !s) return store_fail(s.error());
      return i;
    });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // Claims in a transaction of its own and does not start the operation. The claim holds the row
  // only while that transaction is open, so the id returned is no longer reserved: a second call
  // may return it again. That is enough for tests where a single thread claims and then calls
  // start().
  std::optional<Uuid> claim_one() {
    auto r = platform([](Tx& tx) { return claim_next_operation(tx); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r ? std::optional<Uuid>((*r)->id) : std::nullopt;
  }

  // Unlike cycle(), this starts the operation in a separate transaction and makes no admission
  // check, so it can bring an operation to running whatever the tenant's limit is.
  void start(const Uuid& id, std::string_view worker) {
    auto r =
        platform([&](Tx& tx) { return start_operation(tx, id, worker, OPERATION_LEASE_SECONDS); });
    if (!r) throw std::runtime_error(r.error().message);
  }

  // PostgreSQL delivers notifications in commit order, so once a listener sees the marker it has
  // seen every note committed before it on its channels. This lets a test prove that a note was
  // not sent without waiting for a timeout.
  void send_marker() {
    auto r = platform([](Tx& tx) { return tx.query("SELECT pg_notify('operations', 'marker')"); });
    ASSERT_TRUE(r);
  }
  // Must match the channel and payload in send_marker(), and the channel must be one the listener
  // subscribes to, or notes_until() would not find its end. The notes it returns do not include
  // the marker.
  const Note marker{"operations", "marker"};

  // One claim cycle of a worker with a per-tenant limit: abandon, defer or
  // start. Returns what it did to which operation.
  enum class Did { nothing, abandoned, deferred, started };
  // The claim leaves out tenants at `claim_limit`, as the worker has it.
  std::pair<Did, std::optional<Uuid>> cycle(
      std::string_view worker, std::int64_t limit,
      std::int64_t claim_limit = std::numeric_limits<std::int64_t>::max()) {
    // The whole cycle is one transaction: the claimed row stays locked until its new state is
    // committed, so no other worker can take it between the claim and the start or deferral.
    auto r = platform([&](Tx& tx) -> StoreResult<std::pair<Did, std::optional<Uuid>>> {
      auto claimed = claim_next_operation(tx, claim_limit);
      if (!claimed) return store_fail(claimed.error());
      if (!*claimed) return std::pair{Did::nothing, std::optional<Uuid>()};
      const auto& op = **claimed;
      if (op.attempts > OPERATION_MAX_ATTEMPTS) {
        auto f = finish_operation(
            tx, op.id, OperationOutcome::failure(operation_abandoned_error(op.attempts)));
        if (!f) return store_fail(f.error());
        return std::pair{Did::abandoned, std::optional<Uuid>(op.id)};
      }
      // Operations without a tenant skip admission altogether and go straight to the start.
      if (op.tenant_id) {
        // The lock must come before the count. It lets one admission per tenant proceed at a time,
        // so each count sees what the earlier ones committed. Without it, two workers under a
        // limit of 3 could both count 2 running and both start, leaving 4.
        if (auto l = lock_tx_key(tx, operation_admission_key(*op.tenant_id)); !l)
          return store_fail(l.error());
        // Passing op.id leaves the operation being admitted out of the count, so it cannot use up
        // a slot against itself.
        auto running = count_running_tenant_operations(tx, *op.tenant_id, op.id);
        if (!running) return store_fail(running.error());
        // A limit of 0 or less is raised to 1, so a tenant with nothing running can still start
        // one. With limit 2, counts of 0 and 1 are admitted and a count of 2 is deferred.
        if (*running >= std::max<std::int64_t>(1, limit)) {
          auto d = defer_operation(tx, op.id,
                                   core::now() + std::chrono::seconds(OPERATION_DEFER_SECONDS));
          if (!d) return store_fail(d.error());
          return std::pair{Did::deferred, std::optional<Uuid>(op.id)};
        }
      }
      auto s = start_operation(tx, op.id, worker, OPERATION_LEASE_SECONDS);
      if (!s) return store_fail(s.error());
      return std::pair{Did::started, std::optional<Uuid>(op.id)};
    });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  Uuid other_tenant_;
};

// Joining is decided by tenant, kind and object while an operation is active. The test follows one
// operation from its creation through a join, a claim and its finish, after which the same key
// makes a new row.
TEST_F(Operations, AnEnqueueOfAnActiveKindAndObjectJoinsIt) {
  testing::NotifyListener listener(db_.app_conninfo, {OPERATIONS_CHANNEL, OPERATION_DONE_CHANNEL});
  const Uuid user = Uuid::v7();
  admin(
      fmt::format("INSERT INTO taldrin.app_user (id, issuer, subject, display_name) "
                  "VALUES ('{0}', 'local', '{0}', 'U')",
                  user.to_string()));
  const auto params = boost::json::parse(R"({"full":true})");

  // The API enqueues in the tenant's transaction.
  auto first = as_tenant(tenant_, [&](Tx& tx) {
    return enqueue_operation(tx, tenant_, "change_set.validate", "cs-1", user, params);
  });
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->created);
  const auto& op = first->operation;
  EXPECT_EQ(op.tenant_id, tenant_);
  EXPECT_EQ(op.kind, "change_set.validate");
  EXPECT_EQ(op.object_id, "cs-1");
  EXPECT_EQ(op.state, core::OperationState::queued);
  EXPECT_EQ(op.created_by, user);
  EXPECT_FALSE(op.progress || op.result || op.error || op.finished_at);

  auto second = as_tenant(tenant_, [&](Tx& tx) {
    return enqueue_operation(tx, tenant_, "change_set.validate", "cs-1", std::nullopt, no_params);
  });
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->created);
  // The join returns the operation as first stored. The second call gave no caller and empty
  // params, yet created_by is still the first user, and the claim below still finds the first
  // params.
  EXPECT_EQ(second->operation.id, op.id);
  EXPECT_EQ(second->operation.created_by, user);

  // Another object, or another kind on the same object, is a new operation.
  auto other_object = enqueue(tenant_, "change_set.validate", "cs-2");
  auto other_kind = enqueue(tenant_, "connection.run", "cs-1");
  EXPECT_NE(other_object.id, op.id);
  EXPECT_NE(other_kind.id, op.id);

  send_marker();
  // Four enqueues, three notes: the one that joined sent none. The two equal notes both arrive
  // because they come from separate transactions; PostgreSQL folds identical notes only within
  // one.
  EXPECT_EQ(listener.notes_until(marker), (Notes{{"operations", "change_set.validate"},
                                                 {"operations", "change_set.validate"},
                                                 {"operations", "connection.run"}}));

  // The stored params reach the worker.
  auto claimed = platform([](Tx& tx) { return claim_next_operation(tx); });
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->id, op.id);
  EXPECT_EQ((*claimed)->params, params);
  EXPECT_EQ((*claimed)->created_by, user);
  // A claim alone does not use up an attempt; the count goes up when the operation is started.
  EXPECT_EQ((*claimed)->attempts, 0);

  // Once finished, the same kind and object make a new operation.
  ASSERT_TRUE(platform(
      [&](Tx& tx) { return finish_operation(tx, op.id, OperationOutcome::success(nullptr)); }));
  // The helper's want_created default is what checks here that a new row was made.
  auto again = enqueue(tenant_, "change_set.validate", "cs-1");
  EXPECT_NE(again.id, op.id);

  // Reads by id follow row-level security.
  auto own = as_tenant(tenant_, [&](Tx& tx) { return find_operation_by_id(tx, op.id); });
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->state, core::OperationState::succeeded);
  // A row hidden by row-level security reads as absent, not as an error: the call succeeds with an
  // empty result, just like the unknown id below.
  auto foreign = as_tenant(other_tenant_, [&](Tx& tx) { return find_operation_by_id(tx, op.id); });
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
  auto unknown = platform([&](Tx& tx) { return find_operation_by_id(tx, Uuid::v7()); });
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(Operations, ARolledBackEnqueueLeavesNothingAndWakesNobody) {
  testing::NotifyListener listener(db_.app_conninfo, {OPERATIONS_CHANNEL, OPERATION_DONE_CHANNEL});
  {
    // The transaction is never committed, so leaving this block rolls it back. PostgreSQL sends a
    // transaction's notifications only on commit, so the row and its note vanish together.
    auto tx = begin_platform_tx(*pool_);
    ASSERT_TRUE(tx);
    auto r =
        enqueue_operation(*tx, std::nullopt, "catalog.import", "bundle", std::nullopt, no_params);
    ASSERT_TRUE(r && r->created);
  }
  send_marker();
  EXPECT_EQ(listener.notes_until(marker), Notes{});
  EXPECT_FALSE(claim_one());
}

TEST_F(Operations, DueOperationsAreClaimedByRunAfterThenIdSkippingLockedRows) {
  auto a = enqueue(tenant_, "k", "a");
  auto b = enqueue(tenant_, "k", "b");
  auto c = enqueue(tenant_, "k", "c");
  auto later = enqueue(tenant_, "k", "later");
  auto lapsed = enqueue(std::nullopt, "k", "lapsed");
  auto live = enqueue(std::nullopt, "k", "live");
  // a and c share run_after: the id decides.
  admin(fmt::format(
      "UPDATE taldrin.operation SET run_after = now() - interval '1 minute' WHERE id IN ('{}', '{}');"
      "UPDATE taldrin.operation SET run_after = now() - interval '2 minutes' WHERE id = '{}';"
      "UPDATE taldrin.operation SET run_after = now() + interval '1 hour' WHERE id = '{}';"
      "UPDATE taldrin.operation SET run_after = now() - interval '30 seconds', state = 'running', "
      "  lease_until = now() - interval '1 second', attempts = 1, claimed_by = 'gone' WHERE id = '{}';"
      "UPDATE taldrin.operation SET run_after = now() - interval '3 minutes', state = 'running', "
      "  lease_until = now() + interval '5 minutes', attempts = 1, claimed_by = 'w' WHERE id = '{}'",
      a.id.to_string(), c.id.to_string(), b.id.to_string(), later.id.to_string(),
      lapsed.id.to_string(), live.id.to_string()));

  // Each claim holds its row until its transaction ends; the next claimer
  // skips it instead of waiting.
  std::vector<Tx> held;
  std::vector<Uuid> order;
  // The transactions of earlier claims stay open in `held`, so each round has to pass over the
  // rows already taken. A claim that waited for locked rows would hang here, since the same thread
  // holds them. The loop ends when no due row is left unlocked.
  for (;;) {
    auto tx = begin_platform_tx(*pool_);
    ASSERT_TRUE(tx);
    auto claimed = claim_next_operation(*tx);
    ASSERT_TRUE(claimed) << claimed.error().message;
    if (!*claimed) break;
    order.push_back((*claimed)->id);
    held.push_back(std::move(*tx));
  }
  // Due times decide first: b at 2 minutes ago, a and c at 1 minute, lapsed at 30 seconds. The
  // operation `live` has the earliest time of all, 3 minutes ago, but its lease still runs;
  // `later` is not due for an hour. A running operation whose lease has ended is claimed like a
  // queued one.
  EXPECT_EQ(order, (std::vector<Uuid>{b.id, a.id, c.id, lapsed.id}));
  held.clear();  // rolled back: all claimable again
  EXPECT_EQ(claim_one(), b.id);
}

TEST_F(Operations, ConcurrentWorkersClaimEveryOperationExactlyOnce) {
  constexpr int operations = 60;
  constexpr int workers = 8;
  // Odd numbers belong to the tenant and even ones to the platform, so the workers compete over
  // both kinds at once.
  for (int i = 0; i < operations; ++i)
    enqueue(i % 2 ? std::optional(tenant_) : std::nullopt, "k", std::to_string(i));

  // Holds the workers back until all 8 are ready, so that their first claims overlap.
  std::barrier go(workers);
  std::mutex mu;
  std::map<Uuid, int> claims;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      const std::string me = "worker-" + std::to_string(w);
      go.arrive_and_wait();
      for (;;) {
        auto r = platform([&](Tx& tx) -> StoreResult<std::optional<Uuid>> {
          auto claimed = claim_next_operation(tx);
          if (!claimed) return store_fail(claimed.error());
          if (!*claimed) return std::optional<Uuid>();
          // Starting in the claiming transaction is what makes the claim exclusive: the row lock
          // is released only once the operation is committed as running with a live lease. Started
          // in a second transaction, it could be claimed by another worker in between.
          if (auto s = start_operation(tx, (*claimed)->id, me, OPERATION_LEASE_SECONDS); !s)
            return store_fail(s.error());
          return std::optional<Uuid>((*claimed)->id);
        });
        if (!r) {
          ++failures;
          return;
        }
        // An empty claim does not mean that all the work is started: the remaining rows may be
        // locked by other workers. Those workers start them, so this one can stop.
        if (!*r) return;
        std::lock_guard lock(mu);
        ++claims[**r];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(claims.size(), static_cast<std::size_t>(operations));
  for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << id.to_string();
  // Each start adds one attempt, so 60 operations started once sum to 60. This catches a second
  // start in the database itself, apart from the threads' own bookkeeping.
  auto attempts = platform([](Tx& tx) {
    return tx.query_value<std::int64_t>(
        "SELECT sum(attempts) FROM operation WHERE state = 'running'");
  });
  EXPECT_EQ(*attempts, operations);
}

TEST_F(Operations, ALapsedLeaseIsTakenOverAndOnlyItsHolderExtendsIt) {
  auto op = enqueue(std::nullopt, "catalog.import", "bundle");
  ASSERT_EQ(claim_one(), op.id);
  start(op.id, "w1");
  auto i = internals(op.id);
  EXPECT_EQ(i.attempts, 1);
  EXPECT_EQ(i.claimed_by, "w1");
  EXPECT_TRUE(i.leased);
  EXPECT_EQ(find(op.id).state, core::OperationState::running);
  EXPECT_FALSE(claim_one());  // live lease

  auto extend = [&](std::string_view worker) {
    auto r = platform(
        [&](Tx& tx) { return extend_operation_lease(tx, op.id, worker, OPERATION_LEASE_SECONDS); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  };
  EXPECT_TRUE(extend("w1"));

  // w1 stalls; its lease lapses and w2 takes the operation over.
  admin("UPDATE taldrin.operation SET lease_until = now() - interval '1 second'");
  ASSERT_EQ(claim_one(), op.id);
  start(op.id, "w2");
  i = internals(op.id);
  EXPECT_EQ(i.attempts, 2);
  EXPECT_EQ(i.claimed_by, "w2");

  // A short lease of 10 seconds makes a later extension visible: if w1's refused call had moved it
  // all the same, the check for less than a minute would fail.
  admin("UPDATE taldrin.operation SET lease_until = now() + interval '10 seconds'");
  EXPECT_FALSE(extend("w1"));  // no longer its lease
  auto short_lease = platform([&](Tx& tx) {
    return tx.query_value<bool>("SELECT lease_until < now() + interval '1 minute' FROM operation");
  });
  EXPECT_TRUE(*short_lease);  // w1 did not move it
  EXPECT_TRUE(extend("w2"));
  // The 10 seconds set above cannot satisfy this, so w2's extension must have written a new end,
  // counted from the time of the call.
  auto long_lease = platform([&](Tx& tx) {
    return tx.query_value<bool>(
        "SELECT lease_until > now() + interval '299 seconds' FROM operation");
  });
  EXPECT_TRUE(*long_lease);

  // Both finish; the first wins, the later one changes nothing.
  auto finish = [&](OperationOutcome outcome) {
    auto r = platform([&](Tx& tx) { return finish_operation(tx, op.id, outcome); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  };
  EXPECT_TRUE(finish(OperationOutcome::success(boost::json::parse(R"({"n":2})"))));
  EXPECT_FALSE(finish(OperationOutcome::failure(boost::json::parse(R"({"late":true})"))));
  auto done = find(op.id);
  EXPECT_EQ(done.state, core::OperationState::succeeded);
  EXPECT_EQ(done.result, boost::json::parse(R"({"n":2})"));
  EXPECT_FALSE(done.error);
  // w2 was the last holder, but a finished operation has no lease left to extend, so a worker
  // learns from the false result that its run is over.
  EXPECT_FALSE(extend("w2"));  // finished
}

TEST_F(Operations, TheSixthClaimAbandonsTheOperationWithoutStartingIt) {
  // Compared as text, so the order of the members is fixed as well as their values. The attempt
  // count in the detail comes from the argument.
  EXPECT_EQ(
      boost::json::serialize(operation_abandoned_error(5)),
      R"({"type":"about:blank","title":"Operation abandoned","status":500,)"
      R"("code":"operation.abandoned","detail":"no worker finished the operation in 5 attempts"})");

  auto five = enqueue(tenant_, "connection.run", "five");
  auto four = enqueue(tenant_, "connection.run", "four");
  // Opened after the enqueues, so their notes on the operations channel are not among those
  // received.
  testing::NotifyListener listener(db_.app_conninfo, {OPERATIONS_CHANNEL, OPERATION_DONE_CHANNEL});
  // The earlier run_after makes the first cycle claim `five` and the second one `four`.
  admin(fmt::format(
      "UPDATE taldrin.operation SET attempts = 5, run_after = now() - interval '1 minute' "
      "WHERE id = '{}';"
      "UPDATE taldrin.operation SET attempts = 4 WHERE id = '{}'",
      five.id.to_string(), four.id.to_string()));

  auto [did, id] = cycle("w", 2);
  EXPECT_EQ(did, Did::abandoned);
  EXPECT_EQ(id, five.id);
  auto abandoned = find(five.id);
  EXPECT_EQ(abandoned.state, core::OperationState::failed);
  EXPECT_EQ(abandoned.error, operation_abandoned_error(5));
  EXPECT_TRUE(abandoned.finished_at);
  EXPECT_EQ(internals(five.id).attempts, 5);

  auto [did4, id4] = cycle("w", 2);
  EXPECT_EQ(did4, Did::started);
  EXPECT_EQ(id4, four.id);
  EXPECT_EQ(internals(four.id).attempts, 5);

  send_marker();
  EXPECT_EQ(listener.notes_until(marker), (Notes{{"operation_done", five.id.to_string()}}));
}

// These cycles leave claim_limit at its maximum, so the claim itself does not pass over a full
// tenant and the admission check gets to defer. Acme's first start leaves it with one running, so
// the other tenant's and the platform's operations go before its second.
TEST_F(Operations, ATenantAtItsLimitIsDeferred) {
  auto first = enqueue(tenant_, "k", "1");
  auto second = enqueue(tenant_, "k", "2");
  auto third = enqueue(tenant_, "k", "3");
  auto foreign = enqueue(other_tenant_, "k", "4");
  auto platform_op = enqueue(std::nullopt, "k", "5");

  // Tenants in turn: the one with fewer running first, platform
  // operations never held back.
  EXPECT_EQ(cycle("w", 2), std::pair(Did::started, std::optional(first.id)));
  EXPECT_EQ(cycle("w", 2), std::pair(Did::started, std::optional(foreign.id)));
  EXPECT_EQ(cycle("w", 2), std::pair(Did::started, std::optional(platform_op.id)));
  EXPECT_EQ(cycle("w", 2), std::pair(Did::started, std::optional(second.id)));
  // A claim that finds the tenant full (another replica took its last
  // slot) puts the operation back for 3 seconds.
  EXPECT_EQ(cycle("w", 2), std::pair(Did::deferred, std::optional(third.id)));
  // Deferral leaves the operation queued, unclaimed and with no attempt used, so waiting for a
  // slot does not bring it closer to being abandoned. Only its run_after moves.
  auto i = internals(third.id);
  EXPECT_EQ(find(third.id).state, core::OperationState::queued);
  EXPECT_EQ(i.attempts, 0);
  EXPECT_FALSE(i.claimed_by);
  EXPECT_TRUE(i.run_later);
  EXPECT_EQ(cycle("w", 2).first, Did::nothing);  // third waits its 3 seconds

  auto running = [&](const Uuid& except) {
    auto r = platform([&](Tx& tx) { return count_running_tenant_operations(tx, tenant_, except); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  };
  EXPECT_EQ(running(third.id), 2);
  EXPECT_EQ(running(first.id), 1);  // the one admitted is not counted
  admin(
      fmt::format("UPDATE taldrin.operation SET lease_until = now() - interval '1 second' "
                  "WHERE id = '{}'",
                  first.id.to_string()));
  EXPECT_EQ(running(third.id), 1);  // a lapsed lease does not count

  // A limit below 1 counts as 1.
  admin(
      "UPDATE taldrin.operation SET run_after = now() - interval '1 second' WHERE state = 'queued'");
  // Gives the first operation a live lease again. Left lapsed, it would itself be claimable and
  // would no longer count as running; now the tenant has two running and only the third operation
  // can be claimed.
  admin(
      fmt::format("UPDATE taldrin.operation SET lease_until = now() + interval '1 minute' "
                  "WHERE id = '{}'",
                  first.id.to_string()));
  // The limit becomes max(1, 0) = 1, and with two running the third operation is deferred again.
  EXPECT_EQ(cycle("w", 0), std::pair(Did::deferred, std::optional(third.id)));
}

// Within a tenant's slots the callers take turns: the one with fewer
// running first, then the one whose last operation was claimed longest
// ago; a full tenant is passed over without being put back.
TEST_F(Operations, ATenantsSlotsGoToItsCallersInTurn) {
  const Uuid ann = make_user("ann"), bob = make_user("bob");
  std::vector<OperationRecord> anns, bobs;
  for (int i = 0; i < 4; ++i) anns.push_back(enqueue(tenant_, "k", fmt::format("a{}", i), true, ann));
  for (int i = 0; i < 2; ++i) bobs.push_back(enqueue(tenant_, "k", fmt::format("b{}", i), true, bob));
  const auto nobody = enqueue(tenant_, "k", "scheduled");  // a caller of its own
  // The claim limit equals the admission limit here, so a full tenant is left out at the claim and
  // cycle() reports nothing, not a deferral. That is why the waiting operations keep a run_after
  // that is already due.
  const auto step = [&] { return cycle("w", 2, 2); };
  const auto done = [&](const OperationRecord& op) {
    // A failed ASSERT inside a lambda returns from the lambda only, so the test itself carries on
    // after it.
    ASSERT_TRUE(platform([&](Tx& tx) {
      return finish_operation(tx, op.id, OperationOutcome::success(boost::json::object()));
    }));
  };

  EXPECT_EQ(step(), std::pair(Did::started, std::optional(anns[0].id)));
  // Bob's, enqueued after all of Ann's, before her second.
  EXPECT_EQ(step(), std::pair(Did::started, std::optional(bobs[0].id)));
  EXPECT_EQ(step().first, Did::nothing);  // both slots taken
  EXPECT_FALSE(internals(anns[1].id).run_later);
  EXPECT_FALSE(internals(bobs[1].id).run_later);

  // Ann's slot: the caller without a running one and never claimed.
  done(anns[0]);
  EXPECT_EQ(step(), std::pair(Did::started, std::optional(nobody.id)));
  // Bob's: Ann's turn is older than his.
  done(bobs[0]);
  EXPECT_EQ(step(), std::pair(Did::started, std::optional(anns[1].id)));
  // Bob has none running, Ann one: Bob's, though hers are older.
  done(nobody);
  EXPECT_EQ(step(), std::pair(Did::started, std::optional(bobs[1].id)));
  done(anns[1]);
  // Bob's last operation is the only one running and Ann's are the only ones queued, so she gets
  // the free slot. The next step gives her the second one as well: taking turns does not keep a
  // slot empty when no other caller waits.
  EXPECT_EQ(step(), std::pair(Did::started, std::optional(anns[2].id)));
  done(bobs[1]);
  EXPECT_EQ(step(), std::pair(Did::started, std::optional(anns[3].id)));
  EXPECT_EQ(step().first, Did::nothing);

  // With none running, the caller claimed from longest ago goes first.
  done(anns[2]);
  done(anns[3]);
  const auto ann_later = enqueue(tenant_, "k", "a-later", true, ann);
  const auto bob_later = enqueue(tenant_, "k", "b-later", true, bob);
  // Ann's was enqueued first, but her last claim, anns[3], came after Bob's last, bobs[1]. With
  // neither running anything, the older claim wins over the older enqueue.
  EXPECT_EQ(step(), std::pair(Did::started, std::optional(bob_later.id)));
  EXPECT_EQ(step(), std::pair(Did::started, std::optional(ann_later.id)));
}

// A queued operation's wait as the API shows it: the tenant's running
// operations and how many of its queued ones the turns take first.
TEST_F(Operations, AQueuedOperationKnowsHowManyGoFirst) {
  const Uuid ann = make_user("ann"), bob = make_user("bob");
  std::vector<OperationRecord> anns, bobs;
  for (int i = 0; i < 4; ++i) anns.push_back(enqueue(tenant_, "k", fmt::format("a{}", i), true, ann));
  // Bob has nothing queued yet, so both slots go to Ann, and she has two running when he joins the
  // queue.
  EXPECT_EQ(cycle("w", 2, 2).second, anns[0].id);
  EXPECT_EQ(cycle("w", 2, 2).second, anns[1].id);
  for (int i = 0; i < 2; ++i) bobs.push_back(enqueue(tenant_, "k", fmt::format("b{}", i), true, bob));
  // It has the same caller as Bob's operations in the first tenant, so a count that looked at the
  // caller without the tenant would show it.
  enqueue(other_tenant_, "k", "elsewhere", true, bob);  // another tenant's: not counted
  const auto queue_of = [&](const OperationRecord& op) {
    // Asked in the tenant's own scope, so the counts must come out right under row-level security.
    auto r = as_tenant(tenant_, [&](Tx& tx) { return find_operation_queue(tx, tenant_, op); });
    if (!r) throw std::runtime_error(r.error().message);
    return std::pair(r->running, r->ahead);
  };
  using Wait = std::pair<std::int64_t, std::int64_t>;  // running, ahead
  // Bob's two go first (he runs none), then Ann's in her order.
  EXPECT_EQ(queue_of(bobs[0]), Wait(2, 0));
  EXPECT_EQ(queue_of(bobs[1]), Wait(2, 1));
  EXPECT_EQ(queue_of(anns[2]), Wait(2, 2));
  EXPECT_EQ(queue_of(anns[3]), Wait(2, 3));
}

TEST_F(Operations, ConcurrentAdmissionsKeepATenantWithinItsLimit) {
  // As many threads as operations, each running one cycle. The claim limit is left at its maximum,
  // so claims get past the claim step and meet at the tenant's admission lock, where three may
  // start and the others are deferred.
  constexpr int operations = 12;
  constexpr std::int64_t limit = 3;
  for (int i = 0; i < operations; ++i) enqueue(tenant_, "k", std::to_string(i));

  std::barrier go(operations);
  std::atomic<int> started{0}, failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < operations; ++w) {
    threads.emplace_back([&, w] {
      go.arrive_and_wait();
      // cycle() throws on a store error, and an exception that leaves a thread's function ends the
      // whole process, so it is counted here and checked after the join.
      try {
        if (cycle("replica-" + std::to_string(w), limit).first == Did::started) ++started;
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(started.load(), limit);
  auto running = platform([&](Tx& tx) {
    return tx.query_value<std::int64_t>("SELECT count(*) FROM operation WHERE state = 'running'");
  });
  EXPECT_EQ(*running, limit);
}

TEST_F(Operations, FinishingSetsTheOutcomeOnceAndNotifies) {
  auto ok = enqueue(tenant_, "k", "ok");
  auto bad = enqueue(tenant_, "k", "bad");
  auto queued = enqueue(tenant_, "k", "queued");
  testing::NotifyListener listener(db_.app_conninfo, {OPERATIONS_CHANNEL, OPERATION_DONE_CHANNEL});
  start(ok.id, "w");
  start(bad.id, "w");
  // Sets all three operations to half done, to show that success moves progress to 1.0 while
  // failure leaves it at 0.5.
  admin("UPDATE taldrin.operation SET progress = 0.5");

  auto finish = [&](const Uuid& id, OperationOutcome outcome) {
    auto r = platform([&](Tx& tx) { return finish_operation(tx, id, outcome); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  };
  // Both are served back as written: member order and number texts kept.
  const std::string result_text = R"({"ok":true,"diagnostics":[],"stored":2.5,"digest":"d"})";
  const std::string error_text =
      R"({"type":"about:blank","title":"Bad","status":422,"code":"x","detail":"d"})";
  const auto result = boost::json::parse(result_text);
  const auto error = boost::json::parse(error_text);
  EXPECT_TRUE(finish(ok.id, OperationOutcome::success(result)));
  EXPECT_TRUE(finish(bad.id, OperationOutcome::failure(error)));
  EXPECT_TRUE(finish(queued.id, OperationOutcome::success(result)));  // a queued one too
  EXPECT_FALSE(finish(ok.id, OperationOutcome::failure(error)));
  // An id that does not exist gives false, the same answer as an operation already finished, not
  // an error.
  EXPECT_FALSE(finish(Uuid::v7(), OperationOutcome::success(result)));

  auto o = find(ok.id);
  EXPECT_EQ(o.state, core::OperationState::succeeded);
  EXPECT_EQ(o.progress, 1.0f);
  EXPECT_EQ(o.result, result);
  ASSERT_TRUE(o.result);
  // Comparing parsed values would not notice a changed member order, so the text is compared too.
  EXPECT_EQ(core::to_json_text(*o.result), result_text);
  EXPECT_FALSE(o.error);
  EXPECT_TRUE(o.finished_at);
  EXPECT_FALSE(internals(ok.id).leased);
  auto b = find(bad.id);
  EXPECT_EQ(b.state, core::OperationState::failed);
  EXPECT_EQ(b.progress, 0.5f);
  EXPECT_EQ(b.error, error);
  ASSERT_TRUE(b.error);
  EXPECT_EQ(core::to_json_text(*b.error), error_text);
  EXPECT_FALSE(b.result);
  EXPECT_FALSE(claim_one());

  send_marker();
  // Five finishes, three notes: the two that returned false notify nobody. The payload is the
  // operation's id, unlike the operations channel, where it is the kind.
  EXPECT_EQ(listener.notes_until(marker), (Notes{{"operation_done", ok.id.to_string()},
                                                 {"operation_done", bad.id.to_string()},
                                                 {"operation_done", queued.id.to_string()}}));
}

TEST_F(Operations, ARunWhoseObjectChangedQueuesItsFollowUpAsItEnds) {
  auto run = enqueue(tenant_, "k", "cs");
  start(run.id, "w");
  // Asked for again while it runs: the running one comes back.
  EXPECT_EQ(enqueue(tenant_, "k", "cs", false).id, run.id);
  testing::NotifyListener listener(db_.app_conninfo, {OPERATIONS_CHANNEL, OPERATION_DONE_CHANNEL});

  auto finish = [&](OperationOutcome outcome) {
    auto r = platform([&](Tx& tx) { return finish_operation(tx, run.id, outcome); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  };
  const auto result = boost::json::parse(R"({"stored":false})");
  auto changed = OperationOutcome::success(result);
  // Setting follow_up asks for another run of the same tenant, kind and object; its value becomes
  // that run's params.
  changed.follow_up = boost::json::parse(R"({"digest":"d2"})");
  EXPECT_TRUE(finish(changed));
  // Finished as it ended, and the next run of the same object queued in
  // the same transaction, with the params it was given.
  EXPECT_EQ(find(run.id).state, core::OperationState::succeeded);
  EXPECT_EQ(find(run.id).result, result);
  auto next = platform([&](Tx& tx) {
    // Reads the one other operation for this object as a single line, "id tenant state params", so
    // that one comparison covers them all.
    return tx.query_value<std::string>(
        "SELECT id::text || ' ' || tenant_id::text || ' ' || state::text || ' ' || params::text "
        "FROM operation WHERE kind = 'k' AND object_id = 'cs' AND id <> $1",
        run.id);
  });
  ASSERT_TRUE(next) << next.error().message;
  // A UUID's text has no spaces, so the first space ends the id, and the rest, compared below,
  // starts with that space. The space after the colon in the expected params comes from the
  // database's text form.
  const std::string next_id = next->substr(0, next->find(' '));
  EXPECT_EQ(next->substr(next_id.size()),
            " " + tenant_.to_string() + R"( queued {"digest": "d2"})");
  // A finish that comes too late queues nothing more.
  EXPECT_FALSE(finish(changed));
  auto count = platform([&](Tx& tx) {
    return tx.query_value<std::int64_t>(
        "SELECT count(*) FROM operation WHERE kind = 'k' AND object_id = 'cs'");
  });
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(claim_one(), Uuid::parse(next_id));

  send_marker();
  // PostgreSQL keeps the order of notes sent within a transaction, so this also shows that the run
  // is finished before its follow-up is queued. While the run is active, an enqueue of the same
  // kind and object would join it instead of making a new row.
  EXPECT_EQ(listener.notes_until(marker),
            (Notes{{"operation_done", run.id.to_string()}, {"operations", "k"}}));
}

TEST_F(Operations, FinishedOperationsGoAfterADay) {
  auto old = enqueue(tenant_, "k", "old");
  auto recent = enqueue(other_tenant_, "k", "recent");
  auto platform_old = enqueue(std::nullopt, "k", "platform");
  auto open = enqueue(tenant_, "k", "open");
  for (const auto& op : {old, recent, platform_old})
    ASSERT_TRUE(platform(
        [&](Tx& tx) { return finish_operation(tx, op.id, OperationOutcome::success(nullptr)); }));
  // What counts is the time since finishing. `recent` was created 26 hours ago but finished 23
  // hours ago, so it stays; `open` is just as old but never finished, so it stays too. The two
  // finished 25 hours ago go.
  admin(fmt::format(
      "UPDATE taldrin.operation SET finished_at = now() - interval '25 hours', "
      "created_at = now() - interval '26 hours' WHERE id IN ('{}', '{}');"
      "UPDATE taldrin.operation SET finished_at = now() - interval '23 hours', "
      "created_at = now() - interval '26 hours' WHERE id = '{}';"
      "UPDATE taldrin.operation SET created_at = now() - interval '26 hours' WHERE id = '{}'",
      old.id.to_string(), platform_old.id.to_string(), recent.id.to_string(), open.id.to_string()));
  // One call in platform scope covers the tenants and the platform's own operations: the two rows
  // it removes belong to acme and to no tenant.
  auto purged = platform([](Tx& tx) { return purge_finished_operations(tx); });
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_EQ(*purged, 2);
  auto ids = platform([](Tx& tx) -> StoreResult<std::set<Uuid>> {
    auto rows = tx.query("SELECT id FROM operation");
    if (!rows) return store_fail(rows.error());
    std::set<Uuid> out;
    for (const auto& row : *rows) out.insert(*row.get<Uuid>("id"));
    return out;
  });
  EXPECT_EQ(*ids, (std::set<Uuid>{recent.id, open.id}));
}

}  // namespace
}  // namespace td::store
