/*
 * Checks the operation worker against a real operation table: single claims and their limits, the
 * outcome of one run, the loss of a lease, and the claim loop with its wake-ups and its stop. The
 * tests queue rows through enqueue, drive claim_operation, run_claimed_operation or the whole
 * loop, and read the result back with row. Time is not waited out: leases are moved into the past
 * with SQL, and the idle poll is set to an hour so that it cannot be what woke a loop.
 */
#include "td-controllers/worker.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>

#include "td-controllers/task.hpp"
#include "testing/controllers.hpp"

namespace td::controllers {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Each test gets a fresh fixture, and with it a new context for replica worker-a and the tenant
// acme. Tests change the limit, the timing or the replica id on context_ before the code under
// test reads them.
class Worker : public testing::ControllerTest {
 protected:
  void SetUp() override {
    testing::ControllerTest::SetUp();
    tenant_ = make_tenant("acme");
    context_ = make_context("worker-a");
  }

  Uuid enqueue(std::string_view kind, std::optional<Uuid> tenant, std::optional<Uuid> creator = {},
               std::string object = {}) {
    // A fresh id as the object keeps operations of the same kind distinct unless a test names the
    // object itself.
    if (object.empty()) object = Uuid::v7().to_string();
    auto op = platform([&](store::Tx& tx) {
      // The parameters are fixed, so a handler that echoes them has a known outcome to compare
      // with.
      return store::enqueue_operation(tx, tenant, kind, object, creator, json::object{{"n", 1}});
    });
    // Throws because the fatal gtest assertions work only in functions returning void; row does
    // the same.
    if (!op) throw std::runtime_error(op.error().message);
    return op->operation.id;
  }

