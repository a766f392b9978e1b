#pragma once
// What the API document says of the published state: the two pipeline
// operations with the schemas they bring in, and the schemas of the
// connector, workload, host and live-component records that other areas
// answer. Every function builds its value afresh; the name is given where
// a schema is registered.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::published {

openapi::Operation list_pipelines_operation();
openapi::Operation get_pipeline_operation();

openapi::ObjectSchema pipeline_object_schema();
openapi::ObjectSchema published_input_schema();
openapi::ObjectSchema pipeline_attachment_schema();
openapi::ObjectSchema agent_count_schema();
openapi::ObjectSchema pipeline_list_schema();  // Items_PipelineObject

// PipelineObject, PublishedInput, PipelineAttachment, AgentCount, AgentKind.
void collect_pipeline_schemas(openapi::NamedSchemas& out);
// Items_PipelineObject, then the pipeline's.
void collect_pipeline_list_schemas(openapi::NamedSchemas& out);
// The pipeline's, and the problem documents of its 404.
void collect_get_pipeline_schemas(openapi::NamedSchemas& out);

openapi::ObjectSchema connector_view_schema();
openapi::ObjectSchema connector_instance_view_schema();
openapi::ObjectSchema restart_started_schema();
openapi::ObjectSchema workload_view_schema();
openapi::ObjectSchema workload_status_schema();
openapi::ObjectSchema host_schema();
openapi::ObjectSchema live_component_schema();
openapi::ObjectSchema live_output_schema();

// Each record under its name with the schemas it refers to.
void collect_connector_view_schemas(
    openapi::NamedSchemas& out);  // + Assurance, ReportWorkload, ReportCondition
void collect_connector_instance_view_schemas(
    openapi::NamedSchemas& out);  // + AgentHealth, AgentSync
void collect_restart_started_schemas(openapi::NamedSchemas& out);
void collect_workload_view_schemas(
    openapi::NamedSchemas& out);  // + WorkloadState, WorkloadReason, WorkloadStatus, ReportRoute
void collect_host_schemas(openapi::NamedSchemas& out);  // + HostKind, HostAvailability, Labels
void collect_live_component_schemas(openapi::NamedSchemas& out);  // + LiveOutput

}  // namespace td::api::mgmt::published
