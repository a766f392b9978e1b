/*
 * Declares a pair of functions for each route: one returns the Operation by value, the other
 * appends to a list the caller owns. Whoever registers a route needs both, because an operation
 * names its schemas without containing them.
 */
#pragma once
// The API descriptions of the target-set, monitor and environment routes
// and the component schemas each brings (a record brings every schema it
// refers to).

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::targets {

openapi::Operation describe_list_target_sets_operation();
openapi::Operation describe_get_target_set_operation();
openapi::Operation describe_list_target_set_versions_operation();
openapi::Operation describe_get_target_set_version_operation();
openapi::Operation describe_diff_target_set_versions_operation();
openapi::Operation describe_list_target_set_runs_operation();
openapi::Operation describe_list_monitors_operation();
openapi::Operation describe_get_monitor_operation();
openapi::Operation describe_list_monitor_runs_operation();
openapi::Operation describe_run_monitor_operation();
openapi::Operation describe_list_environments_operation();
openapi::Operation describe_get_environment_operation();

// These functions only append and leave earlier entries alone. Routes share schemas, so running
// several of them on one list gives it the same name more than once, for example TargetSet from
// this function and the next.
void collect_list_target_sets_schemas(openapi::NamedSchemas& out);
void collect_get_target_set_schemas(openapi::NamedSchemas& out);
void collect_list_target_set_versions_schemas(openapi::NamedSchemas& out);
void collect_get_target_set_version_schemas(openapi::NamedSchemas& out);
void collect_diff_target_set_versions_schemas(openapi::NamedSchemas& out);
void collect_list_target_set_runs_schemas(openapi::NamedSchemas& out);
// MonitorSummary, then TestTarget and RunnerCounts.
void add_monitor_summary_schemas(openapi::NamedSchemas& out);
void collect_list_monitors_schemas(openapi::NamedSchemas& out);
void collect_get_monitor_schemas(openapi::NamedSchemas& out);
void collect_list_monitor_runs_schemas(openapi::NamedSchemas& out);
// Same contract as the collecting functions; it also supplies the schema of the request body.
void register_run_monitor_schemas(openapi::NamedSchemas& out);
void collect_list_environments_schemas(openapi::NamedSchemas& out);
void collect_get_environment_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::targets
