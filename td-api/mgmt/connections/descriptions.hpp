#pragma once
// The API description of the connection routes: their operations and the
// component schemas each route brings (a record brings every schema it
// refers to). The run records are described here for every route that
// answers one, the inventory push among them.

#include "td-api/http/operation.hpp"
#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::connections {

// The path parameter `id`: "Connection uuid or name.".
openapi::Parameter connection_id_param();

openapi::ObjectSchema describe_connection_run_schema();
openapi::ObjectSchema describe_run_preview_schema();

// ConnectionRun, then RunTrigger, RunState, Effect and its parts, ActorRef
// and UserKind.
void add_connection_run_schemas(openapi::NamedSchemas& out);
// RunPreview, then Effect and its parts.
void add_run_preview_schemas(openapi::NamedSchemas& out);
// Connection, then ConnectionKind, Limits, ConnectionRun with what it
// refers to, and GitExport.
void add_connection_schemas(openapi::NamedSchemas& out);

void collect_list_connections_schemas(openapi::NamedSchemas& out);
void collect_create_connection_schemas(openapi::NamedSchemas& out);
void collect_get_connection_schemas(openapi::NamedSchemas& out);
void collect_list_connection_runs_schemas(openapi::NamedSchemas& out);
void collect_list_inventory_records_schemas(openapi::NamedSchemas& out);

http::Operation describe_list_connections_operation();
http::Operation describe_create_connection_operation();
http::Operation describe_get_connection_operation();
http::Operation describe_list_connection_runs_operation();
http::Operation describe_list_inventory_records_operation();
http::Operation describe_push_inventory_operation();
void collect_push_inventory_schemas(openapi::NamedSchemas& out);

http::Operation describe_update_connection_operation();
void collect_update_connection_schemas(openapi::NamedSchemas& out);
http::Operation describe_delete_connection_operation();
http::Operation describe_run_connection_operation();
void collect_run_connection_schemas(openapi::NamedSchemas& out);
http::Operation describe_apply_connection_run_operation();
http::Operation describe_discard_connection_run_operation();
// ConnectionRun with what it refers to.
void collect_connection_run_decision_schemas(openapi::NamedSchemas& out);

// The target set push, registered beside the connection routes until the
// target set routes take it in (tag "targets").
http::Operation describe_push_targets_operation();
void collect_push_targets_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::connections
