#pragma once
// The OpenAPI descriptions of the catalog's four read routes and the
// schemas their answers refer to.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::catalog {

openapi::Operation describe_list_catalog_bundles_operation();
openapi::Operation describe_list_catalog_plugins_operation();
openapi::Operation describe_get_catalog_plugin_operation();
openapi::Operation describe_get_catalog_wasm_operation();

void collect_list_catalog_bundles_schemas(openapi::NamedSchemas& out);
void collect_list_catalog_plugins_schemas(openapi::NamedSchemas& out);
void collect_get_catalog_plugin_schemas(openapi::NamedSchemas& out);
void collect_get_catalog_wasm_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::catalog
