#pragma once
// Which agents a change set would change, from the impact rows its last
// stored validation wrote: only agents on hosts the caller may read,
// summarised along the caller's grouping keys and listed page by page. A
// merged or closed change set keeps only the summary it was validated
// with.

#include <memory>
#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/api/page.hpp"

namespace td::api::mgmt::change_sets {

common::HandlerAnswer change_set_impact(auth::TenantAuth& auth, std::string_view ref,
                                        const ChangeSetImpactQuery& query,
                                        const core::api::PageQuery& page);

// GET /api/v1/change-sets/{id}/impact
void add_change_set_impact_route(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::change_sets
