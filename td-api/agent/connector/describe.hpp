/*
 * Declares the builders behind the connector's part of the OpenAPI description, in three layers.
 * The first group returns one object schema each, the `add_` group puts the named schemas a route
 * needs into a list the caller owns, and the `describe_` group fills in an operation the caller
 * owns. Nothing is returned from the last two groups, so the caller passes in the object to be
 * filled.
 */
#pragma once
// What the OpenAPI document says of the connector's routes: each route's
// operation and the component schemas it refers to. Every function builds
// its value afresh.

#include "td-api/openapi/model.hpp"

namespace td::api::agent::connector {

openapi::ObjectSchema connector_enroll_request_schema();
openapi::ObjectSchema connector_enroll_response_schema();
openapi::ObjectSchema connector_instance_request_schema();
openapi::ObjectSchema connector_instance_schema();
openapi::ObjectSchema connector_workloads_schema();
openapi::ObjectSchema connector_workload_schema();
openapi::ObjectSchema connector_report_schema();
openapi::ObjectSchema report_workload_schema();
openapi::ObjectSchema report_pod_schema();
openapi::ObjectSchema report_condition_schema();
openapi::ObjectSchema report_workload_status_schema();
openapi::ObjectSchema connector_report_response_schema();
openapi::ObjectSchema connector_session_schema();
openapi::ObjectSchema connector_sessions_schema();
openapi::ObjectSchema connector_session_result_schema();
openapi::ObjectSchema connector_session_accepted_schema();

// The list may come to hold a name twice: the enroll route's additions contain `Problem` two
// times, so code that reads the list must cope with repeats.
void add_connector_enroll_schemas(openapi::NamedSchemas& out);
void add_connector_instances_schemas(openapi::NamedSchemas& out);
void add_connector_report_schemas(openapi::NamedSchemas& out);
void add_connector_workloads_schemas(openapi::NamedSchemas& out);
void add_connector_sessions_schemas(openapi::NamedSchemas& out);
void add_connector_session_result_schemas(openapi::NamedSchemas& out);

void describe_connector_enroll(openapi::Operation& operation);
void describe_connector_instances(openapi::Operation& operation);
void describe_connector_report(openapi::Operation& operation);
void describe_connector_workloads(openapi::Operation& operation);
void describe_connector_sessions(openapi::Operation& operation);
void describe_connector_session_result(openapi::Operation& operation);

}  // namespace td::api::agent::connector