  struct Row {
    std::string state;
    std::int32_t attempts = 0;
    std::optional<std::string> claimed_by;
    // True when a lease time is set at all, even one already in the past.
    bool leased = false;
    // Computed in the query by the database's clock, so a clock difference to the test process
    // does not matter.
    bool due_now = false;
    std::optional<json::value> error;
    std::optional<json::value> result;
  };
  Row row(const Uuid& id) {
    auto r = platform([&](store::Tx& tx) -> StoreResult<Row> {
      auto q = tx.query_one(
          "SELECT state::text AS state, attempts, claimed_by, lease_until IS NOT NULL AS leased, "
          "run_after <= now() AS due_now, error, result FROM operation WHERE id = $1",
          id);
      if (!q) return store_fail(q.error());
      store::RowReader in(*q);
      Row out{in.get<std::string>("state"),
              in.get<std::int32_t>("attempts"),
              in.get<std::optional<std::string>>("claimed_by"),
              in.get<bool>("leased"),
              in.get<bool>("due_now"),
              in.get<std::optional<json::value>>("error"),
              in.get<std::optional<json::value>>("result")};
      // The reader keeps a failed conversion in its status, so this is looked at after all columns
      // are read and before the row is used.
      if (auto s = in.status(); !s) return store_fail(s.error());
      return out;
    });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  ClaimAttempt claim() { return claim_operation(*context_); }

  std::shared_ptr<ControllerContext> context_;
};

// Walks one operation through its attempts. Claims one to five see 0 to 4 earlier attempts and
// start it; the sixth sees 5, which is over the maximum, and fails it instead.
TEST_F(Worker, ClaimsLeaseAndReclaimAfterTheLeaseLapsesUntilAbandoned) {
  const Uuid id = enqueue("test.kind", std::nullopt);
  // Four claims whose runs never finish: each takes the lapsed lease over.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    // A new replica id per round makes the check of claimed_by show that the lapsed lease really
    // changed hands.
    context_->replica_id = fmt::format("worker-{}", attempt);
    auto got = claim();
    ASSERT_EQ(got.status, ClaimStatus::claimed) << got.error;
    EXPECT_EQ(got.operation->id, id);
    EXPECT_EQ(got.operation->attempts, attempt - 1);  // the value before this claim
    const Row now = row(id);
    EXPECT_EQ(now.state, "running");
    EXPECT_EQ(now.attempts, attempt);
    EXPECT_EQ(now.claimed_by, context_->replica_id);
    EXPECT_TRUE(now.leased);
    // A live lease is not claimable.
    EXPECT_EQ(claim().status, ClaimStatus::idle);
    // Puts the lease in the past instead of waiting for it to run out, which makes the row
    // claimable in the next round.
    sql("UPDATE operation SET lease_until = now() - interval '1 second' WHERE id = $1", id);
  }
  // Claimed five times without an outcome: abandoned, no handler runs.
  auto last = claim();
  EXPECT_EQ(last.status, ClaimStatus::handled);
  const Row failed = row(id);
  EXPECT_EQ(failed.state, "failed");
  // Still 5: abandoning finishes the operation without starting it, so the last claim is not
  // counted as an attempt.
  EXPECT_EQ(failed.attempts, 5);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(
      *failed.error,
      json::parse(
          R"({"type":"about:blank","title":"Operation abandoned","status":500,)"
          R"("code":"operation.abandoned","detail":"no worker finished the operation in 5 attempts"})"));
}

// A tenant at its limit is passed over: its further operations stay
// queued and due, untouched, until one of its slots frees.
TEST_F(Worker, ATenantAtItsLimitIsPassedOverUntilASlotFrees) {
  // runs_at_once is the limit after claim_operation has raised it to at least 1, which is why -3
  // and 0 expect the same as 1.
  struct Case {
    std::int64_t limit;
    int runs_at_once;
  };
  for (const auto& c : std::vector<Case>{{-3, 1}, {0, 1}, {1, 1}, {2, 2}}) {
    SCOPED_TRACE(fmt::format("limit {}", c.limit));
    // The cases share one tenant, so runs left over from the case before would take up its slots.
    sql("DELETE FROM operation");
    context_->tenant_operation_limit = c.limit;
    std::vector<Uuid> ids;
    // One operation more than there are slots. With a limit of 2, three are queued, two claims
    // succeed and the third finds nothing.
    for (int i = 0; i < c.runs_at_once + 1; ++i) ids.push_back(enqueue("test.kind", tenant_));
    for (int i = 0; i < c.runs_at_once; ++i) ASSERT_EQ(claim().status, ClaimStatus::claimed);
    EXPECT_EQ(claim().status, ClaimStatus::idle);
    // An untouched row shows that the tenant was passed over when the claim chose, not deferred: a
    // deferral would have moved run_after, and due_now would be false.
    const Row waiting = row(ids.back());
    EXPECT_EQ(waiting.state, "queued");
    EXPECT_EQ(waiting.attempts, 0);
    EXPECT_FALSE(waiting.claimed_by);
    EXPECT_FALSE(waiting.leased);
    EXPECT_TRUE(waiting.due_now);
    // A lapsed lease no longer counts as running: the waiting one is taken.
    sql("UPDATE operation SET lease_until = now() - interval '1 second' WHERE id = $1", ids[0]);
    // Only the status is checked, since the operation with the lapsed lease is claimable again as
    // well.
    auto again = claim();
    ASSERT_EQ(again.status, ClaimStatus::claimed) << again.error;
  }
}

// A handler that answers its parameters, or fails with them.
OperationHandler echo(bool succeed) {
  // The coroutine reads succeed from the closure, so the registry that holds the handler must
  // outlive the run.
  return [succeed](ControllerContext&,
                   const store::ClaimedOperation& op) -> asio::awaitable<store::OperationOutcome> {
    co_return succeed ? store::OperationOutcome::success(op.params)
                      : store::OperationOutcome::failure(op.params);
  };
}

// Runs each case through a real claim and a full run, then compares the column that the state
// points to. The four users differ only in their membership and in which of the two rows is
// disabled.
TEST_F(Worker, RunsFinishWithTheHandlersOutcomeOrTheWorkersRefusal) {
  const Uuid member = make_user("member");
  const Uuid disabled_member = make_user("disabled-member");
  const Uuid disabled_user = make_user("disabled-user");
  const Uuid stranger = make_user("stranger");
  for (const Uuid& u : {member, disabled_member, disabled_user})
    sql("INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, 'local')", tenant_,
        u);
  sql("UPDATE tenant_member SET disabled_at = now() WHERE user_id = $1", disabled_member);
  sql("UPDATE app_user SET disabled_at = now() WHERE id = $1", disabled_user);

  const std::string params = R"({"n":1})";
  // Has no detail, matching unknown_operation_error, which passes none.
  const std::string unknown = R"({"type":"about:blank","title":"Unknown operation","status":500,)"
                              R"("code":"operation.unknown"})";
  const std::string forbidden =
      R"({"type":"about:blank","title":"Forbidden","status":403,"code":"authz.denied",)"
      R"("detail":"the operation's creator is no longer an enabled member of the tenant"})";
  struct Case {
    std::string name;
    std::string kind;
    bool with_tenant;
    std::optional<Uuid> creator;
    std::string state;
    std::string value;
  };
  // Two cases use the stranger to pin down order and scope: an unregistered kind is reported as
  // unknown and not as forbidden, and without a tenant the creator is not checked at all.
  const std::vector<Case> cases = {
      {"handler succeeds", "test.ok", true, member, "succeeded", params},
      {"handler fails", "test.fail", true, member, "failed", params},
      {"unregistered kind", "test.none", true, stranger, "failed", unknown},
      {"creator's membership disabled", "test.ok", true, disabled_member, "failed", forbidden},
      {"creator disabled", "test.ok", true, disabled_user, "failed", forbidden},
      {"creator not a member", "test.ok", true, stranger, "failed", forbidden},
      {"no creator", "test.ok", true, std::nullopt, "succeeded", params},
      {"no tenant", "test.ok", false, stranger, "succeeded", params},
  };
  const OperationRegistry registry = {{"test.ok", echo(true)}, {"test.fail", echo(false)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid id =
        enqueue(c.kind, c.with_tenant ? std::optional<Uuid>(tenant_) : std::nullopt, c.creator);
    auto got = claim();
    ASSERT_EQ(got.status, ClaimStatus::claimed) << got.error;
    auto ran = run(run_claimed_operation(*context_, registry, *got.operation));
    // A refused or failed operation still counts as a completed run; the result is an error only
    // when the database work around the handler fails.
    ASSERT_TRUE(ran) << ran.error().message;
    const Row done = row(id);
    EXPECT_EQ(done.state, c.state);
    EXPECT_FALSE(done.leased);
    const auto& value = c.state == "succeeded" ? done.result : done.error;
    ASSERT_TRUE(value);
    // Compared as parsed values, so the order of the keys in the stored JSON does not matter.
    EXPECT_EQ(*value, json::parse(c.value));
  }
}

TEST_F(Worker, ARunWhoseLeaseWasTakenOverStopsWithoutAnOutcome) {
  // Short enough for several extensions within the test; the change of owner is noticed at the
  // next one.
  context_->worker_timing.lease_extension = std::chrono::milliseconds(10);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // Runs until cancelled; notes that it was.
  OperationRegistry registry = {
      {"test.slow",
       [stopped](ControllerContext&,
                 const store::ClaimedOperation&) -> asio::awaitable<store::OperationOutcome> {
         // The destructor sets the flag however the coroutine ends, so it also records a
         // cancellation, which never reaches the co_return.
         struct Note {
           std::shared_ptr<std::atomic<bool>> flag;
           ~Note() { *flag = true; }
         } note{stopped};
         asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
         co_await forever.async_wait(asio::use_awaitable);
         co_return store::OperationOutcome::success(json::object());
       }}};
  const Uuid id = enqueue("test.slow", tenant_);
  auto got = claim();
  ASSERT_EQ(got.status, ClaimStatus::claimed);
  // Spawned on the io context while the test thread goes on. The registry is passed by reference,
  // so it has to live until running.get() has returned.
  auto running = asio::co_spawn(io_, run_claimed_operation(*context_, registry, *got.operation),
                                asio::use_future);
  // The lease moves while the run is this worker's.
  auto lease = [&] {
    auto r = platform([&](store::Tx& tx) {
      return tx.query_value<Timestamp>("SELECT lease_until FROM operation WHERE id = $1", id);
    });
    return *r;
  };
  const Timestamp first = lease();
  // Proves that the extension works before the takeover; otherwise a run that never extended its
  // lease could not be told apart.
  ASSERT_TRUE(eventually([&] { return lease() > first; }));
  // Changing the owner makes the next extension report the lease as lost, which ends the race and
  // cancels the handler.
  sql("UPDATE operation SET claimed_by = 'worker-b' WHERE id = $1", id);
  auto ran = running.get();
  // A takeover is a normal end for the run, not an error.
  EXPECT_TRUE(ran);
  EXPECT_TRUE(*stopped);
  const Row after = row(id);
  // The row stays as the new owner has it: the stopped run wrote neither a state nor an outcome.
  EXPECT_EQ(after.state, "running");
  EXPECT_EQ(after.claimed_by, "worker-b");
}

// Five operations for two permits, so the loop has to reuse the permits of ended runs to get
// through them.
TEST_F(Worker, TheClaimLoopRunsQueuedOperationsAndWakesOnNotifications) {
  OperationRegistry registry = {{"test.ok", echo(true)}};
  context_->worker_timing.idle_wait = std::chrono::hours(1);
  auto task = BackgroundTask::start(
      io_.get_executor(),
      [context = context_, r = std::make_shared<const OperationRegistry>(registry)] {
        // The arguments are shared pointers taken by value, so the loop does not depend on this
        // closure staying alive.
        return run_operation_claim_loop(context, r, 2);
      });
  std::vector<Uuid> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(enqueue("test.ok", std::nullopt));
  // The idle worker waits for a notification (its poll is an hour here).
  // The hub is fed by the listener, which this test plays.
  EXPECT_TRUE(eventually([&] {
    // Sent again on each check, because a notification that went out before the loop had
    // subscribed would not reach it.
    store::dispatch_notification(context_->notifications, store::OPERATIONS_CHANNEL, "test.ok");
    for (const Uuid& id : ids)
      if (row(id).state != "succeeded") return false;
    return true;
  }));
  run(task.stop());
}

// Runs until `open` is set (checking often, so a cancellation ends it at
// its next check), then succeeds.
OperationHandler gate(std::shared_ptr<std::atomic<bool>> open) {
  return [open](ControllerContext&,
                const store::ClaimedOperation&) -> asio::awaitable<store::OperationOutcome> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // The flag is atomic because the test thread sets it while the handler reads it on the io
    // context.
    while (!*open) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return store::OperationOutcome::success(json::object());
  };
}

// A stopped loop gives its runs back: queued, due now, no lease and no
// claimant, so that the next claim takes them at once; what another
// worker holds and what finished stay as they are.
TEST_F(Worker, AStoppedClaimLoopGivesItsRunningOperationsBack) {
  // Stays false throughout, so the gated runs can end only by being cancelled.
  auto open = std::make_shared<std::atomic<bool>>(false);
  OperationRegistry registry = {{"test.gate", gate(open)}, {"test.ok", echo(true)}};
  context_->worker_timing.idle_wait = std::chrono::hours(1);
  const Uuid finished = enqueue("test.ok", std::nullopt);
  const Uuid other = enqueue("test.gate", std::nullopt);
  // Written by hand as a live claim of another replica: the loop must neither claim it nor give it
  // back.
  sql("UPDATE operation SET state = 'running', attempts = 1, claimed_by = 'worker-b', "
      "lease_until = now() + interval '5 minutes', claimed_at = now() WHERE id = $1",
      other);
  const std::vector<Uuid> held = {enqueue("test.gate", tenant_), enqueue("test.gate", tenant_)};
  auto task = BackgroundTask::start(
      io_.get_executor(),
      [context = context_, r = std::make_shared<const OperationRegistry>(registry)] {
        // Three permits leave room for both gated runs and one more, so the quick operation can
        // finish beside them.
        return run_operation_claim_loop(context, r, 3);
      });
  // The stop has to find both gated operations started and the quick one finished, or the checks
  // below would not tell the three outcomes apart.
  ASSERT_TRUE(eventually([&] {
    if (row(finished).state != "succeeded") return false;
    for (const Uuid& id : held)
      if (row(id).state != "running") return false;
    return true;
  }));
  run(task.stop());
  for (const Uuid& id : held) {
    const Row back = row(id);
    EXPECT_EQ(back.state, "queued");
    EXPECT_FALSE(back.leased);
    EXPECT_FALSE(back.claimed_by);
    EXPECT_TRUE(back.due_now);
    // The started attempt still counts after the operation is given back, so repeated stops use up
    // attempts as well.
    EXPECT_EQ(back.attempts, 1);
  }
  const Row kept = row(other);
  EXPECT_EQ(kept.state, "running");
  EXPECT_EQ(kept.claimed_by, "worker-b");
  EXPECT_TRUE(kept.leased);
  EXPECT_EQ(row(finished).state, "succeeded");
  // The next claim takes one of them at once.
  auto next = claim();
  ASSERT_EQ(next.status, ClaimStatus::claimed) << next.error;
  // Either may come first; what matters is that no lease had to lapse before the claim.
  EXPECT_TRUE(next.operation->id == held[0] || next.operation->id == held[1]);
}

// A run that ends frees its tenant's slot, and the idle loop takes the
// tenant's next operation then, not at its next poll (an hour here) or on
// a notification (none is sent).
TEST_F(Worker, AnEndedRunWakesTheIdleLoopForTheSlotItFreed) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  OperationRegistry registry = {{"test.gate", gate(open)}};
  // With the poll an hour away and no notification sent, only the end of the first run can wake
  // the loop in time.
  context_->worker_timing.idle_wait = std::chrono::hours(1);
  context_->tenant_operation_limit = 1;
  const Uuid first = enqueue("test.gate", tenant_);
  const Uuid second = enqueue("test.gate", tenant_);
  auto task = BackgroundTask::start(
      io_.get_executor(),
      [context = context_, r = std::make_shared<const OperationRegistry>(registry)] {
        // Two permits against a tenant limit of 1: the spare permit lets the loop make a second
        // claim, find nothing and wait idle, instead of blocking in acquire.
        return run_operation_claim_loop(context, r, 2);
      });
  ASSERT_TRUE(eventually([&] { return row(first).state == "running"; }));
  EXPECT_EQ(row(second).state, "queued");
  *open = true;
  // The gate is already open when the second handler starts, so it succeeds at its first look at
  // the flag.
  EXPECT_TRUE(eventually([&] { return row(second).state == "succeeded"; }));
  EXPECT_EQ(row(first).state, "succeeded");
  run(task.stop());
}

}  // namespace
}  // namespace td::controllers
