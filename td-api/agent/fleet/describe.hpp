#pragma once
// How the Fleet endpoints appear in the API description: the operations of
// the status ping and the enrollment, and the component schemas of the
// Fleet answers with the registrations each endpoint brings.

#include "td-api/http/operation.hpp"
#include "td-api/openapi/model.hpp"

namespace td::api::agent::fleet {

openapi::ObjectSchema fleet_status_schema();
openapi::ObjectSchema fleet_enroll_request_schema();  // refers to EnrollMetadata
openapi::ObjectSchema enroll_metadata_schema();
openapi::ObjectSchema fleet_enroll_response_schema();  // refers to Created, FleetEnrolled
openapi::ObjectSchema created_schema();
openapi::ObjectSchema describe_fleet_enrolled_schema();
openapi::ObjectSchema fleet_checkin_request_schema();  // refers to Component
openapi::ObjectSchema fleet_component_schema();        // refers to Unit
openapi::ObjectSchema fleet_unit_schema();
openapi::ObjectSchema fleet_ack_request_schema();  // refers to AckEvent
openapi::ObjectSchema ack_event_schema();
openapi::ObjectSchema fleet_checkin_response_schema();  // refers to Checkin, FleetAction
openapi::ObjectSchema checkin_schema();
openapi::ObjectSchema fleet_action_schema();  // refers to FleetActionType
openapi::ObjectSchema fleet_action_type_schema();
openapi::ObjectSchema fleet_ack_response_schema();  // refers to Acks, FleetAckItem
openapi::ObjectSchema acks_schema();
openapi::ObjectSchema fleet_ack_item_schema();

// What each endpoint registers, in order.
void add_fleet_status_schemas(openapi::NamedSchemas& out);
void add_fleet_enroll_schemas(openapi::NamedSchemas& out);
void add_fleet_checkin_schemas(openapi::NamedSchemas& out);
void add_fleet_acks_schemas(openapi::NamedSchemas& out);
// What a record refers to, in order.
void add_fleet_enroll_response_dependencies(openapi::NamedSchemas& out);
void add_fleet_checkin_response_dependencies(openapi::NamedSchemas& out);
void add_fleet_ack_response_dependencies(openapi::NamedSchemas& out);

// Fill in an operation beyond its id and credentials.
void describe_fleet_status(http::Operation& operation);
void describe_fleet_enroll(http::Operation& operation);
void describe_fleet_checkin(http::Operation& operation);
void describe_fleet_acks(http::Operation& operation);
void describe_fleet_upgrade_key(http::Operation& operation);
void describe_fleet_audit_unenroll(http::Operation& operation);
// AuditUnenroll, then UnenrollReason.
void add_fleet_audit_unenroll_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::agent::fleet
