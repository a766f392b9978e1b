/*
 * Runs one controller tick over the shards held and then serves reconcile requests until the next
 * firing. The tenants are read first, their groups run side by side, one per shard, and the
 * installation jobs follow when due. After that the tick sleeps on the subscription and works off
 * requests in batches. TickState carries the subscription, the timer, the pending requests and the
 * time of the last jobs from one tick to the next.
 */
#include "td-controllers/tick.hpp"

#include <map>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-controllers/observe.hpp"
#include "td-controllers/pass.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/tenant.hpp"

namespace td::controllers {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The beat moves by whole periods, not from now, so a late tick does not shift it. With a period
// of 10 s, next at 20 and now at 35, two calls return true and leave next at 40; the third returns
// false.
bool TickTimer::take_firing(Clock::time_point now) {
  if (now < next) return false;
  next += period;
  return true;
}

// Returns a waiting message at once, even past the deadline. The status is empty only when the
// deadline came first.
asio::awaitable<store::Received> receive_before(store::Subscription& sub,
                                                Clock::time_point deadline) {
  for (;;) {
    auto received = sub.try_receive();
    if (received.status != store::RecvStatus::empty || Clock::now() >= deadline) co_return received;
    auto executor = co_await asio::this_coro::executor;
    // Shared with the waker, so a wake-up posted late still finds the timer alive.
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    // The waker runs on the sending thread: it only posts the wake-up.
    const bool armed =
        sub.arm_waker([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
    // Not armed means no wake-up would come, so the queue is looked at again instead of sleeping.
    if (!armed) continue;
    // Expiry and wake-up both end this wait, and the tuple keeps the cancel's error from being
    // thrown. The next round finds out which it was.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    sub.disarm_waker();
  }
}

namespace {

// Reads across tenants, hence the platform scope. It blocks, so the tick calls it through
// run_blocking.
StoreResult<std::vector<store::TenantRecord>> read_shard_tenants(ControllerContext& context,
                                                                 const api::ShardSet& held) {
  const std::vector<std::int32_t> shards(held.begin(), held.end());
  return store::transact(context.db, store::TxScope::platform(),
                         [&](store::Tx& tx) { return store::list_shard_tenants(tx, shards); });
}

asio::awaitable<void> run_groups(ControllerContext& context,
                                 std::map<std::int32_t, std::vector<Uuid>> groups,
                                 bool tenant_jobs_due) {
  if (groups.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  using Op =
      decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  // Deferred operations: no group starts before the parallel group below is awaited.
  std::vector<Op> ops;
  ops.reserve(groups.size());
  for (auto& [shard, tenants] : groups)
    ops.push_back(asio::co_spawn(
        executor, run_tenant_group(context, std::move(tenants), tenant_jobs_due), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // The groups have all ended by now, so one that throws does not cut the others short. The first
  // exception in shard order is passed on.
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
}

// Drops text that does not parse and tenants that are not active on the held shards. The set
// merges repeated requests for one tenant.
void take_request(const store::Received& received, const std::set<Uuid>& active,
                  std::set<Uuid>& pending) {
  if (received.status != store::RecvStatus::payload) return;
  auto tenant = store::parse_reconcile_request(received.payload);
  if (tenant && active.contains(*tenant)) pending.insert(*tenant);
}

asio::awaitable<void> reconcile_batch(ControllerContext& context, const store::Received& first,
                                      const std::set<Uuid>& active, TickState& state) {
  take_request(first, active, state.pending_reconciles);
  // The pause lets a burst gather: three requests for one tenant within it lead to a single
  // reconcile.
  asio::steady_timer gather(co_await asio::this_coro::executor, context.timing.reconcile_gather);
  co_await gather.async_wait(asio::use_awaitable);
  for (;;) {
    auto more = state.subscription.try_receive();
    if (more.status != store::RecvStatus::payload) break;
    take_request(more, active, state.pending_reconciles);
  }
  std::set<Uuid> batch;
  // Emptied before the work, so a step that throws does not leave its batch pending. Without a
  // reconcile step the requests are dropped here.
  batch.swap(state.pending_reconciles);
  if (!context.steps.reconcile) co_return;
  // One tenant after another; a failure is logged and the next one still runs.
  for (const Uuid& tenant : batch) {
    auto outcome = co_await observe_step<std::uint64_t>(
        STEP_RECONCILE, tenant,
        [&](const log::Span& span) { return context.steps.reconcile(context, tenant, span); });
    if (outcome) {
      context.stats->record_render_classes(tenant, *outcome);
    } else {
      controller_log().warn(RECONCILE_FAILED_MESSAGE,
                            {{"tenant", tenant.to_string()}, {"error", outcome.error().message}});
    }
  }
}

}  // namespace

asio::awaitable<Result<void>> run_controller_tick(ControllerContext& context,
                                                  const api::ShardSet& held, TickState& state) {
  auto tenants = co_await api::state::run_blocking(
      *context.blocking, [&] { return read_shard_tenants(context, held); });
  if (!tenants) co_return fail(tenants.error().message);

  // Due on the first tick, and later once more than the interval has passed.
  const bool jobs_due =
      !state.jobs_at || Clock::now() - *state.jobs_at > context.timing.jobs_interval;

  std::map<std::int32_t, std::vector<Uuid>> groups;
  std::set<Uuid> active;
  for (const auto& tenant : *tenants) {
    // Both collections are a snapshot for the whole tick, so a tenant activated meanwhile has its
    // requests ignored until the next one.
    if (tenant.state != core::TenantState::active) continue;
    groups[tenant.shard].push_back(tenant.id);
    active.insert(tenant.id);
  }
  co_await run_groups(context, std::move(groups), jobs_due);

  if (jobs_due) {
    // Set after the tenant groups but before the installation jobs, so a failure of the latter
    // also waits for the next interval.
    state.jobs_at = Clock::now();
    // Tied to shard 0: a replica that does not hold it leaves these jobs out.
    if (held.contains(0) && context.steps.installation_jobs) {
      auto outcome = co_await observe_step<void>(
          STEP_INSTALLATION_JOBS, std::nullopt,
          [&](const log::Span& span) { return context.steps.installation_jobs(context, span); });
      if (!outcome)
        controller_log().warn(INSTALLATION_JOBS_FAILED_MESSAGE,
                              {{"error", outcome.error().message}});
    }
  }
  context.stats->mark_passes_completed(held);

  for (;;) {
    // Checked before every receive, so a steady flow of requests delays the next tick by no more
    // than the batch in hand.
    if (state.timer.take_firing(Clock::now())) co_return Result<void>{};
    auto received = co_await receive_before(state.subscription, state.timer.next);
    // Empty means the deadline was reached; the next round takes the firing and ends the tick.
    if (received.status == store::RecvStatus::empty) continue;
    co_await reconcile_batch(context, received, active, state);
  }
}

}  // namespace td::controllers
