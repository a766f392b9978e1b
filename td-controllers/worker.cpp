/*
 * Claims due operations for one replica, runs their handlers under a lease and writes the outcomes
 * back. The claim loop takes a permit, makes one blocking claim and spawns a run for the operation
 * it got; the run checks the creator, then races the handler against the extension of the lease.
 * Loop and runs share WorkerShared on one strand, so it has no locks, while database work goes
 * through run_blocking. A stopped loop cancels its runs, waits a bounded time for them and puts
 * their operations back in the queue.
 */
#include "td-controllers/worker.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "td-controllers/observe.hpp"
#include "td-controllers/pass.hpp"
#include "td-controllers/tick.hpp"
#include "td-store/identity.hpp"

namespace td::controllers {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using api::state::run_blocking;

boost::json::value operation_problem(std::string_view title, int status, std::string_view code,
                                     std::optional<std::string_view> detail) {
  boost::json::object problem;
  problem["type"] = "about:blank";
  problem["title"] = title;
  problem["status"] = status;
  problem["code"] = code;
  // Without a detail the key is left out rather than set to null, so the problem then has four
  // members.
  if (detail) problem["detail"] = *detail;
  return problem;
}

boost::json::value unknown_operation_error() {
  return operation_problem("Unknown operation", 500, "operation.unknown");
}

boost::json::value creator_forbidden_error() {
  return operation_problem("Forbidden", 403, "authz.denied",
                           "the operation's creator is no longer an enabled member of the tenant");
}

namespace {

ClaimAttempt claim_failed(const store::StoreError& error) {
  return {ClaimStatus::failed, std::nullopt, error.message};
}

// count() strips the unit and nothing converts it here, so the number is in seconds only while
// worker_timing.lease itself counts seconds.
std::int32_t lease_seconds(const ControllerContext& context) {
  return static_cast<std::int32_t>(context.worker_timing.lease.count());
}

}  // namespace

// All steps share one platform transaction, and each failure return leaves before its commit has
// succeeded. The checks run from abandonment to the tenant's limit to the start, and the first
// that applies decides the status.
ClaimAttempt claim_operation(ControllerContext& context) {
  auto tx = store::begin_platform_tx(context.db);
  if (!tx) return claim_failed(tx.error());
  // A limit below 1 would shut the tenants out altogether, so it is raised: -3 and 0 both become
  // 1, while 2 stays 2.
  const std::int64_t tenant_limit = std::max<std::int64_t>(1, context.tenant_operation_limit);
  auto next = store::claim_next_operation(*tx, tenant_limit);
  if (!next) return claim_failed(next.error());
  if (!*next) return {ClaimStatus::idle, std::nullopt, {}};
  store::ClaimedOperation operation = std::move(**next);

  // attempts is the count before this claim. The check comes ahead of the tenant's limit, so a
  // worn-out operation is closed without needing a free slot.
  if (operation.attempts > store::OPERATION_MAX_ATTEMPTS) {
    auto finished = store::finish_operation(
        *tx, operation.id,
        store::OperationOutcome::failure(store::operation_abandoned_error(operation.attempts)));
    if (!finished) return claim_failed(finished.error());
    if (auto done = tx->commit(); !done) return claim_failed(done.error());
    return {ClaimStatus::handled, std::nullopt, {}};
  }

  if (operation.tenant_id) {
    // The lock has to come before the count. Otherwise two replicas could both count the same free
    // slot of a tenant and both start an operation in it.
    if (auto locked = store::lock_tx_key(*tx, store::operation_admission_key(*operation.tenant_id));
        !locked)
      return claim_failed(locked.error());
    auto running = store::count_running_tenant_operations(*tx, *operation.tenant_id, operation.id);
    if (!running) return claim_failed(running.error());
    // Another replica took the tenant's last slot after the claim chose it.
    if (*running >= tenant_limit) {
      // With a limit of 2, one running operation lets this one start and two put it off. The time
      // is cut to microseconds, the resolution of PostgreSQL timestamps.
      const auto run_after = std::chrono::time_point_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now()) +
                             std::chrono::seconds(store::OPERATION_DEFER_SECONDS);
      if (auto deferred = store::defer_operation(*tx, operation.id, run_after); !deferred)
        return claim_failed(deferred.error());
      if (auto done = tx->commit(); !done) return claim_failed(done.error());
      return {ClaimStatus::handled, std::nullopt, {}};
    }
  }

