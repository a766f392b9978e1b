/*
 * Declares the describe and collect functions of five Grafana Cloud routes. They come in pairs:
 * describe returns one route's operation by value, and collect takes the caller's schema
 * collection by reference, so one collection can be passed through several collect calls in turn.
 */
#pragma once
// OpenAPI operations of the Grafana Cloud routes and the component schemas
// each brings along.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::grafana_cloud {

openapi::Operation describe_get_grafana_cloud_connection_operation();
void collect_grafana_cloud_connection_schemas(openapi::NamedSchemas& out);

openapi::Operation describe_list_grafana_cloud_destinations_operation();
void collect_grafana_cloud_destinations_schemas(openapi::NamedSchemas& out);

openapi::Operation describe_discover_grafana_cloud_operation();
void collect_discover_grafana_cloud_schemas(openapi::NamedSchemas& out);
openapi::Operation describe_export_to_grafana_cloud_operation();
void collect_export_to_grafana_cloud_schemas(openapi::NamedSchemas& out);
openapi::Operation describe_manage_grafana_cloud_operation();
void collect_manage_grafana_cloud_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::grafana_cloud
