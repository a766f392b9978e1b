#pragma once
// The enrollment routes, described under the tag "enrollment": the
// tenant's enrollment tokens and trust anchors. Every one needs tenant
// administration.

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::enrollment {

// listEnrollmentTokens, createEnrollmentToken, revokeEnrollmentToken,
// listTrustAnchors, createTrustAnchor, deleteTrustAnchor, in that order.
http::Router register_enrollment_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::enrollment
