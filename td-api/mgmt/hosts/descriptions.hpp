/*
 * Declares, for the inventory routes, functions that build one route's Operation and functions
 * that put that route's schemas into a NamedSchemas the caller owns. The two halves are separate,
 * so a schema can be looked up without building its operation, as the test of the network zone
 * write does. Nothing here holds state or sets an order between the calls.
 */
#pragma once
// The API descriptions of the inventory routes and the component schemas
// each registers: its own records first, then those they refer to.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::hosts {

openapi::Operation describe_list_hosts_operation();
openapi::Operation describe_get_host_operation();
openapi::Operation describe_update_host_operation();
openapi::Operation describe_delete_host_operation();
openapi::Operation describe_set_host_owners_operation();
openapi::Operation describe_bulk_hosts_operation();
openapi::Operation describe_list_label_keys_operation();
openapi::Operation describe_list_label_values_operation();
openapi::Operation describe_list_network_zones_operation();
openapi::Operation describe_create_network_zone_operation();
openapi::Operation describe_delete_network_zone_operation();
openapi::Operation describe_list_placements_operation();

// The two deletes have no collector: the answers the test expects of them are a bare 204.
void collect_list_hosts_schemas(openapi::NamedSchemas& out);
void collect_get_host_schemas(openapi::NamedSchemas& out);
void collect_update_host_schemas(openapi::NamedSchemas& out);
void collect_set_host_owners_schemas(openapi::NamedSchemas& out);
void collect_bulk_hosts_schemas(openapi::NamedSchemas& out);
void collect_list_label_keys_schemas(openapi::NamedSchemas& out);
void collect_list_label_values_schemas(openapi::NamedSchemas& out);
void collect_list_network_zones_schemas(openapi::NamedSchemas& out);
void collect_create_network_zone_schemas(openapi::NamedSchemas& out);
void collect_list_placements_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::hosts
