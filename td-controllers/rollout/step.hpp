#pragma once
// The controller's rollout step: each pass moves every running rollout of
// the tenant by at most one step (td-render/rollouts/step.hpp), on the
// blocking pool, counting its outcomes.

#include "td-controllers/context.hpp"
#include "td-render/rollouts/step.hpp"

namespace td::controllers {

TenantStep make_rollout_step(render::RolloutStepOptions options);

}  // namespace td::controllers
