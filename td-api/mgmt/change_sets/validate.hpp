#pragma once
// Validating a change set: the request queues one operation of kind
// "change_set.validate" for it (the one already queued or running, if
// any) and answers 202; an operation worker runs the validation later as
// the request's creator.

#include <memory>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::change_sets {

inline constexpr std::string_view VALIDATE_OPERATION_KIND = "change_set.validate";

// How the caller authenticated, so that the run can act with the same
// roles: {"session": true}, {"token": null} for a token without role
// restriction, {"token": [role names]} for a restricted one.
boost::json::value operation_credential_json(const auth::Principal& principal);

common::HandlerAnswer request_change_set_validation(auth::TenantAuth& auth, std::string_view ref);

// POST /api/v1/change-sets/{id}/validate
void add_validate_change_set_route(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::change_sets
