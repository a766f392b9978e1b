/*
 * Steps one tenant's suite runs in three stages: open runs are advanced, the scheduler is run if
 * its turn has come, and finished runs are handed to their notifications. Each stage commits
 * before the next begins, so a later failure does not undo an earlier stage. A store error ends
 * the step, while a lost change notice or a failed notification does not. The body blocks, so the
 * coroutine wrapper moves it to an outside-call thread.
 */
#include "td-controllers/suites/step.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "td-api/common/audit.hpp"
#include "td-controllers/pass.hpp"
#include "td-controllers/suites/notify.hpp"
#include "td-controllers/suites/scheduler.hpp"
#include "td-store/pg/notify.hpp"
#include "td-store/suite_dispatch.hpp"
#include "td-store/suite_notify.hpp"

namespace td::controllers::suites {

namespace {

Result<void> store_error(const store::StoreError& e) { return fail(e.message); }

}  // namespace

// The turn is taken before the scheduler runs, so a pass that fails also waits out the interval.
// Lookup and update share one lock, otherwise two threads could both take the same turn.
bool SuiteStepState::take_schedule_turn(const core::Uuid& tenant) {
  const auto at = monotonic();
  std::lock_guard lock(gate_mutex);
  auto found = schedule_gate.find(tenant);
  // The cast cuts to whole seconds: 29.9 s counts as 29 and is refused, 30 s is let through.
  if (found != schedule_gate.end() &&
      std::chrono::duration_cast<std::chrono::seconds>(at - found->second).count() <
          SCHEDULER_INTERVAL_SECONDS)
    return false;
  schedule_gate.insert_or_assign(tenant, at);
  return true;
}

Result<void> run_suite_runs_step(ControllerContext& context, SuiteStepState& state,
                                 const core::Uuid& tenant) {
  // Advance, and commit before anything is announced.
  std::vector<core::Uuid> changed;
  {
    auto tx = store::begin_tenant_tx(context.db, tenant);
    if (!tx) return store_error(tx.error());
    // A tenant without open runs has nothing to advance: one index read.
    auto open = store::has_open_suite_runs(*tx, tenant);
    if (!open) return store_error(open.error());
    if (*open) {
      auto advanced = store::advance_suite_run_cases(*tx, tenant, SERVER_TEST_API_VERSION);
      if (!advanced) return store_error(advanced.error());
      changed = std::move(advanced->changed_runs);
      changed.insert(changed.end(), advanced->finished_runs.begin(),
                     advanced->finished_runs.end());
    }
    if (auto committed = tx->commit(); !committed) return store_error(committed.error());
  }
  // A run may stand in both lists. unique() drops only neighbouring duplicates, so the sort has to
  // come first.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  for (const auto& id : changed) {
    auto conn = context.db.pool.acquire();
    // The advance is already committed, so without a connection only this run's notice is dropped.
    if (!conn) continue;
    const auto payload =
        api::common::change_event_payload(tenant, "tests", "suite_run.changed", id, core::now());
    (void)store::publish_notification(*conn, "td_events", payload);
  }

  if (state.take_schedule_turn(tenant)) {
    // Slots are searched by the wall clock, while the gate above uses the monotonic one and is not
    // moved by clock adjustments. A run created here is first advanced by the next step.
    const SchedulerInputs in{&context.db, state.trees, state.schedule_baseline};
    if (auto scheduled = schedule_suites(in, tenant, state.wall()); !scheduled)
      return store_error(scheduled.error());
  }

  std::vector<core::Uuid> unnotified;
  {
    auto tx = store::begin_tenant_tx(context.db, tenant);
    if (!tx) return store_error(tx.error());
    // Only the ids are taken out, so this transaction is closed before any notification is
    // processed.
    auto ids = store::select_unnotified_suite_runs(*tx, tenant, NOTIFICATION_BATCH);
    if (!ids) return store_error(ids.error());
    if (auto committed = tx->commit(); !committed) return store_error(committed.error());
    unnotified = std::move(*ids);
  }
  const NotifyInputs notify{&context.db,
                            state.trees,
                            context.keys,
                            context.egress_deny,
                            state.notification_timeout,
                            context.notification_ca_file};
  // One run's failure is logged and the rest still get their turn.
  for (const auto& id : unnotified)
    if (auto done = notify_finished_suite_run(notify, tenant, id); !done)
      controller_log().warn("suite notification processing failed",
                            {{"tenant", tenant.to_string()},
                             {"run_id", id.to_string()},
                             {"error", done.error().message}});
  return {};
}

// The tenant is taken by value because the coroutine may outlive the caller's reference. Context
// and state are references and must last until it ends.
boost::asio::awaitable<Result<void>> run_suite_runs_step_async(ControllerContext& context,
                                                               SuiteStepState& state,
                                                               core::Uuid tenant) {
  // The step sends the suites' notifications: on an outside-call thread.
  const std::string flow_tenant = tenant.to_string();
  auto ran = co_await run_outside_work(context, flow_tenant,
                                       [&] { return run_suite_runs_step(context, state, tenant); });
  // No value means the work never ran. A step that ran and failed comes back through the result
  // below.
  if (!ran)
    co_return fail(
        "suite runs were not stepped: the outside calls are busy or the server is stopping");
  co_return std::move(*ran);
}

TenantStep make_suite_runs_step(std::shared_ptr<SuiteStepState> state) {
  // The step shares ownership of the state, so the gate keeps its entries between calls. The
  // coroutine borrows that state, so the step must be kept while one is running.
  return [state = std::move(state)](ControllerContext& context, const Uuid& tenant,
                                    const log::Span&) {
    return run_suite_runs_step_async(context, *state, tenant);
  };
}

}  // namespace td::controllers::suites
