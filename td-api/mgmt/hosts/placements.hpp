#pragma once
// The placements at the tenant's latest revision with their current picks:
// the computation runs first (its picks committed on their own), then only
// the picked hosts the caller may read are named; counts stay as computed.

#include <map>
#include <string>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/hosts/placement_service.hpp"
#include "td-core/api/hosts.hpp"

namespace td::api::mgmt::hosts {

// Every picked name of every group, sorted, each once.
std::vector<std::string> collect_picked_host_names(const std::vector<render::PlacementPlan>& plans);

// The statuses with each group's picks mapped through `stored` (lower-case
// name to the stored name); names it lacks are left out.
std::vector<api::PlacementStatus> build_placements_answer(
    const std::vector<render::PlacementPlan>& plans,
    const std::map<std::string, std::string>& stored);

common::HandlerAnswer list_placements(auth::TenantAuth& auth, const PlacementService& service);

}  // namespace td::api::mgmt::hosts
