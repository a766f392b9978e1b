/*
 * Runs real controllers against a test database and checks how they share shards, pass tenants and
 * answer reconcile requests. The fixture starts each replica as a background task with its own
 * context, held set and rebalance counter, and the tests poll these until the expected state
 * appears. Steps that write to a shared log stand in for the real ones, so order, counts and
 * overlap can be read from its entries. Replicas must be stopped before the log and the base
 * fixture go.
 */
#include "td-controllers/controller.hpp"

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "td-controllers/pass.hpp"
#include "td-controllers/task.hpp"
#include "td-store/reconcile.hpp"
#include "testing/controllers.hpp"

namespace td::controllers {
namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;

TEST(ShardTarget, IsTheCeilingOfAnEvenShare) {
  struct Case {
    std::int64_t controllers;
    std::int32_t shards;
    std::int64_t target;
  };
  // Covers no controllers counted as one, an even split, rounding up (10 over 3 is 4), and more
  // controllers than shards, where the target stays at 1.
  for (const auto& c : std::vector<Case>{
           {0, 16, 16}, {1, 16, 16}, {2, 16, 8}, {3, 10, 4}, {5, 2, 1}, {4, 1024, 256}, {3, 1, 1}})
    EXPECT_EQ(shard_target(c.controllers, c.shards), c.target)
        << c.controllers << " controllers, " << c.shards << " shards";
}

// One replica's controller as the test sees it.
struct Replica {
  std::shared_ptr<ControllerContext> context;
  std::shared_ptr<api::HeldShards> held = std::make_shared<api::HeldShards>();
  // Shared with the observer given to the controller, which adds one after each rebalance; tests
  // use it to bound how many rebalances a change took.
  std::shared_ptr<std::atomic<int>> rebalances = std::make_shared<std::atomic<int>>(0);
  std::optional<BackgroundTask> task;
};

class Controllers : public testing::ControllerTest {
 protected:
  // The controllers run on the base fixture's executor and database, so they end before it is torn
  // down.
  void TearDown() override {
    for (auto& r : replicas_) stop(*r);
    testing::ControllerTest::TearDown();
  }

  void stop(Replica& replica) {
    // A test may stop a replica itself; the emptied task makes the second stop at teardown do
    // nothing.
    if (!replica.task) return;
    run(replica.task->stop());
    replica.task.reset();
  }

  // The steps and the tick must be in the context before the task starts, since the controller
  // reads them as it runs. The returned reference stays valid when more replicas start: the vector
  // holds pointers, so its growth does not move the replicas.
  Replica& start(const std::string& name, std::int32_t shards, ControllerSteps steps = {},
                 std::chrono::milliseconds tick = std::chrono::milliseconds(40)) {
    auto replica = std::make_unique<Replica>();
    replica->context = make_context(name, shards);
    replica->context->steps = std::move(steps);
    replica->context->timing.tick = tick;
    // The task takes shared ownership of all three, so they last as long as the controller does.
    replica->task = BackgroundTask::start(io_.get_executor(), [context = replica->context,
                                                               held = replica->held,
                                                               count = replica->rebalances] {
      return run_controller(context, held, [count](const api::ShardSet&) { count->fetch_add(1); });
    });
    replicas_.push_back(std::move(replica));
    return *replicas_.back();
  }

  // Every shard held by exactly one replica, with these shares (in any
  // order of replicas).
  bool settled(std::int32_t shards, std::vector<std::size_t> shares) {
    std::vector<std::size_t> sizes;
    api::ShardSet all;
    std::size_t total = 0;
    for (auto& r : replicas_) {
      auto held = r->held->copy();
      sizes.push_back(held.size());
      total += held.size();
      all.insert(held.begin(), held.end());
    }
    // Both lists are sorted, so {2, 4, 4} matches expected shares of {4, 4, 2}.
    std::sort(sizes.begin(), sizes.end());
    std::sort(shares.begin(), shares.end());
    // Comparing the sum with the union finds a shard held twice: {0, 1} and {1, 2} add up to 4 but
    // cover only 3 shards. The highest number then shows that the set is exactly 0 to shards - 1.
    return total == static_cast<std::size_t>(shards) && all.size() == total &&
           (all.empty() || *all.rbegin() == shards - 1) && sizes == shares;
  }

  void put_tenant_on_shard(const Uuid& tenant, std::int32_t shard, std::string_view state) {
    sql("UPDATE tenant SET shard = $2, state = $3::tenant_state WHERE id = $1", tenant, shard,
        state);
  }

