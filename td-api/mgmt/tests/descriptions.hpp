/*
 * Declares two functions for each tests route: one returns the operation by value, the other
 * appends the schemas that operation names. The operation holds only names, so publishing a route
 * takes both calls. The collectors append to `out` and do not clear it, so one list can gather
 * several routes.
 */
#pragma once
// The API descriptions of the tests routes and the component schemas each
// registers.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::tests {

openapi::Operation describe_list_tests_operation();
openapi::Operation describe_get_test_operation();
openapi::Operation describe_list_test_runs_operation();
openapi::Operation describe_get_test_history_operation();
openapi::Operation describe_get_test_run_operation();
openapi::Operation describe_get_test_evidence_operation();
openapi::Operation describe_import_chrome_operation();

void collect_list_tests_schemas(openapi::NamedSchemas& out);
void collect_get_test_schemas(openapi::NamedSchemas& out);
void collect_list_test_runs_schemas(openapi::NamedSchemas& out);
void collect_get_test_history_schemas(openapi::NamedSchemas& out);
void collect_get_test_run_schemas(openapi::NamedSchemas& out);
void collect_get_test_evidence_schemas(openapi::NamedSchemas& out);
void register_import_chrome_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::tests