  if (auto started = store::start_operation(*tx, operation.id, context.replica_id,
                                            lease_seconds(context));
      !started)
    return claim_failed(started.error());
  // The lease is this replica's only once the commit has succeeded, so the operation is handed out
  // after it and no handler can start on an uncommitted claim.
  if (auto done = tx->commit(); !done) return claim_failed(done.error());
  return {ClaimStatus::claimed, std::move(operation), {}};
}

asio::awaitable<store::OperationOutcome> dispatch_operation(
    const OperationRegistry& registry, bool creator_allowed, ControllerContext& context,
    const store::ClaimedOperation& operation) {
  // The kind is looked up before the creator's verdict is used, so an unregistered kind answers
  // 500 even for a refused creator. An empty std::function counts as unregistered, because calling
  // it would throw.
  auto handler = registry.find(operation.kind);
  if (handler == registry.end() || !handler->second)
    co_return store::OperationOutcome::failure(unknown_operation_error());
  if (!creator_allowed) co_return store::OperationOutcome::failure(creator_forbidden_error());
  co_return co_await handler->second(context, operation);
}

namespace {

// Needs both tenant_id and created_by to be set; run_claimed_operation tests them first. A missing
// member or user row gives false, a verdict, while a failed query gives an error and no verdict.
StoreResult<bool> creator_allowed(ControllerContext& context,
                                  const store::ClaimedOperation& operation) {
  return store::transact(
      context.db, store::TxScope::tenant(*operation.tenant_id),
      [&](store::Tx& tx) -> StoreResult<bool> {
        auto member = store::find_tenant_member(tx, *operation.tenant_id, *operation.created_by);
        if (!member) return store_fail(std::move(member.error()));
        auto user = store::find_user_by_id(tx, *operation.created_by);
        if (!user) return store_fail(std::move(user.error()));
        return *member && !(*member)->disabled_at && *user && !(*user)->disabled_at;
      });
}

// Moves the lease on every period while the run goes on; returns when
// the lease is no longer this replica's.
asio::awaitable<void> keep_lease(ControllerContext& context,
                                 const store::ClaimedOperation& operation, const log::Span& span) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The schedule advances by whole periods from its start, not from the end of the last extension,
  // so slow database calls do not stretch it. With a 10 ms period the firings stay at 10, 20 and
  // 30 ms even if one extension takes 4 ms.
  auto next = Clock::now() + context.worker_timing.lease_extension;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += context.worker_timing.lease_extension;
    auto extended = co_await run_blocking(*context.blocking, [&] {
      return store::transact(context.db, store::TxScope::platform(), [&](store::Tx& tx) {
        return store::extend_operation_lease(tx, operation.id, context.replica_id,
                                             lease_seconds(context));
      });
    });
    if (!extended) {
      controller_log().warn(
          LEASE_EXTENSION_FAILED_MESSAGE,
          {{"operation", operation.id.to_string()}, {"error", extended.error().message}}, &span);
      // A database error does not show that the lease is lost, so the handler goes on and the next
      // period tries again.
      continue;
    }
    // Returning is the signal of a lost lease: it completes the race in run_claimed_operation,
    // which cancels the handler.
    if (!*extended) co_return;
  }
}

}  // namespace

asio::awaitable<Result<void>> run_claimed_operation(ControllerContext& context,
                                                    const OperationRegistry& registry,
                                                    store::ClaimedOperation operation) {
  bool allowed = true;
  // The check is skipped for a kind without a handler, since dispatch_operation refuses it anyway,
  // and for an operation without a tenant or a creator, which has no membership to look up and
  // stays allowed.
  if (registry.contains(operation.kind) && operation.tenant_id && operation.created_by) {
    auto checked = co_await run_blocking(*context.blocking,
                                         [&] { return creator_allowed(context, operation); });
    if (!checked) co_return fail(checked.error().message);
    allowed = *checked;
  }

  // Taken after the creator check, so the recorded duration covers the dispatch and not that
  // query.
  const auto started = Clock::now();
  std::vector<log::Field> fields;
  fields.emplace_back("operation", operation.id.to_string());
  fields.emplace_back("kind", operation.kind);
  if (operation.tenant_id) fields.emplace_back("tenant", operation.tenant_id->to_string());
  const log::Span span("operation", std::move(fields));

  using namespace asio::experimental::awaitable_operators;
  // The first side to complete cancels the other, and both have ended before this resumes. Index 0
  // is the handler's outcome, index 1 means that keep_lease returned.
  auto ended = co_await (dispatch_operation(registry, allowed, context, operation) ||
                         keep_lease(context, operation, span));
  if (ended.index() == 1) {
    controller_log().warn(LEASE_TAKEN_OVER_MESSAGE, {{"operation", operation.id.to_string()}},
                          &span);
    co_return Result<void>{};
  }
  // A run stopped with its worker ends without an outcome, whatever its
  // handler made of the stop: the worker gives the operation back.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return Result<void>{};
  const store::OperationOutcome& outcome = std::get<0>(ended);
  // Reached only by a run that kept its lease and was not cancelled, so runs that were taken over
  // or stopped add no duration.
  record_operation_duration(operation.kind, outcome.succeeded, started);
  auto finished = co_await run_blocking(*context.blocking, [&] {
    return store::transact(context.db, store::TxScope::platform(), [&](store::Tx& tx) {
      return store::finish_operation(tx, operation.id, outcome);
    });
  });
  if (!finished) co_return fail(finished.error().message);
  co_return Result<void>{};
}

