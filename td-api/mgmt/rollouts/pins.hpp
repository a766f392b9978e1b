#pragma once
// Pins and releases. A pin holds agents at a revision for a while, whatever
// the release of their kind or a rollout would give them: one agent, or the
// agents of some kinds on the hosts a selector matches. The release of a
// kind is what its agents run outside rollouts and pins; only completed
// rollouts move it, so it is read here, never written.

#include <optional>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/rollouts.hpp"
#include "td-core/selector.hpp"
#include "td-store/inventory.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::rollouts {

// In the kinds' declared order.
common::HandlerAnswer read_releases(auth::TenantAuth& auth);
// Every pin, expired and scheduled ones included, newest first.
common::HandlerAnswer read_pins(auth::TenantAuth& auth);
// 201 with the new pin.
common::HandlerAnswer create_pin(auth::TenantAuth& auth, const api::PinCreate& body);
// 204.
common::HandlerAnswer delete_pin(auth::TenantAuth& auth, const core::Uuid& pin_id);

// The hosts a pin reaches: the host of its agent (422 "pin.unknown_agent"
// when the tenant has no such agent), or every host whose labels the
// selector matches; none with neither.
td::Result<std::vector<store::HostRecord>, ApiError> load_pin_target_hosts(
    store::Tx& tx, const core::Uuid& tenant_id, const std::optional<core::Selector>& selector,
    const std::optional<core::Uuid>& agent_id);

}  // namespace td::api::mgmt::rollouts
