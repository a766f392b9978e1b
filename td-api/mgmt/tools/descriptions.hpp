#pragma once
// The API descriptions of the tools routes and the component schemas each
// registers.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::tools {

openapi::Operation describe_upload_catalog_bundle_operation();
openapi::Operation describe_telegraf_parse_operation();
openapi::Operation describe_import_config_operation();
openapi::Operation describe_vector_vrl_operation();

void collect_upload_catalog_bundle_schemas(openapi::NamedSchemas& out);
void collect_telegraf_parse_schemas(openapi::NamedSchemas& out);
void collect_import_config_schemas(openapi::NamedSchemas& out);
void collect_vector_vrl_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::tools
