#pragma once
// Reading rollouts: the filtered list, newest number first, and one
// rollout by UUID or number; both answer with the rollout's progress view.

#include <optional>
#include <string>
#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/rollouts.hpp"
#include "td-store/rollouts.hpp"

namespace td::api::mgmt::rollouts {

// The next page's cursor after `last`, the last rollout of a full page;
// none without one.
std::optional<std::string> encode_rollout_cursor(const std::optional<store::RolloutRecord>& last);

common::HandlerAnswer list_rollouts(auth::TenantAuth& auth, const api::RolloutListQuery& query,
                                    const core::api::PageQuery& page);
common::HandlerAnswer get_rollout(auth::TenantAuth& auth, std::string_view id);

}  // namespace td::api::mgmt::rollouts
