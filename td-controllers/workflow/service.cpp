/*
 * Connects an authenticated tenant request to the merge workflow. The service keeps one merge
 * context and one change checker, and each call builds a short-lived principal around the
 * request's auth, so the workflow asks its permission questions of that caller. Both entry points
 * work in the transaction they are given and return errors to the caller without committing.
 * Installation fills the context from the application state and stores the finished service there.
 */
#include "td-controllers/workflow/service.hpp"

#include <utility>

#include "td-api/auth/checks.hpp"
#include "td-controllers/workflow/check.hpp"

namespace td::controllers::workflow {

namespace {

// The evaluation failure was logged where it happened; the answer names
// no cause.
ChangeSetError authorization_failed(const api::ApiError& error) {
  // Prefers the error's detail text and falls back to its code, so the resulting error has a
  // message in either case.
  return ChangeSetError::authorization_failed(error.detail.value_or(error.code));
}

class WorkflowMergeService : public api::mgmt::change_sets::MergeService {
 public:
  WorkflowMergeService(MergeContext context, ChangeChecker check)
      : context_(std::move(context)), check_(std::move(check)) {}

  ChangeSetResult<api::mgmt::change_sets::MergeResult> merge(
      store::Tx& tx, const api::auth::TenantAuth& auth, const store::ChangeSetRecord& change_set,
      std::string_view digest, bool start_rollout) const override {
    const TenantPrincipal principal(auth);
    // The request points at the local principal, which in turn refers to auth; both outlive the
    // workflow call, which is the only use of the request. The digest is copied into an owned
    // string.
    MergeRequest request{auth.tenant_id(), &principal, std::string(digest), start_rollout};
    auto outcome = run_merge_workflow(tx, context_, check_, change_set, request);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    api::mgmt::change_sets::MergeResult out;
    out.revision = outcome->revision;
    out.rollouts = std::move(outcome->rollouts);
    // Only the name and version number of a committed secret go into the answer, not its value.
    for (auto& committed : outcome->secrets.committed)
      out.committed_secrets.emplace_back(std::move(committed.name), committed.version);
    out.discarded_secret_values = std::move(outcome->secrets.discarded);
    return out;
  }

  ChangeSetResult<void> authorize_change(store::Tx& tx, const api::auth::TenantAuth& auth,
                                         const store::ChangeSetRecord& change_set) const override {
    const TenantPrincipal principal(auth);
    // Loads the tree at the change set's own base revision. The same tree goes to the check and to
    // the authorization, so the before and after objects compared there belong together.
    auto base = render::get_spec_tree_at_revision(*context_.trees, tx, auth.tenant_id(),
                                                  change_set.base_revision_id);
    if (!base) return std::unexpected(ChangeSetError::store(std::move(base.error())));
    auto change = check_(tx, auth.tenant_id(), change_set, *base);
    if (!change) return std::unexpected(std::move(change.error()));
    return authorize_change_set_merge(principal, **base, *change);
  }

 private:
  MergeContext context_;
  ChangeChecker check_;
};

}  // namespace

Uuid TenantPrincipal::user_id() const { return auth_.principal.id(); }

bool TenantPrincipal::is_service_account() const { return auth_.principal.is_service(); }

std::optional<Uuid> TenantPrincipal::team_id_by_slug(std::string_view slug) const {
  // A team the caller does not belong to gives nullopt even if the tenant has it, and the resource
  // is then judged without an owner team.
  for (const auto& team : auth_.teams)
    if (team.slug == slug) return team.id;
  return std::nullopt;
}

ChangeSetResult<bool> TenantPrincipal::is_allowed(authz::TenantAction action,
                                                  const authz::AuthzResource& resource) const {
  auto allowed = api::auth::check_authz_allowed(auth_, action, resource);
  // A decision that could not be made is returned as an error, so it is not confused with a plain
  // false.
  if (!allowed) return std::unexpected(authorization_failed(allowed.error()));
  return *allowed;
}

ChangeSetResult<std::vector<std::size_t>> TenantPrincipal::denied_among(
    authz::TenantAction action, std::span<const authz::AuthzResource> resources) const {
  auto denied = api::auth::check_authz_allowed_for_resource(auth_, action, resources);
  if (!denied) return std::unexpected(authorization_failed(denied.error()));
  return std::move(*denied);
}

std::shared_ptr<const api::mgmt::change_sets::MergeService> make_merge_service(
    MergeContext context, ChangeChecker check) {
  return std::make_shared<const WorkflowMergeService>(std::move(context), std::move(check));
}

void install_merge_service(api::state::AppState& state) {
  MergeContext context;
  context.agent_base_url = state.config.server.agent_url;
  // A borrowed pointer: the state's key manager has to outlive the installed service.
  context.keys = state.keys.get();
  changeset::CheckSettings settings;
  // The checker gets the same agent URL as the merge context, so both work from one configured
  // value.
  settings.agent_base_url = state.config.server.agent_url;
  state.change_set_merge =
      make_merge_service(std::move(context), proposed_change_checker(settings));
}

}  // namespace td::controllers::workflow