  // Steps of running replicas write here; it outlives them (TearDown stops
  // the replicas before the members go).
  testing::StepLog log_;
  std::vector<std::unique_ptr<Replica>> replicas_;
};

// Each shard is held by one replica and none holds more than its target.
// Replicas that start together can settle on any such division (ten
// shards over three replicas as 4/3/3 as well as 4/4/2): every replica is
// at or below its target then, so none moves.
bool divided(const std::vector<api::ShardSet>& held, std::int32_t shards) {
  // Uses the number of sets passed in as the number of controllers. Ten shards in three sets give
  // a target of 4, so 5/3/2 fails while 4/3/3 and 4/4/2 pass.
  const auto target = shard_target(static_cast<std::int64_t>(held.size()), shards);
  api::ShardSet all;
  std::size_t total = 0;
  for (const auto& h : held) {
    if (static_cast<std::int64_t>(h.size()) > target) return false;
    total += h.size();
    all.insert(h.begin(), h.end());
  }
  return total == static_cast<std::size_t>(shards) && all.size() == total &&
         (all.empty() || *all.rbegin() == shards - 1);
}

// Runs each case from no replicas to a settled division, compares the held sets with the
// database's own view, and clears the replicas away before the next case.
TEST_F(Controllers, ReplicasDivideTheShardsAndEachShardHasOneHolder) {
  struct Case {
    std::int32_t shards;
    std::size_t replicas;
    bool one_by_one;                  // each replica starts once the earlier ones have settled
    std::vector<std::size_t> shares;  // checked when one by one
  };
  // Ten shards one by one end as 4/4/2: the first replica holds all ten, the second brings both to
  // 5, and at the third the target falls to 4, so each earlier one gives up a single shard and the
  // third takes those two. Started together, the same ten can settle differently, so that case
  // lists no shares and only the division is checked.
  const std::vector<Case> cases = {
      {4, 1, false, {4}},       {10, 3, false, {}},    {10, 3, true, {4, 4, 2}},
      {2, 3, false, {1, 1, 0}}, {6, 2, false, {3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} shards, {} replicas{}", c.shards, c.replicas,
                             c.one_by_one ? ", one by one" : ""));
    // Reads the replicas started so far, so during a one-by-one start the target follows their
    // growing number.
    const auto held_now = [&] {
      std::vector<api::ShardSet> held;
      for (auto& r : replicas_) held.push_back(r->held->copy());
      return held;
    };
    for (std::size_t i = 0; i < c.replicas; ++i) {
      start(fmt::format("r{}", i), c.shards);
      if (c.one_by_one) {
        ASSERT_TRUE(eventually([&] { return divided(held_now(), c.shards); }));
      }
    }
    ASSERT_TRUE(eventually([&] { return divided(held_now(), c.shards); }));
    if (!c.shares.empty()) {
      EXPECT_TRUE(eventually([&] { return settled(c.shards, c.shares); }));
    }
    // The database agrees: one advisory lock per shard.
    auto locks = platform([](store::Tx& tx) {
      // pg_locks shows the whole server, so the count is limited to the current database.
      return tx.query_value<std::int64_t>(
          "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted "
          "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
          "AND classid = 21572");
    });
    ASSERT_TRUE(locks);
    EXPECT_EQ(*locks, c.shards);
    // Only rows below this case's shard count are compared, as an earlier case with more shards
    // may have left higher ones.
    auto rows = platform([&](store::Tx& tx) {
      return tx.query_value<std::int64_t>("SELECT count(*) FROM controller_shard WHERE shard < $1",
                                          c.shards);
    });
    EXPECT_EQ(*rows, c.shards);
    for (auto& r : replicas_) stop(*r);
    replicas_.clear();
    // A session still open would be counted as a controller by the next case and lower its target,
    // so the case ends only when none is left.
    EXPECT_TRUE(eventually([&] {
      auto left = platform([](store::Tx& tx) {
        return tx.query_value<std::int64_t>(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND application_name LIKE 'taldrin-controller:%'");
      });
      return left && *left == 0;
    }));
  }
}

TEST_F(Controllers, ALostConnectionHandsItsShardsOverAtTheNextRebalance) {
  Replica& a = start("a", 4);
  Replica& b = start("b", 4);
  ASSERT_TRUE(eventually([&] { return settled(4, {2, 2}); }));

  // Ends only the session of replica a; PostgreSQL frees a session's advisory locks when it ends.
  // The controller task of a keeps running and has to find out by itself.
  admin(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE application_name = 'taldrin-controller:a'");
  ASSERT_TRUE(eventually([&] {
    auto left = platform([](store::Tx& tx) {
      return tx.query_value<std::int64_t>(
          "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'taldrin-controller:a'");
    });
    return left && *left == 0;
  }));
  // Read once the session is gone, so the bound below counts only rebalances from then on. With b
  // counted alone its target rises from 2 to 4.
  const int seen = b.rebalances->load();
  ASSERT_TRUE(eventually([&] { return b.held->copy().size() == 4; }));
  // The rebalance running when the session went may still have counted it;
  // the one after it takes every shard.
  EXPECT_LE(b.rebalances->load(), seen + 2);
  // The lost replica notices at its next liveness check and lets go.
  EXPECT_TRUE(eventually([&] { return a.held->copy().empty(); }));
}

// Steps that log "label tenant"; a pass spans from its first step to its
// last, and passes of one tenant must never overlap.
ControllerSteps pass_steps(testing::StepLog& log) {
  // An edge of 1 opens the tenant's pass in the log, 2 closes it and 0 does neither. The log is
  // held by reference and must outlive the steps.
  auto step = [&log](std::string label, int edge) -> TenantStep {
    // The coroutine reads its captures after it has been suspended, so the function object must
    // stay alive until it ends; the context's steps keep it.
    return [&log, label, edge](ControllerContext&, const Uuid& tenant,
                               const log::Span&) -> asio::awaitable<Result<void>> {
      const std::string id = tenant.to_string();
      if (edge == 1) log.enter(id);
      log.add(label + " " + id);
      // A real suspension gives another pass of the same tenant the chance to start in between.
      // Without it the step would run straight through and hide an overlap.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
      if (edge == 2) log.leave(id);
      co_return Result<void>{};
    };
  };
  ControllerSteps steps;
  // The edges must sit on the first and last step of an ordinary pass. Tenant jobs do not run in
  // every pass, so they cannot close it.
  steps.rollout = step("rollout", 1);
  steps.placement = step("placement", 0);
  steps.reconcile = [&log](ControllerContext&, const Uuid& tenant,
                           const log::Span&) -> asio::awaitable<Result<std::uint64_t>> {
    log.add("reconcile " + tenant.to_string());
    co_return 1u;
  };
  steps.status = step("status", 0);
  steps.workloads = step("workloads", 0);
  steps.suite_runs = step("suite_runs", 2);
  steps.tenant_jobs = step("tenant_jobs", 0);
  steps.installation_jobs = [&log](ControllerContext&,
                                   const log::Span&) -> asio::awaitable<Result<void>> {
    log.add("installation_jobs");
    co_return Result<void>{};
  };
  return steps;
}

std::size_t count_of(const Strings& ran, const std::string& entry) {
  return static_cast<std::size_t>(std::count(ran.begin(), ran.end(), entry));
}

// One replica holds all three shards, so a tenant missing from the log was left out for its state
// and not for its shard.
TEST_F(Controllers, ATickPassesEveryActiveTenantOfItsShardsInStepOrder) {
  const Uuid active0 = make_tenant("active0");
  const Uuid active2 = make_tenant("active2");
  const Uuid paused = make_tenant("paused");
  const Uuid going = make_tenant("going");
  put_tenant_on_shard(active0, 0, "active");
  put_tenant_on_shard(active2, 2, "active");
  put_tenant_on_shard(paused, 1, "suspended");
  put_tenant_on_shard(going, 2, "deleting");

  testing::StepLog& log = log_;
  start("solo", 3, pass_steps(log));
  // Waiting for a third pass gives the log time to fill with the two complete passes compared
  // below.
  ASSERT_TRUE(
      eventually([&] { return count_of(log.copy(), "suite_runs " + active2.to_string()) >= 3; }));
  // Stopped before the log is copied, so that no step adds to it while the entries are checked.
  stop(*replicas_.back());
  const Strings ran = log.copy();

  for (const Uuid& gone : {paused, going})
    for (const auto& entry : ran) EXPECT_EQ(entry.find(gone.to_string()), std::string::npos);

  // Per tenant: passes of the six steps, tenant jobs at the end of the
  // first (jobs are due on the first tick after connecting).
  for (const Uuid& tenant : {active0, active2}) {
    Strings own;
    // Entries read "label id": the ending picks the tenant and the part before the space is the
    // step. The installation jobs' entry carries no id and drops out here.
    for (const auto& entry : ran)
      if (entry.ends_with(tenant.to_string())) own.push_back(entry.substr(0, entry.find(' ')));
    const Strings first = {"rollout",   "placement",  "reconcile",  "status",
                           "workloads", "suite_runs", "tenant_jobs"};
    const Strings later = {"rollout", "placement", "reconcile",
                           "status",  "workloads", "suite_runs"};
    ASSERT_GE(own.size(), first.size() + later.size());
    // Seven entries with the tenant jobs, then six without: the jobs are not due again on the
    // second tick.
    EXPECT_EQ(Strings(own.begin(), own.begin() + 7), first);
    EXPECT_EQ(Strings(own.begin() + 7, own.begin() + 13), later);
  }
  // The holder of shard 0 ran the installation jobs once, after the first
  // tick's passes.
  EXPECT_EQ(count_of(ran, "installation_jobs"), 1u);
  auto jobs = std::find(ran.begin(), ran.end(), "installation_jobs");
  // Exactly one finished pass of this tenant comes before the jobs: none would mean they ran too
  // early, two that they waited for a later tick.
  EXPECT_EQ(count_of(Strings(ran.begin(), jobs), "suite_runs " + active0.to_string()), 1u);
}

// Six tenants on a shard each, so every shard that changes hands takes a tenant's passes from one
// replica to another.
TEST_F(Controllers, NoTenantPassRunsTwiceAtOnceWhileReplicasJoinAndShardsMove) {
  std::vector<Uuid> tenants;
  for (int i = 0; i < 6; ++i) {
    tenants.push_back(make_tenant(fmt::format("t{}", i)));
    put_tenant_on_shard(tenants.back(), i, "active");
  }
  testing::StepLog& log = log_;
  // Counts the closing step, so only passes that reached their end are included.
  auto passes = [&](const Uuid& t) { return count_of(log.copy(), "suite_runs " + t.to_string()); };
  start("first", 6, pass_steps(log));
  // This tenant sits on the highest shard, which is the first to be given up when the second
  // replica joins.
  ASSERT_TRUE(eventually([&] { return passes(tenants[5]) >= 2; }));
  start("second", 6, pass_steps(log));
  ASSERT_TRUE(eventually([&] { return settled(6, {3, 3}); }));
  start("third", 6, pass_steps(log));
  // The target falls from 3 to 2, so both earlier replicas give up one shard and the third takes
  // the two.
  ASSERT_TRUE(eventually([&] { return settled(6, {2, 2, 2}); }));
  // Two more passes for each tenant after the last move show that no shard was left without a
  // working holder.
  std::vector<std::size_t> before;
  for (const auto& t : tenants) before.push_back(passes(t));
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < tenants.size(); ++i)
      if (passes(tenants[i]) < before[i] + 2) return false;
    return true;
  }));
  EXPECT_EQ(log.most_at_once, 1);
}

