#pragma once
// What the change-set handlers share about reviews: one review as answers
// show it, how far the caller may approve, whether requirements need more
// than a team's approval, and the `ok` flag of a stored validation result.

#include <algorithm>
#include <optional>
#include <ranges>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-api/views/actors.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-store/spec_change_sets.hpp"

namespace td::api::views {

// The acting-team entry of a review given as administrator; never shown.
inline constexpr std::string_view ADMIN_ACTING_MARK = "@admin";

// `current` when the review was given at the change set's present digest.
Review build_review_view(const store::ChangeSetReviewRecord& row,
                         const store::ChangeSetRecord& change_set, const ActorMap& actors);

struct ReviewApprovalScope {
  // The owner teams whose requirements the caller may approve; absent:
  // every one.
  std::optional<std::vector<core::Uuid>> teams;
  // May approve as administrator.
  bool admin = false;

  friend bool operator==(const ReviewApprovalScope&, const ReviewApprovalScope&) = default;
};

// A service account approves for no team and never as administrator,
// whatever its bindings reach, since its reviews are refused; an
// evaluation failure of the administrator check is its ApiError.
td::Result<ReviewApprovalScope, ApiError> review_approval_scope(const auth::TenantAuth& auth);

// "four_eyes" or "external_ref".
bool is_special_requirement_kind(std::string_view kind);

// The member `ok` of a stored validation result when it is a JSON boolean.
std::optional<bool> validation_ok_flag(const std::optional<boost::json::value>& validation);

}  // namespace td::api::views
