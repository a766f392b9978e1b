#pragma once
// The suite-runs routes' handlers other than the start: the list, the
// read of one run, the cancel and the two exported documents.

#include <optional>
#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/suite_runs.hpp"

namespace td::api::mgmt::suite_runs {

common::HandlerAnswer list_suite_runs(auth::TenantAuth& auth, const api::SuiteRunListQuery& query,
                                      const core::api::PageQuery& page);

// The run's id, or 404 "suite run not found" for a text that is no UUID
// and for a run the tenant does not have (read in its own transaction).
td::Result<core::Uuid, ApiError> find_suite_run(auth::TenantAuth& auth, std::string_view id,
                                                bool* finished);

// The answer of a read, with the record built after any wait.
common::HandlerAnswer answer_suite_run(auth::TenantAuth& auth, const core::Uuid& run_id,
                                       int status = 200);

common::HandlerAnswer cancel_suite_run(auth::TenantAuth& auth, std::string_view id);

common::HandlerAnswer get_suite_run_junit(auth::TenantAuth& auth, std::string_view id);
common::HandlerAnswer get_suite_run_report(auth::TenantAuth& auth, std::string_view id);

}  // namespace td::api::mgmt::suite_runs
