/*
 * Carries out the hand actions on a rollout and registers one POST route for each. A request goes
 * through act_on_rollout in separate phases: commit_action checks and writes the action in one
 * transaction, then the tenant's rollout step runs if the action calls for it, then an event is
 * published, and answer_rollout reads the rollout again for the response. Only the first phase
 * decides whether the action took place; a failed step is logged and does not undo it. The routes
 * and their descriptions are built from the single table ACTION_ROUTES.
 */
#include "td-api/mgmt/rollouts/actions.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/rollouts/checks.hpp"
#include "td-api/mgmt/rollouts/descriptions.hpp"
#include "td-api/mgmt/rollouts/find.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/views/rollouts.hpp"
#include "td-core/log.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-store/agents.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::mgmt::rollouts {

namespace {

namespace asio = boost::asio;
using auth::TenantAuth;
using render::RolloutAction;

// A function-local static, built on first use, so it does not depend on the order in which globals
// are initialised.
const log::Logger& actions_log() {
  static const log::Logger logger("td_api::rollouts");
  return logger;
}

// Turns the rollout module's error into the answer's problem: a store error goes through the
// database mapping, a state conflict becomes 409, a missing reason 422 and a refusal 403.
ApiError action_problem(const render::RolloutActionError& error) {
  if (const auto* db_error = std::get_if<store::StoreError>(&error))
    return convert_db_error_to_api_error(*db_error);
  const auto& failure = std::get<render::RolloutActionFailure>(error);
  switch (failure.kind) {
    case render::RolloutActionFailure::state_conflict:
      return make_api_error_with_detail(409, "rollout.state", failure.message);
    case render::RolloutActionFailure::missing_reason:
      return make_validation_error_with_detail("rollout.reason", failure.message, {});
    // Leaves the switch for the 403 below, which also gives the function a return on every path.
    case render::RolloutActionFailure::refused: break;
  }
  return make_api_error_with_detail(403, "authz.denied", failure.message);
}

// Locks, checks, writes, audits and commits: everything that must happen
// together or not at all.
td::Result<store::RolloutRecord, ApiError> commit_action(TenantAuth& auth,
                                                         std::string_view reference,
                                                         RolloutAction action,
                                                         const api::Reason& body,
                                                         const render::RenderSetup& setup) {
  // Every early return below happens before the commit at the end, so a failed check or write
  // leaves no part of the action behind.
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The role is checked before the rollout is looked up, so a caller without it gets the same 403
  // whether or not the rollout exists.
  auto may_write = auth::check_authz_allowed(auth, auth::Action::rollout_write,
                                             authz::AuthzResource::tenant_data());
  if (!may_write) return std::unexpected(std::move(may_write.error()));
  if (!*may_write)
    return std::unexpected(make_api_error(403, "authz.denied", "needs role operator"));
  // The final true asks for the row lock. It is taken before the hosts are collected and the state
  // is judged, so that two actions on the same rollout cannot both decide from the same old state.
  auto rollout = find_rollout(*tx, auth.tenant_id(), reference, true);
  if (!rollout) return std::unexpected(std::move(rollout.error()));
  // The role alone is not enough: a binding may cover only some hosts, so the caller must also be
  // allowed to operate each host that the rollout reaches.
  auto hosts = collect_rollout_hosts(*tx, auth, *rollout, setup);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  if (auto allowed = authorize_rollout_hosts(auth, auth::Action::rollout_operate, *hosts); !allowed)
    return std::unexpected(std::move(allowed.error()));

  // The rollout module judges whether the state allows the action and writes it. It is told
  // whether the caller is a service account because some actions, such as approving a stage, are
  // refused to those.
  auto applied = render::apply_rollout_action(*tx, auth.tenant_id(), *rollout, action, body.reason,
                                              auth.principal.id(), auth.principal.is_service());
  if (!applied) return std::unexpected(action_problem(applied.error()));

  // The record loaded above still holds the state from before the action: pausing a running
  // rollout audits from_state as "running".
  boost::json::object details;
  details["number"] = rollout->number;
  details["from_state"] = core::enum_text(rollout->state);
  // The reason is audited as it was sent, without trimming, and as an explicit null when there was
  // none. The stage is added only when the action concerned one.
  details["reason"] = body.reason ? boost::json::value(*body.reason) : boost::json::value(nullptr);
  if (applied->stage) details["stage"] = *applied->stage;

  // Asked for before the commit, so an error here also prevents the action from being kept.
  if (auto asked = db(store::notify_reconcile(*tx, auth.tenant_id())); !asked)
    return std::unexpected(std::move(asked.error()));
  // The transaction is moved into this call and must not be used after it; the audit row and the
  // action are committed together.
  if (auto done = common::append_audit_and_commit(std::move(*tx), auth, applied->audit_action,
                                                  "rollout", rollout->id, std::move(details));
      !done)
    return std::unexpected(std::move(done.error()));
  // This is the record as it was before the action. The caller uses its id and reads the new state
  // separately.
  return std::move(*rollout);
}

// Opens a new transaction so that the answer includes what the rollout step wrote after the action
// was committed. The rollout is found by its id, whatever form the caller's reference had, and
// without a lock because nothing is changed.
common::HandlerAnswer answer_rollout(TenantAuth& auth, const core::Uuid& id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = find_rollout(*tx, auth.tenant_id(), id.to_string(), false);
  if (!row) return std::unexpected(std::move(row.error()));
  auto view = views::load_rollout_progress_view(*tx, auth.tenant_id(), *row);
  if (!view) return std::unexpected(std::move(view.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(*view);
}

// --- descriptions -----------------------------------------------------------------------

struct ActionRoute {
  // One row of the route table. The suffix ends the path; the other texts go into the API
  // description.
  RolloutAction action;
  std::string_view suffix;
  std::string_view operation_id;
  std::string_view summary;
};

// The routes are registered in this order, and a test compares the resulting list with it. A new
// action added here gets its path, description and handler from the same loop.
constexpr ActionRoute ACTION_ROUTES[] = {
    {RolloutAction::pause, "pause", "pauseRollout",
     "Pause the rollout. Semantics in schema.md (`rollout_state`)."},
    {RolloutAction::resume, "resume", "resumeRollout",
     "Resume the rollout. Semantics in schema.md (`rollout_state`)."},
    {RolloutAction::advance, "advance", "advanceRollout",
     "Advance the rollout. Semantics in schema.md (`rollout_state`)."},
    {RolloutAction::abort, "abort", "abortRollout",
     "Abort the rollout. Semantics in schema.md (`rollout_state`)."},
    {RolloutAction::approve, "approve", "approveRolloutStage",
     "Approve the next stage of a rollout whose policy asks for an approval (human operators "
     "only)."},
    {RolloutAction::start_stage, "start-stage", "startRolloutStage",
     "Start the next stage now, outside its windows; the reason is required and audited."},
};

// Describes one action for the API document. The texts are copied into strings, and the 200 answer
// refers to a shared component instead of repeating its schema six times.
http::Operation action_operation(const ActionRoute& route) {
  using namespace openapi;
  http::Operation op{.id = std::string(route.operation_id),
                     .summary = std::string(route.summary),
                     .parameters = {{.name = "id",
                                     .location = ParameterLocation::path,
                                     .required = true,
                                     .description = "Rollout uuid or number.",
                                     .schema = typed(Type::string)}},
                     .request_body = json_body("Reason"),
                     .responses = {{"404", response_ref(not_found_response().first)},
                                   {"409", response_ref(conflict_response().first)}}};
  auto [updated, answer] = describe_rollout_updated_response();
  refer_to_response(op, "200", updated, std::move(answer));
  // Starting a stage by hand is the action described as needing a reason, so it alone lists the
  // 422 answer.
  if (route.action == RolloutAction::start_stage)
    op.responses.emplace("422", response_ref(validation_failed_response().first));
  return op;
}

}  // namespace

// The values are matched to ROLLOUT_STEP_LABELS by position, so kind must stay first and outcome
// second.
void count_rollout_step(core::AgentKind kind, std::string_view outcome) {
  const std::string_view values[] = {core::enum_text(kind), outcome};
  metrics_handle().counter(ROLLOUT_STEPS).with(values).inc();
}

// Sets only the agent URL and the counter; the other options keep their defaults. commit_action
// uses the render part of the same options, so the planned hosts and the step rest on the same
// setup.
render::RolloutStepOptions rollout_step_options(const state::AppState& state) {
  render::RolloutStepOptions options;
  options.render.agent_base_url = state.config.server.agent_url;
  options.count = count_rollout_step;
  return options;
}

// Joins two sets of agents, those already assigned to the rollout and those that the plan between
// its two revisions would still take, and returns their hosts. Both are needed: an assigned agent
// may no longer be in the plan, and before the first stage starts there may be no assignments.
td::Result<std::vector<store::HostRecord>, ApiError> collect_rollout_hosts(
    store::Tx& tx, const TenantAuth& auth, const store::RolloutRecord& rollout,
    const render::RenderSetup& setup) {
  const auto& tenant = auth.tenant_id();
  auto assigned = db(store::select_rollout_assignment(tx, tenant, rollout.id, std::nullopt));
  if (!assigned) return std::unexpected(std::move(assigned.error()));
  // A set, because an agent can be both assigned and in the plan.
  std::unordered_set<core::Uuid> agents;
  for (const auto& a : *assigned) agents.insert(a.agent_instance_id);
  auto kind = parse_agent_kind_filter(core::enum_text(rollout.agent_kind));
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto plan = render::compute_rollout_stage_plan(tx, tenant, *kind, rollout.from_revision_id,
                                                 rollout.to_revision_id, setup);
  if (!plan) return std::unexpected(problem_from_service_error(ServiceError(plan.error())));
  for (const auto& impacted : *plan) agents.insert(impacted.agent.id);
  // The ids gathered so far carry no host, so the agents of this kind are listed to find it. An id
  // that is not in that list adds no host.
  auto of_kind = db(store::list_agent_instances_of_kind(tx, tenant, core::enum_text(*kind)));
  if (!of_kind) return std::unexpected(std::move(of_kind.error()));
  std::vector<core::Uuid> host_ids;
  for (const auto& agent : *of_kind)
    if (agents.contains(agent.id)) host_ids.push_back(agent.host_id);
  // Several agents can run on one host. std::unique removes only neighbouring duplicates, so the
  // ids are sorted first: B, A, B becomes A, B, B and then A, B.
  std::sort(host_ids.begin(), host_ids.end());
  host_ids.erase(std::unique(host_ids.begin(), host_ids.end()), host_ids.end());
  // A rollout that reaches no agents is not an error; it has no hosts to check, and the query is
  // left out.
  if (host_ids.empty()) return std::vector<store::HostRecord>{};
  return db(store::list_hosts_by_ids(tx, tenant, host_ids));
}

// Must run on a thread that may block, since it uses the database directly; the route wraps it
// accordingly. An error from the first phase ends the request before a step is run or an event
// published.
common::HandlerAnswer act_on_rollout(TenantAuth& auth, std::string_view reference,
                                     RolloutAction action, const api::Reason& body) {
  const auto options = rollout_step_options(*auth.state);
  auto rollout = commit_action(auth, reference, action, body, options.render);
  if (!rollout) return std::unexpected(std::move(rollout.error()));
  const auto names = render::rollout_action_names(action);
  // Whether a step follows depends on the action: advance, approve and start-stage run it at once,
  // while resume leaves it to the controller.
  if (names.runs_step) {
    // The action stays committed whatever the step does; a failed step is
    // logged and the controller's next tick tries again.
    auto stepped = render::run_rollout_step(auth.state->db, auth.tenant_id(), options);
    if (!stepped)
      actions_log().warn("rollout step after a hand action failed",
                         {{"rollout", rollout->id.to_string()},
                          {"error", render::rollout_step_error_text(stepped.error())}});
  }
  // Published only after the commit, so a listener that reads the rollout at once can see the
  // action. A failed step does not hold the event back.
  common::publish_tenant_event_now(*auth.state, auth.tenant_id(), "rollouts", names.event_kind,
                                   rollout->id);
  return answer_rollout(auth, rollout->id);
}

http::Router rollout_action_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  // The loop registers a handler for each table row. Doubled braces are how fmt writes a literal
  // brace, so the first path becomes /api/v1/rollouts/{id}/pause.
  for (const auto& route : ACTION_ROUTES) {
    const auto path = fmt::format("/api/v1/rollouts/{{id}}/{}", route.suffix);
    // Copied into the handler by value, because the router keeps the handler long after this
    // iteration has ended.
    const auto action = route.action;
    router.route(
        "POST", path, action_operation(route), "rollouts", collect_rollout_action_schemas,
        common::handler_call<common::PathParam<"id">, common::JsonBody<api::Reason>>(
            auth::tenant_context_step(state),
            [action](TenantAuth auth, common::PathParam<"id"> id,
                     common::JsonBody<api::Reason> body) -> asio::awaitable<common::HandlerAnswer> {
              // The request's values are captured by reference, which holds because the coroutine
              // keeps them in its frame while it waits for the blocking work.
              co_return co_await blocking(
                  auth, [&] { return act_on_rollout(auth, id.value, action, body.value); });
            }));
  }
  return router;
}

}  // namespace td::api::mgmt::rollouts
