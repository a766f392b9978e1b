#pragma once
// Enrollment tokens: the secrets with which new agents join the tenant.
// Listed (never with their text), created (the one answer that shows the
// text) and revoked; all of it needs tenant administration, checked before
// a body is read.
//
// Of a token the server keeps its first 8 characters and the SHA-256 of the
// whole text; the text itself goes nowhere else: not into the audit chain,
// the logs or the idempotency store (its POST takes no part there).

#include <memory>
#include <span>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/enrollment_tokens.hpp"
#include "td-store/agents_enrollment.hpp"
#include "td-store/identity.hpp"

namespace td::api::mgmt::enrollment {

// A stored token as the API shows it; `owner` is the slug of its owner team
// only when that team is one of `caller_teams`.
EnrollmentTokenView enrollment_token_view(const store::EnrollmentToken& row,
                                          std::span<const store::TeamRecord> caller_teams);

// GET and POST /api/v1/enrollment-tokens, DELETE /api/v1/enrollment-tokens/{id}.
void add_enrollment_token_routes(http::Router& router,
                                 const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::mgmt::enrollment
