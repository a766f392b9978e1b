#pragma once
// The hand actions on a rollout: pause, resume, advance, abort, approve
// and start-stage. Each checks the caller's rights on the tenant and on
// every host the rollout reaches, locks the rollout, lets the rollout
// module check and write the action, asks for a reconcile, audits and
// commits; advance, approve and start-stage then run the rollout step for
// the tenant at once.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/error.hpp"
#include "td-api/http/router.hpp"
#include "td-api/metrics.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/rollouts.hpp"
#include "td-render/rollouts/actions.hpp"
#include "td-render/rollouts/step.hpp"
#include "td-store/inventory.hpp"

namespace td::api::mgmt::rollouts {

inline constexpr std::array<std::string_view, 2> ROLLOUT_STEP_LABELS = {"kind", "outcome"};
inline constexpr MetricDesc ROLLOUT_STEPS{"taldrin_rollout_steps_total",
                                          "Moves of the rollout step by agent kind and outcome.",
                                          ROLLOUT_STEP_LABELS};
void count_rollout_step(core::AgentKind kind, std::string_view outcome);

// The step as this replica runs it: the process's tree cache, the built-in
// renderers, the configured agent URL, outcomes counted.
render::RolloutStepOptions rollout_step_options(const state::AppState& state);

// The hosts of every agent the rollout took or would take, ascending by
// id.
td::Result<std::vector<store::HostRecord>, ApiError> collect_rollout_hosts(
    store::Tx& tx, const auth::TenantAuth& auth, const store::RolloutRecord& rollout,
    const render::RenderSetup& setup);

// The whole action; 200 with the rollout as it stands afterwards.
common::HandlerAnswer act_on_rollout(auth::TenantAuth& auth, std::string_view reference,
                                     render::RolloutAction action, const api::Reason& body);

http::Router rollout_action_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::rollouts
