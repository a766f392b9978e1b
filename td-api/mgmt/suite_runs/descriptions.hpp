#pragma once
// The OpenAPI descriptions of the suite-runs operations and the component
// schemas each of them registers.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::suite_runs {

openapi::Operation describe_list_suite_runs_operation();
openapi::Operation describe_start_suite_run_operation();
openapi::Operation describe_get_suite_run_operation();
openapi::Operation describe_cancel_suite_run_operation();
openapi::Operation describe_get_suite_run_junit_operation();
openapi::Operation describe_get_suite_run_report_operation();

void collect_list_suite_runs_schemas(openapi::NamedSchemas& out);
void collect_start_suite_run_schemas(openapi::NamedSchemas& out);
void collect_suite_run_schemas(openapi::NamedSchemas& out);
void collect_no_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::suite_runs
