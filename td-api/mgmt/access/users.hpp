#pragma once
// The tenant's members: listing and reading them, adding a local account
// as a member, and disabling or enabling a membership. The member record
// and its team slugs are built here for the team routes as well.

#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "td-api/http/router.hpp"
#include "td-api/mgmt/access/common.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/users.hpp"

namespace td::api::mgmt::access {

// Each user's team slugs in this tenant, ascending; users without a team
// have no entry.
using TeamSlugsByUser = std::unordered_map<Uuid, std::vector<std::string>>;

ApiResult<TeamSlugsByUser> load_team_slugs_by_user(store::Tx& tx, const Uuid& tenant_id,
                                                   std::span<const Uuid> user_ids);

User user_from_member_row(const store::MemberDetailRecord& row, std::vector<std::string> teams);

// 404 "user not found" when the user is no member of the tenant (disabled
// memberships count).
ApiResult<User> load_member_user(store::Tx& tx, const Uuid& tenant_id, const Uuid& user_id);

// Registered in this order: GET and POST /api/v1/users, GET and PATCH
// /api/v1/users/{id}.
void add_user_routes(http::Router& router, const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::mgmt::access
