#pragma once
// How the API description shows the Vector requests that the connector
// relays for the instances it runs: their configuration, heartbeats and
// diagnostics.

#include "td-api/http/operation.hpp"
#include "td-api/openapi/model.hpp"

namespace td::api::agent::connector {

void add_connector_vector_config_schemas(openapi::NamedSchemas& out);
void add_connector_vector_heartbeat_schemas(openapi::NamedSchemas& out);
void add_connector_vector_telemetry_schemas(openapi::NamedSchemas& out);

void describe_connector_vector_config(http::Operation& operation);
void describe_connector_vector_heartbeat(http::Operation& operation);
void describe_connector_vector_telemetry(http::Operation& operation);

}  // namespace td::api::agent::connector
