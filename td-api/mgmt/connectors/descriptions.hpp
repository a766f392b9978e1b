#pragma once
// The OpenAPI descriptions of the connectors routes and their schemas. The
// connector, instance, workload and live-component records are the
// published ones; a collector appends its answer's schema first, then what
// that refers to, depth first.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::connectors {

openapi::Operation describe_list_connectors_operation();
openapi::Operation describe_get_connector_operation();
openapi::Operation describe_forget_connector_operation();
openapi::Operation describe_get_agent_live_operation();
openapi::Operation describe_restart_agent_operation();
openapi::Operation describe_list_workloads_operation();

openapi::ObjectSchema describe_connector_list_schema();
openapi::Schema describe_connector_detail_schema();
openapi::ObjectSchema describe_workload_list_schema();
openapi::ObjectSchema describe_live_components_schema();  // refers to SessionState, LiveAnswer
openapi::ObjectSchema describe_live_answer_schema();      // refers to LiveComponent

void collect_list_connectors_schemas(openapi::NamedSchemas& out);
void collect_get_connector_schemas(openapi::NamedSchemas& out);
void collect_get_agent_live_schemas(openapi::NamedSchemas& out);
void collect_restart_agent_schemas(openapi::NamedSchemas& out);
void collect_list_workloads_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::connectors
