#pragma once
// The merge workflow as the merge request calls it: the request's caller
// as the acting principal, the process's merge context and the check of a
// proposed change.

#include <memory>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/mgmt/change_sets/merge.hpp"
#include "td-api/state/app_state.hpp"
#include "td-controllers/workflow/merge.hpp"

namespace td::controllers::workflow {

// The request's caller: its decisions are the tenant policies' (each
// allowed one is added to the request's decision log); an owner team is
// found among the tenant's teams by slug.
class TenantPrincipal : public ActingPrincipal {
 public:
  explicit TenantPrincipal(const api::auth::TenantAuth& auth) : auth_(auth) {}
  Uuid user_id() const override;
  bool is_service_account() const override;
  std::optional<Uuid> team_id_by_slug(std::string_view slug) const override;
  ChangeSetResult<bool> is_allowed(authz::TenantAction action,
                                   const authz::AuthzResource& resource) const override;
  ChangeSetResult<std::vector<std::size_t>> denied_among(
      authz::TenantAction action, std::span<const authz::AuthzResource> resources) const override;

 private:
  const api::auth::TenantAuth& auth_;
};

std::shared_ptr<const api::mgmt::change_sets::MergeService> make_merge_service(MergeContext context,
                                                                               ChangeChecker check);

// The merge with the process's caches, the configured agent URL, the
// state's keys and the check of a proposed change; `serve` calls it before
// building the routes.
void install_merge_service(api::state::AppState& state);

}  // namespace td::controllers::workflow