// The log holds nothing but reconciles, since the other steps are left empty and are not run; its
// size is therefore the number of reconciles.
TEST_F(Controllers, ReconcileRequestsOfHeldActiveTenantsAreServedBetweenTicksOncePerBatch) {
  const Uuid held = make_tenant("held");
  const Uuid paused = make_tenant("paused");
  put_tenant_on_shard(paused, 0, "suspended");
  testing::StepLog& log = log_;
  ControllerSteps steps;
  steps.reconcile = [&log](ControllerContext&, const Uuid& tenant,
                           const log::Span&) -> asio::awaitable<Result<std::uint64_t>> {
    log.add(tenant.to_string());
    co_return 3u;
  };
  // A long tick: after the first two ticks' passes it waits, serving
  // requests.
  Replica& solo = start("solo", 1, steps, std::chrono::hours(1));
  const auto reconciles = [&] { return count_of(log.copy(), held.to_string()); };
  ASSERT_TRUE(eventually([&] { return reconciles() == 2; }));

  // Hands the payload straight to the replica's hub, so nothing depends on a notification
  // travelling through the database.
  const auto send = [&](const std::string& payload) {
    store::dispatch_notification(solo.context->notifications, store::RECONCILE_CHANNEL, payload);
  };
  // Seven messages should raise the count by just one, from 2 to 3. The first two fall into one
  // batch; the others have another prefix, a capital letter, an unreadable id, a suspended tenant
  // and an unknown tenant.
  send(store::reconcile_payload(held));
  send(store::reconcile_payload(held));
  send("credential:" + Uuid::v7().to_string());
  send("Reconcile:" + held.to_string());
  send("reconcile:not-a-uuid");
  send(store::reconcile_payload(paused));
  send("reconcile:" + Uuid::v7().to_string());
  ASSERT_TRUE(eventually([&] { return reconciles() == 3; }));
  // A later request is a new batch; the two together above were one.
  send("reconcile:{" + held.to_string() + "}");
  // The braces do not keep the id from being read as the held tenant's, so the count goes from 3
  // to 4.
  ASSERT_TRUE(eventually([&] { return reconciles() == 4; }));
  stop(solo);
  // Two from the ticks and two from the batches; one more entry would mean that a request for the
  // suspended or the unknown tenant had been served.
  EXPECT_EQ(log.copy().size(), 4u);
}

}  // namespace
}  // namespace td::controllers
