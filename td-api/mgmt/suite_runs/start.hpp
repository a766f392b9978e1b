#pragma once
// Starting a suite run: the request is checked, its idempotency key
// looked up, its cases planned with their frozen parameters, Test files
// and scripts, each case's eligible runners chosen, and the run stored and
// audited in one tenant transaction. A repeat of a keyed request with the
// same content answers 200 with the run it started.

#include <string>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/suite_runs.hpp"
#include "td-core/result.hpp"

namespace td::api::mgmt::suite_runs {

// The request as compact JSON: the 13 members in declaration order, absent
// ones as null, `params` in body order. Two bodies that differ only in
// white space or member order write the same text.
std::string start_request_text(const api::StartBody& body);

// The checks of the request's own fields, before any database work.
td::Result<std::int32_t, ApiError> check_start_fields(const api::StartBody& body);

common::HandlerAnswer start_suite_run(auth::TenantAuth& auth, const api::StartBody& body);

}  // namespace td::api::mgmt::suite_runs
