#include "td-api/views/review.hpp"

#include "td-api/auth/checks.hpp"
#include "td-authz/plan.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"

namespace td::api::views {

Review build_review_view(const store::ChangeSetReviewRecord& row,
                         const store::ChangeSetRecord& change_set, const ActorMap& actors) {
  Review view;
  view.id = row.id;
  view.reviewer = resolve_actor(actors, row.reviewer_id);
  // The table admits only the three decision texts; anything else would
  // show as a comment, which never counts as an approval.
  view.decision = core::enum_from_text<Decision>(row.decision).value_or(Decision::comment);
  view.digest = core::hex_encode(row.digest);
  view.current = row.digest == change_set.digest;
  for (const auto& team : row.acting_teams) {
    if (team != ADMIN_ACTING_MARK) view.acting_teams.push_back(team);
  }
  view.comment = row.comment;
  view.created_at = row.created_at;
  return view;
}

td::Result<ReviewApprovalScope, ApiError> review_approval_scope(const auth::TenantAuth& auth) {
  ReviewApprovalScope scope;
  // A service account's review is refused whatever its bindings reach, so
  // it may approve for no team and its inbox stays empty.
  if (auth.principal.is_service()) {
    scope.teams = std::vector<core::Uuid>{};
    return scope;
  }
  scope.teams = authz::authz_allowed_resource_ids(auth.access, auth::Action::review_approve);
  // An administrator's approval answers requirements that no team owns.
  const authz::AuthzResource requirement{.kind = authz::ResourceKind::Requirement};
  auto admin = auth::check_authz_allowed(auth, auth::Action::review_approve_admin, requirement);
  if (!admin) return std::unexpected(std::move(admin.error()));
  scope.admin = *admin;
  return scope;
}

bool is_special_requirement_kind(std::string_view kind) {
  return kind == "four_eyes" || kind == "external_ref";
}

std::optional<bool> validation_ok_flag(const std::optional<boost::json::value>& validation) {
  if (!validation) return std::nullopt;
  const auto* object = validation->if_object();
  if (object == nullptr) return std::nullopt;
  const auto* ok = object->if_contains("ok");
  if (ok == nullptr || !ok->is_bool()) return std::nullopt;
  return ok->get_bool();
}

}  // namespace td::api::views
