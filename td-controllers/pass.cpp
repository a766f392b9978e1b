/*
 * Runs a tenant's controller steps one after another and gathers their failures into a single
 * error. Each step goes through observe_step for its span and duration sample, and its outcome
 * then feeds a failures list that lives as long as the pass. A group awaits one tenant's pass
 * before it starts the next and turns a failed pass into a warning.
 */
#include "td-controllers/pass.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-controllers/observe.hpp"

namespace td::controllers {

namespace asio = boost::asio;

// Built on the first call, so no static initialisation order matters, and the language makes that
// first call thread-safe.
const log::Logger& controller_log() {
  static const log::Logger logger("td_controllers");
  return logger;
}

namespace {

asio::awaitable<void> run_plain_step(ControllerContext& context, const Uuid& tenant,
                                     std::string_view label, const TenantStep& step,
                                     std::vector<std::string>& failures) {
  // A step that is not provided returns before observe_step and so leaves neither a span nor a
  // sample.
  if (!step) co_return;
  auto outcome = co_await observe_step<void>(
      label, tenant, [&](const log::Span& span) { return step(context, tenant, span); });
  record_step_failure(failures, label, outcome);
}

}  // namespace

asio::awaitable<Result<void>> run_tenant_pass(ControllerContext& context, const Uuid& tenant,
                                              bool tenant_jobs_due) {
  const ControllerSteps& steps = context.steps;
  std::vector<std::string> failures;
  co_await run_plain_step(context, tenant, STEP_ROLLOUT, steps.rollout, failures);
  co_await run_plain_step(context, tenant, STEP_PLACEMENT, steps.placement, failures);
  // Reconcile yields a count besides success, so it cannot go through run_plain_step. The count
  // reaches the stats only on success; a failure leaves them untouched.
  if (steps.reconcile) {
    auto outcome = co_await observe_step<std::uint64_t>(
        STEP_RECONCILE, tenant,
        [&](const log::Span& span) { return steps.reconcile(context, tenant, span); });
    if (outcome) context.stats->record_render_classes(tenant, *outcome);
    record_step_failure(failures, STEP_RECONCILE, outcome);
  }
  co_await run_plain_step(context, tenant, STEP_STATUS, steps.status, failures);
  co_await run_plain_step(context, tenant, STEP_WORKLOADS, steps.workloads, failures);
  co_await run_plain_step(context, tenant, STEP_SUITE_RUNS, steps.suite_runs, failures);
  if (tenant_jobs_due)
    co_await run_plain_step(context, tenant, STEP_TENANT_JOBS, steps.tenant_jobs, failures);
  if (failures.empty()) co_return Result<void>{};
  co_return fail(fmt::format("{}", fmt::join(failures, "; ")));
}

// The list is taken by value so that it lives in the coroutine's frame, where the loop's
// references stay valid across each suspension.
asio::awaitable<void> run_tenant_group(ControllerContext& context, std::vector<Uuid> tenants,
                                       bool tenant_jobs_due) {
  for (const Uuid& tenant : tenants) {
    auto outcome = co_await run_tenant_pass(context, tenant, tenant_jobs_due);
    if (!outcome)
      controller_log().warn(PASS_FAILED_MESSAGE,
                            {{"tenant", tenant.to_string()}, {"error", outcome.error().message}});
  }
}

std::string step_failure_text(std::string_view label, const Error& error) {
  return fmt::format("{}: {}", label, error.message);
}

}  // namespace td::controllers
