#pragma once
// The OpenAPI descriptions of the Telegraf routes built here, and the
// component schemas each refers to (gathered when the route registers).

#include "td-api/http/operation.hpp"

namespace td::api::agent::telegraf {

openapi::Operation telegraf_enroll_operation();
openapi::Operation telegraf_get_config_operation();
openapi::Operation telegraf_secrets_operation();
openapi::Operation telegraf_heartbeat_operation();

openapi::ObjectSchema telegraf_enroll_response_schema();
openapi::ObjectSchema telegraf_enroll_request_schema();
openapi::ObjectSchema telegraf_heartbeat_schema();

void collect_enroll_schemas(openapi::NamedSchemas& out);
void collect_get_config_schemas(openapi::NamedSchemas& out);
void collect_secrets_schemas(openapi::NamedSchemas& out);
void collect_heartbeat_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::agent::telegraf