namespace {

// Permits and the runs in flight, shared by the loop and its runs (which
// may outlive it by a waiting point). Touched on the worker's strand only.
struct WorkerShared {
  WorkerShared(const asio::any_io_executor& executor, std::size_t permits)
      : free(permits), released(executor), idle(executor) {}

  // Uses the timer as a condition variable: its expiry is never reached, and release() wakes the
  // waiter by cancelling it. Setting the expiry also cancels a pending wait, so only one
  // coroutine, the claim loop, may wait here.
  asio::awaitable<void> acquire() {
    // Checked again after each wake-up, because a cancelled wait does not prove that a permit is
    // free.
    while (free == 0) {
      released.expires_at(Clock::time_point::max());
      co_await released.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --free;
  }
  void release() {
    ++free;
    released.cancel();
  }
  // A run ended: its permit and its tenant's slot are free, so an idle
  // wait ends at once.
  void run_ended(std::uint64_t key) {
    // The waiters resume on the strand after this function has returned, so they see the erased
    // run, the new count and the free permit together.
    runs.erase(key);
    ++ended;
    release();
    idle.cancel();
  }
  std::vector<Uuid> running_operations() const {
    std::vector<Uuid> ids;
    for (const auto& [key, run] : runs) ids.push_back(run.operation);
    return ids;
  }
  void cancel_runs() {
    // The signals are copied out first: a run that ends through an emit erases its map entry,
    // which must not disturb the iteration or destroy the signal in use.
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    for (auto& [key, run] : runs) signals.push_back(run.signal);
    for (auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
  }

  struct Run {
    std::shared_ptr<asio::cancellation_signal> signal;
    Uuid operation;
  };
  std::size_t free;
  asio::steady_timer released;
  // What an idle loop waits on: a notification, an ended run, its poll.
  asio::steady_timer idle;
  std::uint64_t ended = 0;  // runs ended so far
  // Runs are keyed by a counter and not by operation id, since this replica can claim an operation
  // again after its lease lapsed while the earlier run is still ending.
  std::uint64_t next_key = 0;
  std::map<std::uint64_t, Run> runs;
};

// Takes its shared pointers by value because it is spawned on its own and may outlive the loop,
// while run_claimed_operation only holds references to what they own.
asio::awaitable<void> run_task(std::shared_ptr<ControllerContext> context,
                               std::shared_ptr<const OperationRegistry> registry,
                               store::ClaimedOperation operation) {
  auto ran = co_await run_claimed_operation(*context, *registry, std::move(operation));
  if (!ran) controller_log().warn(WORKER_FAILED_MESSAGE, {{"error", ran.error().message}});
}

// Until a notification arrives, a run of this worker ends (after
// `ended_before` runs had ended), or the deadline passes.
asio::awaitable<void> wait_for_work(std::shared_ptr<WorkerShared> shared,
                                    store::Subscription& wakeups, std::uint64_t ended_before,
                                    Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // A cancel of the idle timer is lost when nobody waits on it. The counter catches that case:
    // if a run ended during the claim, 3 became 4 and the loop claims again without sleeping.
    if (shared->ended != ended_before) co_return;
    if (wakeups.try_receive().status != store::RecvStatus::empty || Clock::now() >= deadline)
      co_return;
    // The expiry is set before the waker is armed, and the waker posts to the strand, so its
    // cancel cannot run before the wait below has begun.
    shared->idle.expires_at(deadline);
    // The waker runs on the sending thread: it only posts the wake-up.
    const bool armed = wakeups.arm_waker(
        [shared, executor] { asio::post(executor, [shared] { shared->idle.cancel(); }); });
    // Without an armed waker a notification could not end the wait, so the conditions are checked
    // again instead of sleeping.
    if (!armed) continue;
    co_await shared->idle.async_wait(asio::as_tuple(asio::use_awaitable));
    wakeups.disarm_waker();
  }
}

// The loop stopped: its runs are cancelled and get until the stop wait to
// end; what they held goes back to the queue, due at once, so that the
// next claim (of another replica or of the next start) takes it without
// waiting out the lease.
asio::awaitable<void> give_back_runs(std::shared_ptr<ControllerContext> context,
                                     std::shared_ptr<WorkerShared> shared) {
  // Taken before the cancel, because run_ended erases each run as it ends and its operation would
  // then be missing from the list.
  const std::vector<Uuid> held = shared->running_operations();
  if (held.empty()) co_return;
  shared->cancel_runs();
  const auto deadline = Clock::now() + context->worker_timing.stop_wait;
  // Each ended run cancels the idle timer, so the loop wakes, looks at what is left and sleeps
  // again until the same deadline.
  while (!shared->runs.empty() && Clock::now() < deadline) {
    shared->idle.expires_at(deadline);
    co_await shared->idle.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto given = co_await run_blocking(*context->blocking, [&] {
    return store::transact(context->db, store::TxScope::platform(), [&](store::Tx& tx) {
      return store::give_back_operations(tx, held, context->replica_id);
    });
  });
  if (!given) {
    controller_log().warn(GIVE_BACK_FAILED_MESSAGE, {{"error", given.error().message}});
    co_return;
  }
  if (*given > 0)
    controller_log().info(OPERATIONS_GIVEN_BACK_MESSAGE, {{"operations", std::to_string(*given)}});
}

}  // namespace

asio::awaitable<void> run_operation_claim_loop(std::shared_ptr<ControllerContext> context,
                                               std::shared_ptr<const OperationRegistry> registry,
                                               std::size_t concurrency) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<WorkerShared>(executor, concurrency);
  // Subscribed before the first claim, so a notification that arrives while a claim is under way
  // is found by wait_for_work.
  auto wakeups = store::subscribe_notifications(context->notifications, store::OPERATIONS_CHANNEL);
  std::exception_ptr stopped;
  try {
    for (;;) {
      co_await shared->acquire();
      // Read before the claim, not after it: a run ending while the claim looks at the queue may
      // free the very slot that the claim found taken.
      const std::uint64_t ended_before = shared->ended;
      auto attempt =
          co_await run_blocking(*context->blocking, [&] { return claim_operation(*context); });
      switch (attempt.status) {
        case ClaimStatus::claimed: {
          // A claimed operation keeps the permit taken above until run_ended gives it back; the
          // other cases release it themselves. The completion handler holds the signal, so the
          // slot stays valid as long as the run.
          const std::uint64_t key = shared->next_key++;
          auto signal = std::make_shared<asio::cancellation_signal>();
          shared->runs.emplace(key, WorkerShared::Run{signal, attempt.operation->id});
          asio::co_spawn(
              executor, run_task(context, registry, std::move(*attempt.operation)),
              asio::bind_cancellation_slot(signal->slot(),
                                           [shared, key, signal](std::exception_ptr) {
                                             shared->run_ended(key);
                                           }));
          break;
        }
        case ClaimStatus::handled: shared->release(); break;
        case ClaimStatus::idle:
          shared->release();
          co_await wait_for_work(shared, wakeups, ended_before,
                                 Clock::now() + context->worker_timing.idle_wait);
          break;
        case ClaimStatus::failed: {
          shared->release();
          controller_log().warn(CLAIM_FAILED_MESSAGE, {{"error", attempt.error}});
          // Keeps a failing database from being asked again in a tight loop.
          asio::steady_timer pause(executor, context->worker_timing.claim_failure_pause);
          co_await pause.async_wait(asio::use_awaitable);
          break;
        }
      }
    }
  } catch (...) {
    // Only an exception leaves the endless loop, cancellation included. It is kept for later
    // because a catch block cannot contain co_await.
    stopped = std::current_exception();
  }
  // After a cancellation each further co_await on an operation would throw again, so the state is
  // cleared before the runs are given back.
  co_await asio::this_coro::reset_cancellation_state();
  co_await give_back_runs(context, shared);
  if (stopped) std::rethrow_exception(stopped);
}

}  // namespace td::controllers
