#pragma once
// How the Alloy endpoints appear in the API description: the enrollment,
// the three methods of the remote-configuration service, the heartbeat and
// the tap intake, with the component schemas each registers.

#include "td-api/http/operation.hpp"
#include "td-api/openapi/model.hpp"

namespace td::api::agent::alloy {

openapi::ObjectSchema describe_alloy_enroll_request_schema();
openapi::ObjectSchema describe_alloy_enroll_response_schema();
// An opaque body: one binary message of the service.
openapi::ObjectSchema binary_schema();
openapi::ObjectSchema describe_connect_error_schema();

void add_alloy_enroll_schemas(openapi::NamedSchemas& out);
void add_alloy_service_schemas(openapi::NamedSchemas& out);
void add_alloy_heartbeat_schemas(openapi::NamedSchemas& out);
void add_alloy_tap_schemas(openapi::NamedSchemas& out);

void describe_alloy_enroll_operation(http::Operation& operation);
void describe_alloy_register_collector_operation(http::Operation& operation);
void describe_alloy_get_config_operation(http::Operation& operation);
void describe_alloy_unregister_collector_operation(http::Operation& operation);
void describe_alloy_heartbeat_operation(http::Operation& operation);
void describe_alloy_tap_records_operation(http::Operation& operation);

}  // namespace td::api::agent::alloy
