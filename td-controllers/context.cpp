/*
 * Gathers what a replica's controller needs from the application state: it copies the shared
 * handles and configured limits into one new context and then fills in the steps of a pass. The
 * step makers are called in no particular pass order, since the pass fixes that. The job steps go
 * in last, through the finished step set.
 */
#include "td-controllers/context.hpp"

#include "td-api/mgmt/rollouts/actions.hpp"
#include "td-controllers/jobs/tenant_jobs.hpp"
#include "td-controllers/reconcile/placement_step.hpp"
#include "td-controllers/reconcile/step.hpp"
#include "td-controllers/reconcile/workloads_step.hpp"
#include "td-controllers/rollout/step.hpp"
#include "td-controllers/suites/step.hpp"

namespace td::controllers {

std::shared_ptr<ControllerContext> make_controller_context(
    const std::shared_ptr<api::state::AppState>& state) {
  // The pool and the blocking threads go through the constructor because the context has no
  // default for them.
  auto context = std::make_shared<ControllerContext>(state->db, state->blocking);
  context->replica_id = state->instance_id;
  context->notifications = state->notifications;
  context->stats = state->controller_stats;
  context->shard_count = state->config.controllers.shards;
  context->tenant_operation_limit = state->config.controllers.tenant_operations;
  context->keys = state->keys;
  context->egress_deny = state->config.egress.deny;
  context->notification_ca_file = state->config.notifications.ca_file;
  context->blob_store = state->blobs;
  context->outside_calls = state->outside_calls;
  context->steps.rollout = make_rollout_step(api::mgmt::rollouts::rollout_step_options(*state));
  context->steps.placement = make_placement_step(render::process_spec_tree_cache());
  context->steps.reconcile =
      make_reconcile_step({.agent_base_url = state->config.server.agent_url});
  context->steps.workloads = make_workloads_step(render::process_spec_tree_cache());
  auto suite_state = std::make_shared<suites::SuiteStepState>();
  // A plain pointer, so the cache must outlive the suite step; placement and workloads draw on the
  // same cache.
  suite_state->trees = &render::process_spec_tree_cache();
  context->steps.suite_runs = suites::make_suite_runs_step(std::move(suite_state));
  install_job_steps(context->steps);
  return context;
}

}  // namespace td::controllers
