/*
 * Runs the recurring work of one tenant and plugs it into the controller's steps. run_tenant_jobs
 * goes through audit delivery, retention, connection scheduling and host target sets in that
 * order, and the first failure ends the pass. Scheduling only queues operations; it does not run
 * the connections itself. install_job_steps ties these jobs, the agent status step and the
 * installation jobs to the ControllerSteps it is given.
 */
#include "td-controllers/jobs/tenant_jobs.hpp"

#include <algorithm>

#include <boost/json/object.hpp>

#include "td-controllers/jobs/audit_sinks.hpp"
#include "td-controllers/jobs/installation.hpp"
#include "td-controllers/jobs/retention.hpp"
#include "td-controllers/jobs/status.hpp"
#include "td-controllers/jobs/target_sets.hpp"
#include "td-core/duration.hpp"
#include "td-store/operations.hpp"
#include "td-store/retention.hpp"

namespace td::controllers {

// A config that is not an object, or an interval that is missing, not a string or not parseable,
// falls back to the default without an error. The minimum is applied last, so it also raises a
// valid interval that is too short.
std::int64_t connection_run_interval(const boost::json::value& config) {
  std::int64_t seconds = DEFAULT_CONNECTION_INTERVAL_SECONDS;
  if (const auto* object = config.if_object())
    if (const auto* interval = object->if_contains("interval"))
      if (const auto* text = interval->if_string())
        if (auto parsed = core::parse_duration(*text))
          seconds = static_cast<std::int64_t>(parsed->seconds);
  return std::max(seconds, MIN_CONNECTION_INTERVAL_SECONDS);
}

Result<void> schedule_connection_runs(ControllerContext& context, const Uuid& tenant) {
  // Finding the due connections, moving their next run and queuing the operations share one
  // transaction. If one connection fails, none of them is queued or moved, and all stay due for a
  // later pass.
  auto scheduled = store::transact(
      context.db, store::TxScope::tenant(tenant), [&](store::Tx& tx) -> StoreResult<void> {
        auto due = store::lock_due_connections(tx, tenant);
        if (!due) return store_fail(std::move(due.error()));
        const boost::json::value params = boost::json::object{{"trigger", "schedule"}};
        for (const auto& connection : *due) {
          const auto interval = connection_run_interval(connection.config);
          if (auto set = store::set_connection_next_run(tx, tenant, connection.id,
                                                        static_cast<double>(interval));
              !set)
            return set;
          auto queued = store::enqueue_operation(tx, tenant, CONNECTION_RUN_KIND,
                                                 connection.id.to_string(), std::nullopt, params);
          if (!queued) return store_fail(std::move(queued.error()));
        }
        return {};
      });
  if (!scheduled) return fail(scheduled.error().message);
  return {};
}

boost::asio::awaitable<Result<void>> run_tenant_jobs(ControllerContext& context,
                                                     const Uuid& tenant) {
  if (auto delivered = co_await deliver_audit_sinks(context, tenant); !delivered)
    co_return delivered;
  if (auto retained = co_await run_tenant_retention(context, tenant); !retained) co_return retained;
  // The scheduling transaction blocks, so it runs on the blocking pool rather than on the
  // coroutine's thread.
  if (auto scheduled = co_await api::state::run_blocking(
          *context.blocking, [&] { return schedule_connection_runs(context, tenant); });
      !scheduled)
    co_return scheduled;
  co_return co_await refresh_host_target_sets(context, tenant);
}

void install_job_steps(ControllerSteps& steps) {
  steps.status = [](ControllerContext& context, const Uuid& tenant,
                    const log::Span&) -> boost::asio::awaitable<Result<void>> {
    co_return co_await run_agent_status_step(context, tenant);
  };
  steps.tenant_jobs = [](ControllerContext& context, const Uuid& tenant,
                         const log::Span&) -> boost::asio::awaitable<Result<void>> {
    co_return co_await run_tenant_jobs(context, tenant);
  };
  steps.installation_jobs = installation_jobs_step();
}

}  // namespace td::controllers
