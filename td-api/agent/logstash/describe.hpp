#pragma once
// How the Logstash endpoints appear in the API description: their
// operations and the component schemas each route registers.

#include "td-api/http/operation.hpp"
#include "td-api/openapi/model.hpp"

namespace td::api::agent::logstash {

openapi::ObjectSchema logstash_enroll_request_schema();
openapi::ObjectSchema logstash_enroll_response_schema();  // refers to Assurance
openapi::ObjectSchema logstash_stats_schema();
openapi::ObjectSchema logstash_tap_state_schema();  // refers to LogstashTap
openapi::ObjectSchema logstash_tap_schema();
openapi::ObjectSchema logstash_tap_record_schema();

// What each route registers, in order.
void add_logstash_enroll_schemas(openapi::NamedSchemas& out);
void add_logstash_get_config_schemas(openapi::NamedSchemas& out);
void add_logstash_heartbeat_schemas(openapi::NamedSchemas& out);
void add_logstash_tap_state_schemas(openapi::NamedSchemas& out);
void add_logstash_tap_events_schemas(openapi::NamedSchemas& out);

// Fill in an operation beyond its id and credentials.
void describe_logstash_enroll(http::Operation& operation);
void describe_logstash_get_config(http::Operation& operation);
void describe_logstash_heartbeat(http::Operation& operation);
void describe_logstash_tap_state(http::Operation& operation);
void describe_logstash_tap_events(http::Operation& operation);

}  // namespace td::api::agent::logstash
