#pragma once
// The OpenAPI descriptions of the Telegraf routes built here, and the
// component schemas each refers to (gathered when the route registers).

#include "td-api/http/operation.hpp"

namespace td::api::agent::telegraf {

// Each fills in what its operation documents beyond the name and the
// credentials, which the route list gives.
void describe_telegraf_enroll(openapi::Operation& op);
void describe_telegraf_get_config(openapi::Operation& op);
// The GET's answers without their bodies: Telegraf polls the config with
// HEAD and reads Last-Modified.
void describe_telegraf_head_config(openapi::Operation& op);
void describe_telegraf_secrets(openapi::Operation& op);
void describe_telegraf_heartbeat(openapi::Operation& op);
void describe_telegraf_telemetry(openapi::Operation& op);
void describe_telegraf_tap_state(openapi::Operation& op);
void describe_telegraf_tap_metrics(openapi::Operation& op);

openapi::ObjectSchema telegraf_enroll_response_schema();
openapi::ObjectSchema telegraf_enroll_request_schema();
openapi::ObjectSchema telegraf_heartbeat_schema();
// One statistic of a telemetry batch, and the batch.
openapi::ObjectSchema telegraf_statistic_schema();
openapi::ObjectSchema telegraf_telemetry_schema();

void collect_enroll_schemas(openapi::NamedSchemas& out);
void collect_get_config_schemas(openapi::NamedSchemas& out);
void collect_secrets_schemas(openapi::NamedSchemas& out);
void collect_heartbeat_schemas(openapi::NamedSchemas& out);
void collect_telemetry_schemas(openapi::NamedSchemas& out);
void collect_tap_metrics_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::agent::telegraf
