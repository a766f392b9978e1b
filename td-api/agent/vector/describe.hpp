#pragma once
// How the Vector endpoints appear in the API description: one operation
// per route, the component schemas of the enrollment answer and of a
// heartbeat event, and the registrations each route brings.

#include "td-api/http/operation.hpp"
#include "td-api/openapi/model.hpp"

namespace td::api::agent::vector {

openapi::ObjectSchema vector_enroll_request_schema();
openapi::ObjectSchema vector_enroll_response_schema();  // refers to Assurance
openapi::Schema vector_event_schema();

// What each route registers, in order.
void add_vector_enroll_schemas(openapi::NamedSchemas& out);
void add_vector_heartbeat_schemas(openapi::NamedSchemas& out);
void add_vector_telemetry_schemas(openapi::NamedSchemas& out);

// Fill in an operation beyond its id and credentials.
void describe_vector_enroll(http::Operation& operation);
void describe_vector_get_config(http::Operation& operation);
void describe_vector_tap_events(http::Operation& operation);
void describe_vector_heartbeat(http::Operation& operation);
void describe_vector_telemetry(http::Operation& operation);

}  // namespace td::api::agent::vector
