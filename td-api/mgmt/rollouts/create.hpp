#pragma once
// Starting a rollout: it moves every agent of one kind from the kind's
// release to a newer revision, under the policy named or chosen for the
// kind. Creation writes the rollout and its stages; the rollout controller
// assigns agents when a stage starts.

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/rollouts.hpp"

namespace td::api::mgmt::rollouts {

// 201 with the new rollout's progress record.
common::HandlerAnswer create_rollout(auth::TenantAuth& auth, const api::CreateRollout& body);

}  // namespace td::api::mgmt::rollouts
